#!/usr/bin/env node
// Pairwise fingerprint latency through the add-on against node:crypto's
// scrypt with the same parameters (N = 16384, r = 8, p = 2, dkLen = 64) and
// the same password (the two sorted key fingerprints) and salt, measured
// alternately in the same run; then ten at once of each (both share the
// host's worker pool: the add-on queues one task per scrypt lane, node:crypto
// one task per evaluation), with the JavaScript thread's event-loop delay
// while the add-on's ten run.
//
//   node bench/verification.js [iterations]
//
// Target: ours / node:crypto <= 0.6 (median latency).
'use strict';

const crypto = require('node:crypto');
const path = require('node:path');
const { monitorEventLoopDelay, performance } = require('node:perf_hooks');
const { promisify } = require('node:util');

const q = require(path.join(__dirname, '..', 'index.js'));

const scrypt = promisify(crypto.scrypt);
const SALT = Buffer.from('5e19d360c7480fa2b53d96e1087c4fd6', 'hex');
const SCRYPT = { N: 16384, r: 8, p: 2, maxmem: 64 * 1024 * 1024 };
const iterations = Number(process.argv[2] || 30);

const keyA = Buffer.concat([Buffer.from([0x04]), crypto.randomBytes(64)]);
const keyB = Buffer.concat([Buffer.from([0x04]), crypto.randomBytes(64)]);
const fingerprintA = q.generateKeyFingerprint(0, keyA, '1234');
const fingerprintB = q.generateKeyFingerprint(0, keyB, '5678');
const password = Buffer.concat([fingerprintA, fingerprintB].sort(Buffer.compare));

const ours = () => q.generatePairwiseFingerprint(0, keyA, '1234', keyB, '5678');
const node = () => scrypt(password, SALT, 64, SCRYPT);

async function time(fn) {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

async function main() {
  const [a, b] = await Promise.all([ours(), node()]);
  if (!a.equals(b)) throw new Error('the add-on and node:crypto disagree on the pairwise fingerprint');

  const oursMs = [];
  const nodeMs = [];
  for (let i = 0; i < iterations; i += 1) {
    oursMs.push(await time(ours));
    nodeMs.push(await time(node));
  }
  const ratio = median(oursMs) / median(nodeMs);
  console.log(`one pairwise fingerprint, median of ${iterations}:`);
  console.log(`  add-on       ${median(oursMs).toFixed(1)} ms`);
  console.log(`  node:crypto  ${median(nodeMs).toFixed(1)} ms`);
  console.log(`  ratio        ${ratio.toFixed(2)} (target <= 0.60: ${ratio <= 0.6 ? 'met' : 'NOT met'})`);

  const tenAtOnce = async (fn) => time(() => Promise.all(Array.from({ length: 10 }, fn)));
  const nodeTen = await tenAtOnce(node);
  const histogram = monitorEventLoopDelay({ resolution: 1 });
  histogram.enable();
  const wall = await tenAtOnce(ours);
  histogram.disable();
  const ms = (ns) => (ns / 1e6).toFixed(1);
  console.log('ten verifications at once:');
  console.log(`  wall time             ${wall.toFixed(1)} ms (node:crypto ${nodeTen.toFixed(1)} ms, ` +
    `ratio ${(wall / nodeTen).toFixed(2)})`);
  console.log(`  event-loop delay p50  ${ms(histogram.percentile(50))} ms, p99 ${ms(histogram.percentile(99))} ms, ` +
    `max ${ms(histogram.max)} ms (sampling resolution 1 ms)`);
  console.log(`  max delay / one verification: ${(histogram.max / 1e6 / median(oursMs)).toFixed(2)}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
