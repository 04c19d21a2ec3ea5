// H.265 through a real RTP packetizer: x265 access units, protected by one
// member of a two-member call, carried by GStreamer's rtph265pay and
// rtph265depay (RTP framed as on a TCP transport and written to a file
// between the two), opened by the other member and decoded by ffmpeg. The
// plain access units take the same route first, as the control.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const q = require(path.join(__dirname, '..', '..', 'index.js'));
const { formCall } = require('./support/call');
const { MediaType, Codec } = q;

const FRAMES = 60;
const MTU = 1200;
const NAL_AUD = 35;
const NAL_AP = 48;  // aggregation packet
const NAL_FU = 49;  // fragmentation unit
const START_CODE = Buffer.from([0, 0, 0, 1]);
const H265_CAPS = 'video/x-h265,stream-format=byte-stream,alignment=au';
const RTP_STREAM_CAPS = 'application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=H265';

function run(command, args) {
  const r = spawnSync(command, args, { maxBuffer: 64 << 20 });
  if (r.error) return { ok: false, stdout: '', stderr: String(r.error.message) };
  return { ok: r.status === 0, stdout: r.stdout.toString(), stderr: r.stderr.toString() };
}

function mustRun(command, args) {
  const r = run(command, args);
  assert.ok(r.ok, `${command} ${args.join(' ')} failed: ${r.stderr}`);
  return r;
}

// What the host lacks for this test: tools, GStreamer elements, codecs.
function missingTools() {
  const missing = [];
  if (!run('gst-launch-1.0', ['--version']).ok) missing.push('gst-launch-1.0 (gstreamer1.0-tools)');
  for (const element of ['rtph265pay', 'rtph265depay', 'rtpstreampay', 'rtpstreamdepay', 'multifilesrc',
    'multifilesink']) {
    if (!run('gst-inspect-1.0', ['--exists', element]).ok) {
      missing.push(`GStreamer ${element} (gstreamer1.0-plugins-good)`);
    }
  }
  const encoders = run('ffmpeg', ['-hide_banner', '-encoders']);
  const decoders = run('ffmpeg', ['-hide_banner', '-decoders']);
  if (!encoders.ok) missing.push('ffmpeg');
  else {
    if (!/ libx265 /.test(encoders.stdout)) missing.push('ffmpeg with libx265');
    if (!/ hevc /.test(decoders.stdout)) missing.push('ffmpeg with an H.265 decoder');
  }
  return missing;
}

// Start codes of an Annex B stream: `at` is the first byte of the start code
// (a 00 right before 00 00 01 belongs to it), `nal` the NAL unit's first byte.
function startCodes(bytes) {
  const found = [];
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      found.push({ at: i > 0 && bytes[i - 1] === 0 ? i - 1 : i, nal: i + 3 });
      i += 2;
    }
  }
  return found;
}

// The NAL units as the encryptor reads them: bytes before the first start
// code dropped, each unit ending where the next start code begins.
function nalUnits(bytes) {
  const codes = startCodes(bytes);
  return codes.map((c, k) => bytes.subarray(c.nal, k + 1 < codes.length ? codes[k + 1].at : bytes.length));
}

// The access unit with every NAL unit behind a 4-byte start code: the form a
// protected frame carries and decryption returns.
function normalised(au) {
  return Buffer.concat(nalUnits(au).flatMap((unit) => [START_CODE, unit]));
}

const nalType = (unit) => (unit[0] >> 1) & 0x3f;

// Access units of an Annex B stream, each from its delimiter to the next.
function accessUnits(stream) {
  const begins = startCodes(stream).filter((c) => nalType(stream.subarray(c.nal)) === NAL_AUD).map((c) => c.at);
  return begins.map((at, k) => stream.subarray(at, begins[k + 1] ?? stream.length));
}

// The RTP packets of an RFC 4571 stream (each behind a 16-bit length) read
// as access units, each ending with a packet that has the marker bit: how
// many packets and fragments each took and how many NAL units the
// packetizer cut it into (single NAL unit packets, the units of aggregation
// packets, first fragments).
function rtpAccessUnits(stream) {
  const units = [];
  let current = { packets: 0, fragments: 0, nalUnits: 0 };
  for (let at = 0; at < stream.length;) {
    const size = stream.readUInt16BE(at);
    const packet = stream.subarray(at + 2, at + 2 + size);
    at += 2 + size;
    assert.equal(packet[0] >> 6, 2, 'RTP version 2');
    let header = 12 + 4 * (packet[0] & 0x0f);
    if (packet[0] & 0x10) header += 4 + 4 * packet.readUInt16BE(header + 2);
    const end = packet[0] & 0x20 ? packet.length - packet[packet.length - 1] : packet.length;
    const payload = packet.subarray(header, end);
    const type = nalType(payload);
    if (type === NAL_AP) {
      for (let i = 2; i < payload.length; i += 2 + payload.readUInt16BE(i)) ++current.nalUnits;
    } else if (type === NAL_FU) {
      ++current.fragments;
      if (payload[2] & 0x80) ++current.nalUnits;
    } else {
      ++current.nalUnits;
    }
    ++current.packets;
    if (packet[1] & 0x80) {
      units.push(current);
      current = { packets: 0, fragments: 0, nalUnits: 0 };
    }
  }
  assert.equal(current.packets, 0, 'packets after the last marker bit');
  return units;
}

const fileName = (i) => `${String(i).padStart(5, '0')}.h265`;

// Sends `frames` (one access unit each) through rtph265pay into an RTP
// stream file, and that file through rtph265depay: what was on the wire and
// what the depacketizer handed on.
function throughRtp(dir, frames) {
  const inDir = path.join(dir, 'in');
  const outDir = path.join(dir, 'out');
  fs.mkdirSync(inDir);
  fs.mkdirSync(outDir);
  frames.forEach((frame, i) => fs.writeFileSync(path.join(inDir, fileName(i)), frame));
  const rtp = path.join(dir, 'stream.rtp');
  mustRun('gst-launch-1.0', ['-q', 'multifilesrc', `location=${inDir}/%05d.h265`, 'index=0', `caps=${H265_CAPS}`,
    '!', 'rtph265pay', `mtu=${MTU}`, '!', 'rtpstreampay', '!', 'filesink', `location=${rtp}`]);
  mustRun('gst-launch-1.0', ['-q', 'filesrc', `location=${rtp}`, '!', RTP_STREAM_CAPS, '!', 'rtpstreamdepay',
    '!', 'rtph265depay', '!', H265_CAPS, '!', 'multifilesink', `location=${outDir}/%05d.h265`]);
  const received = fs.readdirSync(outDir).sort().map((name) => fs.readFileSync(path.join(outDir, name)));
  return { wire: rtpAccessUnits(fs.readFileSync(rtp)), received };
}

// One MD5 per picture ffmpeg decodes from the access units, and its errors.
function decode(dir, name, aus) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, Buffer.concat(aus));
  const r = mustRun('ffmpeg', ['-hide_banner', '-v', 'error', '-f', 'hevc', '-i', file, '-f', 'framemd5', '-']);
  const pictures = r.stdout.split('\n').filter((line) => line && !line.startsWith('#'));
  return { md5s: pictures.map((line) => line.split(',').pop().trim()), errors: r.stderr.trim() };
}

// Where two byte strings part, for failure messages.
function difference(sent, received) {
  let at = 0;
  while (at < sent.length && at < received.length && sent[at] === received[at]) ++at;
  const around = (bytes) => bytes.subarray(Math.max(0, at - 4), at + 4).toString('hex');
  return `${sent.length} bytes sent, ${received.length} received, ` +
    `from byte ${at}: ${around(sent)} → ${around(received)}`;
}

// Every access unit reached the depacketizer in as many NAL units as it was
// made of, and was handed on as `expected`.
function assertCarried(label, { wire, received }, nalCounts, expected) {
  assert.equal(wire.length, expected.length, `${label}: access units on the wire`);
  assert.equal(received.length, expected.length, `${label}: access units received`);
  for (let i = 0; i < expected.length; i++) {
    assert.equal(wire[i].nalUnits, nalCounts[i], `${label}: NAL units of access unit ${i} on the wire`);
    if (!received[i].equals(expected[i])) {
      assert.fail(`${label}: access unit ${i} changed on the way (${difference(expected[i], received[i])})`);
    }
  }
}

const missing = missingTools();

test('H.265 access units cross rtph265pay and rtph265depay protected, open and decode', {
  skip: missing.length && !process.env.CI ? `needs ${missing.join(', ')}` : false,
}, (t) => {
  assert.deepEqual(missing, [], 'the tools this test needs under CI');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlin-h265-rtp-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));

  // Real encoder output: an IRAP picture every 30 with the parameter sets
  // before it, four slice segments per picture, a delimiter before each
  // access unit.
  const stream = path.join(dir, 'source.hevc');
  mustRun('ffmpeg', ['-hide_banner', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=30',
    '-frames:v', String(FRAMES), '-c:v', 'libx265',
    '-x265-params', 'keyint=30:min-keyint=30:aud=1:repeat-headers=1:ctu=32:slices=4:log-level=error',
    '-f', 'hevc', stream]);
  const aus = accessUnits(fs.readFileSync(stream));
  assert.equal(aus.length, FRAMES);
  const plain = aus.map(normalised);
  const nalCounts = aus.map((au) => nalUnits(au).length);
  const reference = decode(dir, 'reference.hevc', aus);
  assert.equal(reference.md5s.length, FRAMES, reference.errors);

  // Control: the plain access units, which come out with 4-byte start codes.
  fs.mkdirSync(path.join(dir, 'plain'));
  const control = throughRtp(path.join(dir, 'plain'), aus);
  assertCarried('plain', control, nalCounts, plain);
  const fragments = control.wire.reduce((sum, au) => sum + au.fragments, 0);
  assert.ok(fragments > 0, 'some NAL units are fragmented at this MTU');
  assert.deepEqual(decode(dir, 'plain.hevc', control.received).md5s, reference.md5s);

  // The call: member A protects every access unit, member B opens them.
  const { sessions: [a, b] } = formCall(q, [7001, 7002], 7000);
  const sent = aus.map((au) => a.encrypt(MediaType.VIDEO, Codec.H265, au));
  for (let i = 0; i < FRAMES; i++) {
    const body = sent[i].subarray(0, plain[i].length);
    const marked = sent[i].readUInt16BE(sent[i].length - 2) === 0xfafa;
    assert.ok(sent[i].length > plain[i].length && !body.equals(plain[i]) && marked, `access unit ${i} is protected`);
  }

  fs.mkdirSync(path.join(dir, 'protected'));
  const carried = throughRtp(path.join(dir, 'protected'), sent);
  // The ciphertext and the trailer split no NAL unit and lose no byte.
  assertCarried('protected', carried, nalCounts, sent);
  const opened = carried.received.map((frame, i) => {
    const out = b.decrypt(a.userId, MediaType.VIDEO, frame);
    assert.ok(out.equals(plain[i]), `access unit ${i} opens to the sender's access unit`);
    return out;
  });
  const stats = b.getDecryptionStats(a.userId, MediaType.VIDEO);
  assert.equal(stats.successes, FRAMES);
  assert.equal(stats.failures, 0);

  const decoded = decode(dir, 'opened.hevc', opened);
  assert.ok(decoded.md5s.length >= 0.9 * FRAMES, `${decoded.md5s.length} of ${FRAMES} pictures decode`);
  assert.deepEqual(decoded.md5s, reference.md5s, 'the pictures of the original stream');
  const packets = carried.wire.reduce((sum, au) => sum + au.packets, 0);
  t.diagnostic(`${FRAMES} access units, ${nalCounts.reduce((x, y) => x + y)} NAL units; protected: ` +
    `${packets} RTP packets (plain ${control.wire.reduce((sum, au) => sum + au.packets, 0)}), ` +
    `${carried.received.length} received, ${opened.length} opened, ${decoded.md5s.length} decoded`);
});
