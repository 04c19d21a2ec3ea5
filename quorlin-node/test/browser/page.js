// One direction of a loopback call: the fake camera or microphone is sent
// from one peer connection to another in this page, with an encoded-frame
// transform (worker.js) on the sender and on the receiver. The codec is
// forced with setCodecPreferences. Returns both ends' RTP statistics.
'use strict';

const sendCodecs = (kind) => RTCRtpSender.getCapabilities(kind).codecs.map((c) => c.mimeType);

function rtpStats(report, type, kind) {
  for (const s of report.values()) {
    if (s.type === type && s.kind === kind) return { ...s, codec: report.get(s.codecId)?.mimeType };
  }
  return {};
}

async function runCall({ kind, mimeType, sendUrl, receiveUrl, frames, patience }) {
  const media = await navigator.mediaDevices.getUserMedia({ [kind]: true });
  const worker = new Worker('worker.js');
  const sender = new RTCPeerConnection(), receiver = new RTCPeerConnection();
  const sent = async () => rtpStats(await sender.getStats(), 'outbound-rtp', kind);
  const received = async () => rtpStats(await receiver.getStats(), 'inbound-rtp', kind);
  const count = (s) => (kind === 'video' ? s.framesEncoded : s.packetsSent) ?? 0;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  try {
    sender.onicecandidate = (e) => receiver.addIceCandidate(e.candidate);
    receiver.onicecandidate = (e) => sender.addIceCandidate(e.candidate);
    receiver.ontrack = ({ receiver: r, streams }) => {
      r.transform = new RTCRtpScriptTransform(worker, { url: receiveUrl });
      // Received audio is decoded only while something plays it out.
      if (kind === 'audio') Object.assign(new Audio(), { srcObject: streams[0] }).play();
    };
    const transceiver = sender.addTransceiver(media.getTracks()[0], { direction: 'sendonly', streams: [media] });
    transceiver.sender.transform = new RTCRtpScriptTransform(worker, { url: sendUrl });
    // RTX stays: without it Chromium's H.264 receiver, with a receive
    // transform in place, often loses every frame after the first key frame
    // (padding on the media stream seems to be taken for lost packets).
    transceiver.setCodecPreferences(RTCRtpReceiver.getCapabilities(kind).codecs
      .filter((c) => c.mimeType === mimeType || c.mimeType === 'video/rtx'));
    await sender.setLocalDescription();
    await receiver.setRemoteDescription(sender.localDescription);
    await receiver.setLocalDescription();
    await sender.setRemoteDescription(receiver.localDescription);
    for (let waited = 0; count(await sent()) < frames; waited += 100) {
      if (waited > patience) throw new Error(`${count(await sent())} of ${frames} frames sent in ${patience} ms`);
      await pause(100);
    }
    const during = await received();
    await transceiver.sender.replaceTrack(null);
    // The frames still on their way arrive, leave the jitter buffer and are
    // decoded.
    const progress = (s) => [s.packetsReceived, s.framesDecoded, s.jitterBufferEmittedCount].join();
    let after = await received();
    for (let quiet = 0, polls = 0; quiet < 5 && polls < 100; polls++, await pause(100)) {
      const now = await received();
      quiet = progress(now) === progress(after) ? quiet + 1 : 0;
      after = now;
    }
    return { sent: await sent(), during, after };
  } finally {
    sender.close();
    receiver.close();
    worker.terminate();
    for (const track of media.getTracks()) track.stop();
  }
}
