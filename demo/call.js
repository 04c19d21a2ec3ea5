#!/usr/bin/env node
// A short call in one process: the signalling server (an RFC 9420 external
// sender) and three participants form an MLS group, exchange Opus- and
// H.264-shaped frames, compare their codes, one leaves and the keys rotate.
'use strict';

const crypto = require('node:crypto');
const q = require('..');
const { SignallingServer } = require('../quorlin-node/test/support/signalling_server');

const { TESKSession, ProposalsOperationType: Op, MediaType, Codec } = q;
const statusName = (s) => Object.keys(q.SessionStatus).find((k) => q.SessionStatus[k] === s);
const hex = (b, n = 12) => `${Buffer.from(b).subarray(0, n).toString('hex')}${b.length > n ? '…' : ''}`;

function step(title) {
  console.log(`\n== ${title}`);
}

// An Opus-shaped packet: a TOC byte and payload.
function opusFrame(size) {
  const frame = crypto.randomBytes(size);
  frame[0] = 0x78;
  return frame;
}

// An H.264 access unit: SPS, PPS and one IDR slice, Annex B start codes.
function h264Frame(payloadSize) {
  const sps = Buffer.from('000000016742c01e95a0280bfe5c04400000030040000007a3c58b92', 'hex');
  const pps = Buffer.from('0000000168ce3c80', 'hex');
  const idr = Buffer.concat([Buffer.from('0000000165b8', 'hex'), crypto.randomBytes(payloadSize)]);
  // Keep the random payload free of accidental start codes.
  for (let i = 6; i < idr.length; i++) if (idr[i] === 0) idr[i] = 1;
  return Buffer.concat([sps, pps, idr]);
}

function describeTrailer(frame) {
  const size = frame[frame.length - 3];
  return `trailer ${size} B (tag ${hex(frame.subarray(frame.length - size, frame.length - size + 8), 8)}, marker ${hex(frame.subarray(-2))})`;
}

const channelId = '90210';
const server = new SignallingServer({ channelId });
const people = ['Alice', 'Bob', 'Carol'].map((name, i) => ({
  name,
  session: new TESKSession(q.TESK_PROTOCOL_VERSION, String(1001 + i), channelId, q.generateP256Keypair()),
}));
const byId = (id) => people.find((p) => p.session.userId === id);

step(`quorlin ${q.VERSION}: three participants join call ${channelId}`);
for (const p of people) console.log(`${p.name.padEnd(6)} ${p.session}`);

step('The signalling server hands out its external sender; Alice creates the group');
const [alice, bob, carol] = people;
alice.session.setExternalSender(server.externalSender());
server.seedCreator(alice.session.userId);
console.log(`Alice: ${statusName(alice.session.status)}, epoch ${alice.session.epoch}, members [${alice.session.getUserIds()}]`);

step('Bob and Carol send key packages; the server proposes to add them; Alice commits');
const adds = [bob, carol].map((p) => {
  const kp = p.session.getSerializedKeyPackage();
  console.log(`${p.name}: key package ${kp.length} bytes (${hex(kp, 6)})`);
  return server.addProposal(kp, p.session.userId);
});
const formed = alice.session.processProposals(Op.APPEND, SignallingServer.appendBatch(adds),
  [bob.session.userId, carol.session.userId]);
console.log(`Alice: commit ${formed.commit.length} bytes, welcome ${formed.welcome.length} bytes, ${statusName(alice.session.status)}`);
server.acceptCommit(formed.commit);
alice.session.processCommit(formed.commit);
for (const p of [bob, carol]) {
  p.session.setExternalSender(server.externalSender());
  p.session.processWelcome(formed.welcome);
}
for (const p of people) {
  console.log(`${p.name.padEnd(6)} ${statusName(p.session.status)}, epoch ${p.session.epoch}, leaf ${p.session.ownLeafIndex}, members [${p.session.getUserIds()}]`);
}

function exchange(senders, receivers) {
  for (const sender of senders) {
    const audio = opusFrame(120);
    const video = h264Frame(1200);
    const sealedAudio = sender.session.encryptOpus(audio);
    const sealedVideo = sender.session.encrypt(MediaType.VIDEO, Codec.H264, video);
    console.log(`${sender.name}: Opus ${audio.length} B -> ${sealedAudio.length} B, ${describeTrailer(sealedAudio)}`);
    console.log(`${''.padEnd(sender.name.length)}  H.264 ${video.length} B -> ${sealedVideo.length} B, NAL headers clear: ${hex(sealedVideo, 5)}, ${describeTrailer(sealedVideo)}`);
    for (const receiver of receivers.filter((r) => r !== sender)) {
      const a = receiver.session.decrypt(sender.session.userId, MediaType.AUDIO, sealedAudio);
      const v = receiver.session.decrypt(sender.session.userId, MediaType.VIDEO, sealedVideo);
      const ok = a.equals(audio) && v.equals(video);
      console.log(`${''.padEnd(sender.name.length)}  ${receiver.name} decrypts both: ${ok ? 'identical to what was sent' : 'MISMATCH'}`);
    }
  }
}

step('Everyone sends one audio and one video frame; everyone else decrypts them');
exchange(people, people);

async function compareCodes(group) {
  console.log('Privacy codes (one per epoch, same for everyone):');
  for (const p of group) console.log(`  ${p.name.padEnd(6)} ${p.session.voicePrivacyCode.match(/\d{5}/g).join(' ')}`);
  for (let i = 0; i < group.length; i++) {
    for (let j = i + 1; j < group.length; j++) {
      const [x, y] = [group[i], group[j]];
      const [xy, yx] = await Promise.all([x.session.getVerificationCode(y.session.userId),
        y.session.getVerificationCode(x.session.userId)]);
      console.log(`  ${x.name}/${y.name} verification code ${xy.match(/\d{5}/g).join(' ')} ${xy === yx ? '(both sides agree)' : '(MISMATCH)'}`);
    }
  }
}

(async () => {
  step('Participants compare their codes out of band');
  await compareCodes(people);

  step('Carol leaves: the server proposes her removal, Bob commits, the keys rotate');
  const remove = server.removeProposal(carol.session.userId);
  // The server relays the proposal to everyone; each remaining member makes a
  // commit and the server keeps the first one it receives (Bob's).
  const batch = SignallingServer.appendBatch([remove]);
  const left = bob.session.processProposals(Op.APPEND, batch);
  const aliceCommit = alice.session.processProposals(Op.APPEND, batch);
  try {
    carol.session.processProposals(Op.APPEND, batch);
  } catch (e) {
    console.log(`Carol cannot commit her own removal: ${e.message}`);
  }
  server.acceptCommit(left.commit);
  console.log(`Server keeps Bob's commit (${left.commit.length} B) and drops Alice's (${aliceCommit.commit.length} B): ${!server.acceptCommit(aliceCommit.commit)}`);
  for (const p of [alice, bob]) p.session.processCommit(left.commit);
  try {
    carol.session.processCommit(left.commit);
  } catch (e) {
    console.log(`Carol: removed, her session reports: ${e.message}`);
  }
  for (const p of [alice, bob]) console.log(`${p.name.padEnd(6)} epoch ${p.session.epoch}, members [${p.session.getUserIds()}]`);
  const stale = carol.session.encryptOpus(opusFrame(80));
  try {
    alice.session.decrypt(carol.session.userId, MediaType.AUDIO, stale);
  } catch (e) {
    console.log(`Alice decrypting a frame from Carol: ${e.message}`);
  }
  exchange([alice, bob], [alice, bob]);
  await compareCodes([alice, bob]);

  step('Statistics');
  for (const p of people) {
    const enc = p.session.getEncryptionStats(MediaType.AUDIO);
    const encV = p.session.getEncryptionStats(MediaType.VIDEO);
    console.log(`${p.name.padEnd(6)} encrypted audio ${JSON.stringify(enc)} video ${JSON.stringify(encV)}`);
    for (const other of people.filter((o) => o !== p)) {
      try {
        const dec = p.session.getDecryptionStats(other.session.userId, MediaType.AUDIO);
        console.log(`${''.padEnd(6)} decrypted audio from ${other.name}: ${JSON.stringify(dec)}`);
      } catch (e) {
        console.log(`${''.padEnd(6)} from ${other.name}: ${e.message}`);
      }
    }
  }
  console.log(`\n(${byId(alice.session.userId).name} is still ${statusName(alice.session.status)}; the call goes on.)`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
