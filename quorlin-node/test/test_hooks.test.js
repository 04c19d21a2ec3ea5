// The test hooks (`__testHooks`: manual clocks, the benchmark floors, forced copies)
// are compiled only into the test and benchmark builds (the CMake option
// QUORLIN_TEST_HOOKS): the prebuilt binaries that the package ships carry
// none of them, whatever the environment of the host says, while the test
// build exports them only when QUORLIN_TEST_HOOKS=1 is set.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { builtBinary, prebuiltBinary } = require('../../lib/loader');

const root = path.join(__dirname, '..', '..');
// The hooks' names as the host calls them: each one a string in any binary
// that has the hook.
const HOOK_NAMES = ['__testHooks', 'forceBufferCopy', 'resultBufferCounts', 'useManualClock', 'sealFloor',
  'openFloor', 'advanceClock', 'setWallClock', 'failPairwiseLanes'];
const EXPECTED_SESSION = 'TESKSession { protocolVersion: 1, userId: 1, channelId: 2, ready: false, status: INACTIVE }';

// What a fresh process sees of `binary`'s exports, with QUORLIN_TEST_HOOKS
// set to `hooks` (or unset).
function loadIn(binary, hooks) {
  const source = `const m = { exports: {} };
    process.dlopen(m, ${JSON.stringify(binary)});
    const s = new m.exports.TESKSession(1, '1', '2');
    console.log(JSON.stringify({ hooks: m.exports.__testHooks ? Object.keys(m.exports.__testHooks).sort() : null,
      session: String(s) }));`;
  const env = { ...process.env };
  delete env.QUORLIN_TEST_HOOKS;
  if (hooks !== undefined) env.QUORLIN_TEST_HOOKS = hooks;
  const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', env });
  assert.equal(result.status, 0, result.stderr);
  const seen = JSON.parse(result.stdout);
  assert.equal(seen.session, EXPECTED_SESSION);
  return seen.hooks;
}

const namesIn = (binary) => {
  const bytes = fs.readFileSync(binary);
  return HOOK_NAMES.filter((name) => bytes.includes(name));
};

test('the prebuilt binary has no test hooks, even with QUORLIN_TEST_HOOKS=1', (t) => {
  const binary = prebuiltBinary(root);
  if (!fs.existsSync(binary)) {
    assert.ok(!process.env.CI, `${binary} is missing`);
    return t.skip('no prebuilt binary for this host: run node scripts/prebuild.js first');
  }
  assert.equal(loadIn(binary, '1'), null);
  // Not switched off but absent: none of the hooks' code is in the binary,
  // nor in the prebuilt binaries of the other platforms.
  const prebuilds = path.join(root, 'prebuilds');
  for (const dir of fs.readdirSync(prebuilds)) {
    const other = prebuiltBinary(root, dir);
    if (fs.existsSync(other)) assert.deepEqual(namesIn(other), [], other);
  }
  assert.deepEqual(namesIn(binary), []);
});

test('the test build has the test hooks, exported only with QUORLIN_TEST_HOOKS=1', (t) => {
  const binary = builtBinary(root);
  if (!fs.existsSync(binary) || namesIn(binary).length === 0) {
    assert.ok(!process.env.CI, `${binary} is not a test build`);
    return t.skip('build/Release/ holds no test build: run node scripts/build.js --tests first');
  }
  assert.deepEqual(namesIn(binary), HOOK_NAMES);
  assert.deepEqual(loadIn(binary, '1'), HOOK_NAMES.slice(1).sort());
  assert.equal(loadIn(binary, undefined), null);
  assert.equal(loadIn(binary, '0'), null);
});

// The benchmark floors do the cipher work they stand for: the seal floor's
// output and the open floor's refusal of a changed tag show a real pass.
test('the floors seal and open for real', (t) => {
  const hooks = require('../..').__testHooks;
  if (!hooks) {
    assert.ok(!process.env.CI, 'the test build exports no hooks');
    return t.skip('no test hooks: build with node scripts/build.js --tests and set QUORLIN_TEST_HOOKS=1');
  }
  const crypto = require('node:crypto');
  const key = Buffer.alloc(16, 0x42);
  const frame = crypto.randomBytes(160);
  const iv = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-128-gcm', key, iv);
  const sealed = Buffer.concat([iv, cipher.update(frame), cipher.final(), cipher.getAuthTag()]);
  assert.deepEqual(hooks.openFloor(sealed), frame);
  const changed = Buffer.from(sealed);
  changed[changed.length - 1] ^= 1;
  assert.throws(() => hooks.openFloor(changed), { message: 'Failed to open: the tag does not match' });
  assert.throws(() => hooks.openFloor(Buffer.alloc(27)), { code: 'InvalidArg' });

  // The seal floor's first output in a process opens under its key and
  // the first IV of its counter (1, little-endian in the last four bytes).
  const out = hooks.sealFloor(frame);
  const counterIv = Buffer.alloc(12);
  counterIv.writeUInt32LE(1, 8);
  const decipher = crypto.createDecipheriv('aes-128-gcm', key, counterIv);
  decipher.setAuthTag(out.subarray(frame.length));
  assert.deepEqual(Buffer.concat([decipher.update(out.subarray(0, frame.length)), decipher.final()]), frame);
});
