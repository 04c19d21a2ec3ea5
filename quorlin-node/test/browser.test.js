// Loopback calls in headless Chromium with the add-on on the media path:
// an encoded-frame transform on the sending side hands every frame the
// browser's encoder produces to this process, which protects it with the
// sending member's session; the receiving side's transform hands every
// frame that came off the wire back here to be opened with the receiving
// member's session. The two members form a real MLS call through the test
// signalling server. Each codec also runs once as a plain call (frames
// passed through unchanged) to show what the browser decodes without the
// add-on.
//
// Needs Chromium (/usr/bin/chromium, or QUORLIN_CHROMIUM) and playwright-core
// (a devDependency). QUORLIN_BROWSER_CODECS=opus,vp8 picks codecs for a local
// run; by default every codec below runs.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const q = require('../..');
const { formCall } = require('./support/call');

const { MediaType, Codec } = q;

// Every codec a call can carry. `optional`: run only where the browser can
// send it; any other codec the browser does not offer fails the test.
const CODECS = [
  { name: 'Opus', kind: 'audio', mimeType: 'audio/opus' },
  { name: 'H.264', kind: 'video', mimeType: 'video/H264' },
  { name: 'VP8', kind: 'video', mimeType: 'video/VP8' },
  { name: 'VP9', kind: 'video', mimeType: 'video/VP9' },
  { name: 'AV1', kind: 'video', mimeType: 'video/AV1' },
  { name: 'H.265', kind: 'video', mimeType: 'video/H265', optional: true },
];
// Frames (video) or packets of 20 ms (audio) the sender sends in each call.
const FRAMES = { video: 90, audio: 200 };
const MIN_DECODED = 0.9;

const CHROMIUM = process.env.QUORLIN_CHROMIUM || '/usr/bin/chromium';
const PAGE_FILES = { '/page.html': 'text/html', '/page.js': 'text/javascript', '/worker.js': 'text/javascript' };

function loadPlaywright() {
  try {
    return require('playwright-core');
  } catch {
    return null;
  }
}

// A protected frame ends in its trailer: ..., trailer size, FA FA. The
// smallest trailer a sender writes is 12 bytes (8-byte tag, 1-byte nonce).
// The Opus silence frame is the one frame that travels as it is.
const OPUS_SILENCE = Buffer.from([0xf8, 0xff, 0xfe]);
function hasTrailer(frame) {
  const n = frame.length;
  return n >= 12 && frame[n - 1] === 0xfa && frame[n - 2] === 0xfa && frame[n - 3] >= 12 && frame[n - 3] <= n;
}

// The frames of one call as this process saw them. Two kinds of frame reach
// the receiver that are not media frames of the sender: empty frames (seen
// now and then on audio streams), which carry nothing and pass as they are;
// and repeats of a frame already received (seen on video streams with RTX,
// which Chromium also uses to probe bandwidth), which must be refused as
// replays and are dropped. Every other frame must be protected and open.
class CallLedger {
  constructor(mimeType, protect) {
    this.mimeType = mimeType;
    this.protect = protect;
    this.sent = 0;
    this.received = 0;
    this.empty = 0;
    this.silent = 0;
    this.repeats = 0;
    this.unprotected = 0;
    this.opened = 0;
    this.digests = new Set();  // of the frames received
    this.failures = new Map();  // message -> count
  }

  fail(message) { this.failures.set(message, (this.failures.get(message) ?? 0) + 1); }

  // The sending transform's frame: protected, or null to drop it. The codec
  // is the one the browser names for the frame, as a client would take it.
  send(frame, mimeType) {
    if (mimeType !== this.mimeType) this.fail(`a frame of ${mimeType} in a call of ${this.mimeType}`);
    try {
      const out = this.protect ? this.protect.send(frame, Codec[mimeType.split('/')[1].toUpperCase()]) : frame;
      this.sent += 1;
      return out;
    } catch (e) {
      this.fail(e.message);
      return null;
    }
  }

  // The receiving transform's frame: opened, or null to drop it.
  receive(frame) {
    this.received += 1;
    if (frame.length === 0) {
      this.empty += 1;
      return frame;
    }
    if (!this.protect) return frame;
    // Protected frames differ by their nonce, apart from the silence frame.
    const silent = frame.equals(OPUS_SILENCE);
    const digest = crypto.createHash('sha256').update(frame).digest('hex');
    const repeat = !silent && this.digests.has(digest);
    this.digests.add(digest);
    if (repeat) this.repeats += 1;
    if (silent) this.silent += 1;
    else if (!hasTrailer(frame)) this.unprotected += 1;
    try {
      const out = this.protect.receive(frame);
      if (repeat) {
        this.fail('a repeated frame opened again');
        return null;
      }
      this.opened += 1;
      return out;
    } catch (e) {
      if (!repeat) this.fail(e.message);
      return null;
    }
  }

  summary() {
    if (!this.protect) return `${this.sent} frames sent, ${this.received} received (repeats included, ${this.empty} empty)`;
    return `${this.sent} frames sent, ${this.received - this.empty - this.repeats} received (and ${this.empty} ` +
      `empty, ${this.repeats} repeats), ${this.opened} opened (${this.silent} of them silence frames)`;
  }

  failureText() { return [...this.failures].map(([m, n]) => `${n} × ${m}`).join('; '); }
}

// A two-member call: the first member sends, the second receives and
// accepts nothing but protected frames.
function protectedCall(kind) {
  const { sessions: [alice, bob] } = formCall(q, ['1001', '1002'], '4242');
  bob.setPassthroughMode(false, 0);
  const mediaType = kind === 'audio' ? MediaType.AUDIO : MediaType.VIDEO;
  return {
    send: (frame, codec) => alice.encrypt(mediaType, codec, frame),
    receive: (frame) => bob.decrypt(alice.userId, mediaType, frame),
  };
}

// Serves the page and bridges the transforms: POST /frame/<call>/send and
// /frame/<call>/receive carry one encoded frame each way.
function startServer(ledgers) {
  const dir = path.join(__dirname, 'browser');
  const server = http.createServer((req, res) => {
    const route = /^\/frame\/(\d+)\/(send|receive)$/.exec(req.url);
    if (req.method === 'POST' && route && ledgers.has(route[1])) {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const ledger = ledgers.get(route[1]);
        const frame = Buffer.concat(chunks);
        const out = route[2] === 'send' ? ledger.send(frame, req.headers['x-mime-type']) : ledger.receive(frame);
        res.writeHead(out ? 200 : 422, { 'content-type': 'application/octet-stream' });
        res.end(out ?? undefined);
      });
    } else if (req.method === 'GET' && Object.hasOwn(PAGE_FILES, req.url)) {
      res.writeHead(200, { 'content-type': PAGE_FILES[req.url] });
      res.end(fs.readFileSync(path.join(dir, req.url)));
    } else {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function selectedCodecs() {
  const wanted = process.env.QUORLIN_BROWSER_CODECS?.toLowerCase().split(',').map((s) => s.trim());
  if (!wanted) return CODECS;
  const chosen = CODECS.filter((c) => wanted.includes(c.name.toLowerCase().replace('.', '')));
  assert.ok(chosen.length > 0, `QUORLIN_BROWSER_CODECS names none of ${CODECS.map((c) => c.name)}`);
  return chosen;
}

// What the receiving browser decoded of what the sender encoded, from both
// ends' RTP statistics. Audio has no frame counters: a packet carries one
// 20 ms frame, and the samples the jitter buffer emitted were decoded from
// received packets (concealment is counted apart).
function decodedShare(kind, { sent, after }) {
  if (kind === 'video') {
    const decoded = after.framesDecoded ?? 0;
    return { share: decoded / sent.framesEncoded,
      text: `${decoded} of ${sent.framesEncoded} frames decoded (${sent.keyFramesEncoded} key frames, ` +
        `${sent.pliCount} key frame requests)` };
  }
  const rate = after.totalSamplesReceived / after.totalSamplesDuration;
  const decoded = Math.round((after.jitterBufferEmittedCount ?? 0) / (rate * 0.02));
  return { share: decoded / sent.packetsSent,
    text: `${decoded} of ${sent.packetsSent} frames decoded (${after.packetsReceived} packets received, ` +
      `${after.packetsDiscarded} discarded, ${after.concealedSamples} samples concealed)` };
}

test('loopback calls in headless Chromium carry every codec through the add-on', { timeout: 300_000 }, async (t) => {
  const playwright = loadPlaywright();
  const missing = !playwright ? 'playwright-core is not installed (a devDependency: run npm install)'
    : !fs.existsSync(CHROMIUM) ? `Chromium is not installed at ${CHROMIUM} (Debian: apt-get install chromium)` : null;
  if (missing) {
    assert.ok(!process.env.CI, missing);
    return t.skip(missing);
  }

  const ledgers = new Map();  // call number -> CallLedger, while the call runs
  let calls = 0;
  const server = await startServer(ledgers);
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const browser = await playwright.chromium.launch({
    executablePath: CHROMIUM,
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required'],
  });
  t.after(() => browser.close());
  const page = await browser.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const origin = `http://127.0.0.1:${server.address().port}`;
  await page.goto(`${origin}/page.html`);
  const offered = await page.evaluate(() => [...sendCodecs('audio'), ...sendCodecs('video')]);
  t.diagnostic(`Chromium ${browser.version()} sends ${[...new Set(offered)].join(', ')}`);

  for (const entry of selectedCodecs()) {
    if (!offered.includes(entry.mimeType)) {
      const text = `${entry.name}: not offered by this browser (RTCRtpSender.getCapabilities)`;
      assert.ok(entry.optional, text);
      t.diagnostic(text);
      continue;
    }
    for (const plain of [true, false]) {
      await t.test(`${entry.name}, ${plain ? 'plain call (control)' : 'protected call'}`, async (st) => {
        const id = String(calls++);
        const ledger = new CallLedger(entry.mimeType, plain ? null : protectedCall(entry.kind));
        ledgers.set(id, ledger);
        const stats = await page.evaluate((o) => runCall(o), {
          kind: entry.kind, mimeType: entry.mimeType, frames: FRAMES[entry.kind], patience: 30_000,
          sendUrl: `${origin}/frame/${id}/send`, receiveUrl: `${origin}/frame/${id}/receive`,
        }).finally(() => ledgers.delete(id));
        const { share, text } = decodedShare(entry.kind, stats);
        st.diagnostic(`${entry.name}: ${ledger.summary()}; ${text}`);
        assert.equal(stats.sent.codec, entry.mimeType, 'the negotiated codec');
        assert.deepEqual(pageErrors, []);
        assert.equal(ledger.failureText(), '', 'frames that failed to encrypt or decrypt');
        assert.ok(ledger.received > 0, 'no frame reached the receiving transform');
        assert.equal(ledger.unprotected, 0, 'frames on the wire without a trailer');
        assert.ok(share >= MIN_DECODED, `${entry.name}: ${text}`);
      });
    }
  }
});
