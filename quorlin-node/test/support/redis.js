'use strict';
// A private redis-server for one test file: Debian's binary on a free
// loopback port, no persistence, a temporary directory, stopped when the
// file's tests end. Where it cannot start, the Redis tests are skipped with
// the reason; under CI (CI set) they fail instead, so that none of them
// vanishes there.
//
//   const redis = startRedis();                 // at the top of the file
//   test.after(() => redis.then((r) => r.stop()));
//   test('…', async (t) => { const r = await usableRedis(t, redis); if (!r) return; … r.url … });

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const BINARY = 'redis-server';
const ATTEMPTS = 5;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// One try on one port: resolves when the server is ready, or with the
// reason it is not (it exited, or could not be run at all).
function launch(port, dir) {
  return new Promise((resolve) => {
    const args = ['--bind', '127.0.0.1', '--port', String(port), '--save', '', '--appendonly', 'no', '--dir', dir];
    const child = spawn(BINARY, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const seen = (chunk) => {
      output += chunk;
      if (/Ready to accept connections/.test(output)) resolve({ child });
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', seen);
    child.once('error', (e) => resolve({ reason: `${BINARY} cannot be run: ${e.message}` }));
    child.once('exit', (code, signal) => resolve({
      reason: `${BINARY} exited (${signal || code}) before it was ready: ${output.trim().split('\n').slice(-2).join(' / ')}`,
      addressInUse: /Address already in use/i.test(output),
    }));
  });
}

// Resolves to { url, port, stop() } or { unavailable: reason, stop() }.
async function startRedis() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlin-redis-'));
  const cleanup = () => fs.rmSync(dir, { recursive: true, force: true });
  let reason = 'not tried';
  for (let attempt = 0; attempt < ATTEMPTS; attempt++) {
    const port = await freePort();
    const started = await launch(port, dir);
    if (started.child) {
      const { child } = started;
      child.stdout.resume();
      child.stderr.resume();
      const exited = new Promise((resolve) => child.once('exit', resolve));
      return {
        url: `redis://127.0.0.1:${port}`,
        port,
        async stop() {
          if (child.exitCode === null && child.signalCode === null) {
            child.kill('SIGTERM');
            await exited;
          }
          cleanup();
        },
      };
    }
    reason = started.reason;
    // Another process took the port between the probe and the start: try another.
    if (!started.addressInUse) break;
  }
  cleanup();
  return { unavailable: reason, async stop() {} };
}

// The started server, or null after skipping the test (failing it under CI).
async function usableRedis(t, starting) {
  const redis = await starting;
  if (redis.url) return redis;
  assert.ok(!process.env.CI, `redis-server is required under CI: ${redis.unavailable}`);
  t.skip(`Redis tests skipped: ${redis.unavailable}`);
  return null;
}

module.exports = { startRedis, usableRedis };
