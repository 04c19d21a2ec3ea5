#!/usr/bin/env node
// Resident set across long runs: after a warm-up, each phase must leave the
// process's RSS (measured after full garbage collections) flat.
//
//   frames         a million frames encrypted by one member of a call and
//                  decrypted by another (Opus, and H.264 every tenth frame)
//   sessions       ten thousand sessions created and dropped, each with the
//                  server as external sender (a pending group); every
//                  hundredth forms a full call of three
//   verifications  pairwise fingerprints (scrypt on the worker pool), a few
//                  at a time
//
// The growth of each phase is reported in MB and as a ratio of the RSS at
// its start. Target: under 5 MB of growth per phase after its warm-up; the
// exit status is 1 when a phase misses it.
//
//   node bench/memory.js [scale]    scale < 1 shortens every phase (e.g. 0.1)
'use strict';

const { spawnSync } = require('node:child_process');
const path = require('node:path');

// Full collections are needed between measurements: re-run with them.
if (typeof global.gc !== 'function') {
  const run = spawnSync(process.execPath, ['--expose-gc', __filename, ...process.argv.slice(2)], { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

const q = require(path.join(__dirname, '..', 'index.js'));
const { SignallingServer } = require(path.join(__dirname, '..', 'quorlin-node', 'test', 'support', 'signalling_server'));
const { formCall } = require(path.join(__dirname, '..', 'quorlin-node', 'test', 'support', 'call'));

const { TESKSession, MediaType, Codec } = q;
const scale = Number(process.argv[2] || 1);
const TARGET_MB = 5;
const MB = 1024 * 1024;

// RSS once collections have freed what they can (finalizers of sessions and
// external result buffers run after a collection, so collect twice).
async function settledRss() {
  for (let i = 0; i < 3; i++) {
    global.gc();
    await new Promise((resolve) => setImmediate(resolve));
  }
  return process.memoryUsage().rss;
}

// Runs `work(count)` for the warm-up, then for the measured count.
async function phase(name, warmUp, measured, work) {
  await work(Math.max(1, Math.round(warmUp * scale)));
  const before = await settledRss();
  const count = Math.max(1, Math.round(measured * scale));
  await work(count);
  const after = await settledRss();
  return { name, count, before, after, growth: after - before };
}

function frameWork() {
  const { sessions: [sender, receiver] } = formCall(q, [1, 2], '100');
  const opus = Buffer.alloc(120, 0x5a);
  const h264 = Buffer.concat([Buffer.from([0, 0, 0, 1, 0x67, 0x42, 0, 0x1e, 0, 0, 0, 1, 0x65, 0x88, 0x84]),
    Buffer.alloc(1000, 0x33)]);
  return async (count) => {
    for (let i = 0; i < count; i++) {
      const video = i % 10 === 0;
      const sealed = video ? sender.encrypt(MediaType.VIDEO, Codec.H264, h264) : sender.encryptOpus(opus);
      const plain = receiver.decrypt(sender.userId, video ? MediaType.VIDEO : MediaType.AUDIO, sealed);
      if (plain.length !== (video ? h264.length : opus.length)) throw new Error('a frame came back changed');
      if (i % 10000 === 9999) await new Promise((resolve) => setImmediate(resolve));
    }
  };
}

function sessionWork() {
  const server = new SignallingServer({ channelId: '200' });
  const externalSender = server.externalSender();
  let next = 1;
  return async (count) => {
    for (let i = 0; i < count; i++) {
      if (i % 100 === 99) {
        const { sessions } = formCall(q, [next, next + 1, next + 2], '201');
        if (sessions[2].status !== q.SessionStatus.ACTIVE) throw new Error('a call did not form');
        next += 3;
      } else {
        const session = new TESKSession(1, String(next++), '200');
        session.setExternalSender(externalSender);
      }
      // Node-API runs the finalizers of collected objects from the event
      // loop: a host that never yields would pile up dropped sessions.
      if (i % 1000 === 999) {
        global.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
    }
  };
}

function verificationWork() {
  const a = q.generateP256Keypair();
  const b = q.generateP256Keypair();
  return async (count) => {
    for (let done = 0; done < count; done += 4) {
      const batch = Array.from({ length: Math.min(4, count - done) },
        () => q.generatePairwiseFingerprint(0, a.public, '1', b.public, '2'));
      const results = await Promise.all(batch);
      if (results.some((r) => r.length !== 64)) throw new Error('a fingerprint of the wrong length');
    }
  };
}

async function main() {
  const results = [
    await phase('frames', 100000, 1000000, frameWork()),
    await phase('sessions', 1000, 10000, sessionWork()),
    await phase('verifications', 40, 400, verificationWork()),
  ];
  console.log(`${'phase'.padEnd(14)} ${'count'.padStart(8)} ${'RSS before'.padStart(11)} ${'RSS after'.padStart(10)} ` +
    `${'growth'.padStart(9)} ${'ratio'.padStart(7)}  target`);
  let missed = false;
  for (const r of results) {
    const ok = r.growth < TARGET_MB * MB;
    missed ||= !ok;
    console.log(`${r.name.padEnd(14)} ${String(r.count).padStart(8)} ${(r.before / MB).toFixed(1).padStart(8)} MB ` +
      `${(r.after / MB).toFixed(1).padStart(7)} MB ${(r.growth / MB).toFixed(2).padStart(6)} MB ` +
      `${(r.after / r.before).toFixed(3).padStart(7)}  ${ok ? 'ok' : 'MISSED'} (< ${TARGET_MB} MB)`);
  }
  process.exit(missed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
