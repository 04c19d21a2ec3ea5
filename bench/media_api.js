#!/usr/bin/env node
// Per-frame cost of encryptOpus and decrypt through the JS API on a ready
// session of a two-member call, for 160-byte, 10 KB and 100 KB Opus frames,
// against
//   - a JavaScript frame cryptor on node:crypto (same frame format and key
//     ratchet, a new AES-128-GCM cipher object per frame),
//   - the floor of one native call doing the operation's cipher pass: for
//     encryptOpus the test hook sealFloor, one AES-128-GCM seal of the same
//     bytes under a key expanded once, on one frame again and again; for
//     decrypt the test hook openFloor, one AES-128-GCM open of the same
//     bytes, on distinct sealed frames made just before, as decrypt reads
//     distinct protected frames. Each writes straight into a new Buffer made
//     as frame results are (a view of a shared slab up to 4 KB, a Buffer of
//     its own above) and asks for its input's memory as decrypt does; and
//   - one bare node:crypto AES-128-GCM seal or open of the same bytes (a
//     cipher object under a ready key, update, final and the tag).
// Every operation is timed once per round, in an order that changes from
// round to round, each from a collected heap; the figures are medians over
// the rounds. The targets against the floor are measured again in pairs: in
// each round the operation and the floor in the order a b b a, the median
// of the rounds' ratios (the floor paired with itself is printed beside
// them, to show the pairing adds nothing).
//
//   node bench/media_api.js [rounds]
//
// Targets: at 160 B at least 4x faster than the node:crypto cryptor and at
// most 1.3x the floor (decrypt against the seal floor, on the frames it
// reads, is reported beside it); at 100 KB at most 1.1x the bare node:crypto call (for
// encryptOpus and decrypt each; the other ratios are reported).
'use strict';

const { spawnSync } = require('node:child_process');

// Each timed run starts from a collected heap, so that no operation pays for
// the garbage of the one before it (the node:crypto cryptor leaves plenty).
if (typeof global.gc !== 'function') {
  const args = ['--expose-gc', ...process.execArgv, __filename, ...process.argv.slice(2)];
  process.exit(spawnSync(process.execPath, args, { stdio: 'inherit' }).status ?? 1);
}

process.env.QUORLIN_TEST_HOOKS = '1';  // sealFloor and openFloor are test hooks

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const q = require(path.join(__dirname, '..', 'index.js'));
const support = path.join(__dirname, '..', 'quorlin-node', 'test', 'support');
const { SignallingServer } = require(path.join(support, 'signalling_server'));
const { JsFrameCryptor } = require(path.join(support, 'ts_mls_frames'));

const { TESKSession, ProposalsOperationType: Op, MediaType } = q;
const rounds = Number(process.argv[2] || 21);
const SIZES = [
  { bytes: 160, frames: 20000 },
  { bytes: 10240, frames: 2000 },
  { bytes: 102400, frames: 200 },
];
const CHANNEL = '990';
// The key of the floor hooks: 16 bytes of 0x42.
const FLOOR_KEY = crypto.createSecretKey(Buffer.alloc(16, 0x42));

// Two sessions of one call, both ready.
function formCall() {
  const server = new SignallingServer({ channelId: CHANNEL });
  const [a, b] = [new TESKSession(1, '1', CHANNEL), new TESKSession(1, '2', CHANNEL)];
  a.setExternalSender(server.externalSender());
  server.seedCreator(a.userId);
  const made = a.processProposals(Op.APPEND, SignallingServer.appendBatch([server.addProposal(b.getSerializedKeyPackage(), b.userId)]));
  assert.ok(server.acceptCommit(made.commit, made.welcome));
  a.processCommit(made.commit);
  b.setExternalSender(server.externalSender());
  b.processWelcome(made.welcome);
  assert.ok(a.ready && b.ready);
  return [a, b];
}

// Nanoseconds per call of fn over the given inputs, after the clean-up
// left by earlier runs (finalizers, deferred callbacks) is done.
async function perCall(fn, inputs) {
  await new Promise(setImmediate);
  global.gc();
  const start = performance.now();
  for (const input of inputs) fn(input);
  return ((performance.now() - start) * 1e6) / inputs.length;
}

// The ratio of operation a to operation b, both timed in each round in the
// order a b b a, so that what drifts within a round (caches, the collector,
// the machine's load) weighs on both alike; the median over the rounds.
async function pairedRatio(a, b) {
  const ratios = [];
  for (let round = 0; round <= rounds; ++round) {
    const a1 = await a();
    const b1 = await b();
    const b2 = await b();
    const a2 = await a();
    if (round > 0) ratios.push((a1 + a2) / (b1 + b2));  // round 0 warms up
  }
  return median(ratios);
}

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
};

async function measure(a, b, { bytes, frames }) {
  const frame = crypto.randomBytes(bytes);
  const copies = Array.from({ length: frames }, () => frame);
  const secret = crypto.randomBytes(16);
  const jsSender = new JsFrameCryptor(secret);
  const jsReceiver = new JsFrameCryptor(secret);

  // The two implementations read each other's frames: same format.
  assert.deepEqual(b.decrypt(a.userId, MediaType.AUDIO, a.encryptOpus(frame)), frame);
  assert.deepEqual(jsReceiver.openOpus(jsSender.sealOpus(frame)), frame);

  // The bare node:crypto seal and open: the key is a ready KeyObject, every
  // frame a fresh IV, as a per-frame cipher object requires.
  const key = crypto.createSecretKey(secret);
  let counter = 0;
  const nextIv = () => {
    const iv = Buffer.alloc(12);
    iv.writeUInt32LE(++counter, 8);
    return iv;
  };
  const nodeSeal = (f) => {
    const cipher = crypto.createCipheriv('aes-128-gcm', key, nextIv());
    const out = Buffer.concat([cipher.update(f), cipher.final()]);
    return [out, cipher.getAuthTag()];
  };
  const sealedByNode = copies.map(() => {
    const iv = nextIv();
    const cipher = crypto.createCipheriv('aes-128-gcm', key, iv);
    return { iv, data: Buffer.concat([cipher.update(frame), cipher.final()]), tag: cipher.getAuthTag() };
  });
  const nodeOpen = ({ iv, data, tag }) => {
    const decipher = crypto.createDecipheriv('aes-128-gcm', key, iv);
    decipher.setAuthTag(tag);
    return Buffer.concat([decipher.update(data), decipher.final()]);
  };
  assert.deepEqual(nodeOpen(sealedByNode[0]), frame);

  // What openFloor opens: IV, ciphertext and tag under the floor key, each
  // frame under an IV of its own; sealed once, copied afresh for every run
  // (the floor keeps no replay state), as decrypt's frames arrive just before.
  const sealedForFloor = copies.map(() => {
    const iv = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-128-gcm', FLOOR_KEY, iv);
    return Buffer.concat([iv, cipher.update(frame), cipher.final(), cipher.getAuthTag()]);
  });
  const toOpen = () => sealedForFloor.map((sealed) => Buffer.from(sealed));
  assert.deepEqual(q.__testHooks.openFloor(sealedForFloor[0]), frame);

  // Read once: the userId getter is a native call of its own.
  const sender = a.userId;
  const samples = {
    encryptOpus: [], decrypt: [], jsSeal: [], jsOpen: [], floor: [], floorReceived: [], openFloor: [], nodeSeal: [], nodeOpen: [],
  };
  for (let round = 0; round <= rounds; ++round) {
    const runs = [
      ['encryptOpus', () => perCall((f) => a.encryptOpus(f), copies)],
      ['decrypt', () => perCall((f) => b.decrypt(sender, MediaType.AUDIO, f), copies.map(() => a.encryptOpus(frame)))],
      ['jsSeal', () => perCall((f) => jsSender.sealOpus(f), copies)],
      ['jsOpen', () => perCall((f) => jsReceiver.openOpus(f), copies.map(() => jsSender.sealOpus(frame)))],
      ['floor', () => perCall((f) => q.__testHooks.sealFloor(f), copies)],
      // The same call on what decrypt reads: distinct frames just received.
      ['floorReceived', () => perCall((f) => q.__testHooks.sealFloor(f), copies.map(() => a.encryptOpus(frame)))],
      ['openFloor', () => perCall((f) => q.__testHooks.openFloor(f), toOpen())],
      ['nodeSeal', () => perCall(nodeSeal, copies)],
      ['nodeOpen', () => perCall(nodeOpen, sealedByNode)],
    ];
    // A new order every round, so that no operation always follows the same one.
    for (let i = runs.length - 1; i > 0; --i) {
      const j = crypto.randomInt(i + 1);
      [runs[i], runs[j]] = [runs[j], runs[i]];
    }
    for (const [name, run] of runs) {
      const ns = await run();
      if (round > 0) samples[name].push(ns);  // round 0 warms up
    }
  }
  const medians = Object.fromEntries(Object.entries(samples).map(([name, values]) => [name, median(values)]));
  if (bytes > 160) return medians;
  // The targets against the floor, each operation paired with its floor;
  // decrypt against the seal floor on the frames it reads, reported; and the
  // floor paired with itself, which shows what the pairing alone gives (1
  // when it is fair).
  const received = () => copies.map(() => a.encryptOpus(frame));
  const sealFloorOn = (inputs) => () => perCall((f) => q.__testHooks.sealFloor(f), inputs());
  const openFloor = () => perCall((f) => q.__testHooks.openFloor(f), toOpen());
  const decrypt = () => perCall((f) => b.decrypt(sender, MediaType.AUDIO, f), received());
  const paired = {
    encryptOpus: await pairedRatio(() => perCall((f) => a.encryptOpus(f), copies), sealFloorOn(() => copies)),
    decrypt: await pairedRatio(decrypt, openFloor),
    decryptOverSeal: await pairedRatio(decrypt, sealFloorOn(received)),
    floor: await pairedRatio(openFloor, openFloor),
  };
  return { ...medians, paired };
}

async function main() {
  const [a, b] = formCall();
  console.log(`per frame, median of ${rounds} rounds; node:crypto = the JavaScript cryptor, floor = sealFloor`);
  console.log('(encryptOpus) or openFloor (decrypt),');
  console.log('bare = one node:crypto AES-128-GCM seal (for encryptOpus) or open (for decrypt) of the same bytes');
  const verdicts = [];
  for (const size of SIZES) {
    const m = await measure(a, b, size);
    const ns = (value) => `${value.toFixed(0)} ns`.padStart(10);
    const ratio = (value) => value.toFixed(2).padStart(8);
    console.log(
      `\n${size.bytes}-byte Opus frames:     add-on | node:crypto | node:crypto / add-on | add-on / floor | add-on / bare`,
    );
    // Each operation against the floor on the inputs it reads: encryptOpus
    // the same frame again and again, decrypt distinct frames.
    const rows = [
      ['encryptOpus', m.encryptOpus, m.jsSeal, m.nodeSeal, m.floor],
      ['decrypt', m.decrypt, m.jsOpen, m.nodeOpen, m.openFloor],
    ];
    for (const [name, ours, theirs, bare, floor] of rows) {
      const faster = theirs / ours;
      const overFloor = ours / floor;
      const overBare = ours / bare;
      console.log(
        `  ${name.padEnd(20)}${ns(ours)} | ${ns(theirs)}  | ${ratio(faster).padStart(20)} | ${ratio(overFloor).padStart(14)} | ${ratio(overBare).padStart(13)}`,
      );
      if (size.bytes === 160) {
        verdicts.push([`${name} at 160 B: node:crypto / add-on >= 4`, faster, faster >= 4]);
        const pairedOverFloor = m.paired[name];
        verdicts.push([`${name} at 160 B: add-on / floor <= 1.3 (paired)`, pairedOverFloor, pairedOverFloor <= 1.3]);
      }
      if (size.bytes === 102400) verdicts.push([`${name} at 100 KB: add-on / bare <= 1.1`, overBare, overBare <= 1.1]);
    }
    console.log(
      `  ${'floor'.padEnd(20)}${ns(m.floor)} (on distinct received frames: ${ns(m.floorReceived).trim()}); ` +
        `open floor ${ns(m.openFloor).trim()}`,
    );
    console.log(`  ${'bare seal, open'.padEnd(20)}${ns(m.nodeSeal)}, ${ns(m.nodeOpen).trim()}`);
    if (m.paired) {
      console.log(
        `  paired with the floor in each round (a b b a): encryptOpus ${ratio(m.paired.encryptOpus).trim()}, ` +
          `decrypt ${ratio(m.paired.decrypt).trim()} (over the seal floor on its frames ` +
          `${ratio(m.paired.decryptOverSeal).trim()}), the floor itself ${ratio(m.paired.floor).trim()}`,
      );
    }
  }
  console.log(`\ntargets (medians of ${rounds} rounds):`);
  for (const [text, value, met] of verdicts) console.log(`  ${text}: ${value.toFixed(2)} ${met ? 'PASS' : 'FAIL'}`);
  console.log(`  ${verdicts.filter(([, , met]) => met).length} of ${verdicts.length} targets met`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
