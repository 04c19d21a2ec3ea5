// Verification through the add-on: the three free functions (results,
// thrown vs rejected failures, messages and codes), the session's
// verification members on a session without a group, and many pairwise
// computations in flight at once from several calls and sessions. Expected
// pairwise fingerprints come from node:crypto's scrypt with the same
// parameters, computed here as an independent reference.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');

const q = require(path.join(__dirname, '..', '..', 'index.js'));
const { TESKSession } = q;

const SALT = Buffer.from('5e19d360c7480fa2b53d96e1087c4fd6', 'hex');
const SCRYPT = { N: 16384, r: 8, p: 2, maxmem: 64 * 1024 * 1024 };

function uncompressedKey(fill) {
  const key = Buffer.alloc(65, fill);
  key[0] = 0x04;
  return key;
}

// Key fingerprint: version 0 (2 bytes), key, user id (8 bytes big-endian).
function keyFingerprint(key, userId) {
  const out = Buffer.alloc(2 + key.length + 8);
  key.copy(out, 2);
  out.writeBigUInt64BE(BigInt(userId), 2 + key.length);
  return out;
}

function referencePairwise(keyA, idA, keyB, idB) {
  const [first, second] = [keyFingerprint(keyA, idA), keyFingerprint(keyB, idB)].sort(Buffer.compare);
  return crypto.scryptSync(Buffer.concat([first, second]), SALT, 64, SCRYPT);
}

const K1 = uncompressedKey(0x11);
const K2 = uncompressedKey(0x22);
// scrypt of the two fingerprints of (K1, 1234) and (K2, 5678), and its code.
const FP_1234_5678 = '144be0b33a75bbbcfb477d046d1cfa00e7f4ed88b8342082c1406442663392a5' +
  '9930993f6262396af0e3e08b86edeb8e427eb17ca8f3c4707747a8c43f5d2408';

const bytes = (...values) => Buffer.from(values);
const counting = (n) => Buffer.from(Array.from({ length: n }, (_, i) => i));

test('generateDisplayableCode: codes and thrown failures', () => {
  const codes = [
    [counting(10), 10, 5, '0906060585'],
    [bytes(1, 2, 3, 4, 5, 6), 6, 3, '051430'],
    [bytes(1, 2, 3, 4, 5, 6), 6, 2, '587286'],
    [Buffer.alloc(5, 0xff), 5, 5, '27775'],
    [Buffer.alloc(5, 0xff), 0, 5, ''],
    [Buffer.alloc(0), 0, 0, ''],
    [counting(16), 16, 8, '5230618356919567'],
    [counting(64), 45, 5, '090606058512110636351516066685182106973521260'],
    // Unsigned 32-bit conversion: fractions dropped, values modulo 2^32.
    [bytes(1, 2, 3, 4, 5, 6), 6.9, 2 ** 32 + 3, '051430'],
  ];
  for (const [data, length, group, code] of codes) {
    assert.equal(q.generateDisplayableCode(data, length, group), code, `${data.toString('hex')} ${length} ${group}`);
  }
  const prefix = 'failed to generate displayable code: ';
  const failures = [
    [counting(10), 45, 5, 'DataLessThanDesiredLength'],
    [counting(29), 30, 5, 'DataLessThanDesiredLength'],
    [counting(64), 45, 4, 'DesiredLengthNotMultipleOfGroupSize'],
    [counting(30), 30, 0, 'DesiredLengthNotMultipleOfGroupSize'],
    [counting(18), 18, 9, 'GroupSizeGreaterThanMaxGroupSize'],
  ];
  for (const [data, length, group, text] of failures) {
    assert.throws(() => q.generateDisplayableCode(data, length, group), { message: prefix + text, code: 'InvalidArg' });
  }
  assert.throws(() => q.generateDisplayableCode('abc', 1, 1), { code: 'InvalidArg' });
  assert.throws(() => q.generateDisplayableCode(counting(5), '5', 5), { code: 'NumberExpected' });
  assert.throws(() => q.generateDisplayableCode(counting(5), 5), { code: 'NumberExpected' });
});

test('generateKeyFingerprint: layout, identifiers and thrown failures', () => {
  assert.equal(q.generateKeyFingerprint(0, bytes(0x04, 0xaa, 0xbb), '1234').toString('hex'), '000004aabb00000000000004d2');
  assert.equal(q.generateKeyFingerprint(0, bytes(1), '+0042').toString('hex'), '000001000000000000002a');
  assert.equal(q.generateKeyFingerprint(0, bytes(1), '18446744073709551615').toString('hex'), '000001ffffffffffffffff');
  assert.ok(Buffer.isBuffer(q.generateKeyFingerprint(0, K1, '1')));

  const prefix = 'failed to generate key fingerprint: ';
  const failures = [
    [[0, Buffer.alloc(0), '1'], { message: prefix + 'KeyIsEmpty', code: 'InvalidArg' }],
    [[1, Buffer.alloc(0), '1'], { message: prefix + 'UnsupportedFormatVersion', code: 'InvalidArg' }],
    [[1, K1, '-1'], { message: 'Invalid user id', code: 'InvalidArg' }],
    [[0, K1, '18446744073709551616'], { message: 'Invalid user id', code: 'InvalidArg' }],
    [[65536, K1, '1'], { message: 'Failed to convert u32 to u16', code: 'GenericFailure' }],
    [['0', K1, '1'], { code: 'NumberExpected' }],
    [[0, 'key', '1'], { code: 'InvalidArg' }],
    [[0, K1, 1], { code: 'StringExpected' }],
  ];
  for (const [args, expected] of failures) {
    assert.throws(() => q.generateKeyFingerprint(...args), expected, JSON.stringify(args));
  }
});

test('generatePairwiseFingerprint: scrypt of the sorted fingerprints, either way round', async () => {
  const forward = await q.generatePairwiseFingerprint(0, K1, '1234', K2, '5678');
  const backward = await q.generatePairwiseFingerprint(0, K2, '5678', K1, '1234');
  assert.ok(Buffer.isBuffer(forward));
  assert.equal(forward.toString('hex'), FP_1234_5678);
  assert.deepEqual(backward, forward);
  assert.deepEqual(forward, referencePairwise(K1, 1234, K2, 5678));

  // One fingerprint a prefix of the other: the shorter one goes first.
  const short = bytes(0x04, 0xaa);
  const long = bytes(0x04, 0xaa, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
  const prefixed = await q.generatePairwiseFingerprint(0, long, '0', short, '0');
  assert.deepEqual(prefixed, referencePairwise(short, 0, long, 0));
});

test('generatePairwiseFingerprint: the task owns copies of the keys', async () => {
  const key = Buffer.from(K1);
  const pending = q.generatePairwiseFingerprint(0, key, '1234', K2, '5678');
  key.fill(0);
  assert.equal((await pending).toString('hex'), FP_1234_5678);
});

test('generatePairwiseFingerprint: later failures reject, conversion failures throw', async () => {
  const prefix = 'failed to generate pairwise fingerprint: ';
  const rejections = [
    [[0, K1, 'abc', K2, '2'], 'Invalid user id'],
    [[0, K1, '1', K2, '-0'], 'Invalid user id'],
    // The user ids are checked before the keys and the version.
    [[1, Buffer.alloc(0), '1', K2, ' 2'], 'Invalid user id'],
    [[1, K1, '1', K2, '2'], prefix + 'GenerateKeyFingerprint(UnsupportedFormatVersion)'],
    [[0, Buffer.alloc(0), '1', K2, '2'], prefix + 'GenerateKeyFingerprint(KeyIsEmpty)'],
    [[0, K1, '1', Buffer.alloc(0), '2'], prefix + 'GenerateKeyFingerprint(KeyIsEmpty)'],
  ];
  for (const [args, message] of rejections) {
    let promise;
    assert.doesNotThrow(() => { promise = q.generatePairwiseFingerprint(...args); });
    assert.ok(promise instanceof Promise);
    await assert.rejects(promise, (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.message, message);
      assert.equal(e.code, 'InvalidArg');
      return true;
    });
  }
  const throws = [
    [[65536, K1, '1', K2, '2'], { message: 'Failed to convert u32 to u16', code: 'GenericFailure' }],
    [['0', K1, '1', K2, '2'], { code: 'NumberExpected' }],
    [[0, 'key', '1', K2, '2'], { code: 'InvalidArg' }],
    [[0, K1, 1, K2, '2'], { code: 'StringExpected' }],
    [[0, K1, '1', null, '2'], { code: 'InvalidArg' }],
    [[0, K1, '1', K2], { code: 'StringExpected' }],
  ];
  for (const [args, expected] of throws) {
    assert.throws(() => q.generatePairwiseFingerprint(...args), expected);
  }
});

test('session verification members without a group', async () => {
  const session = new TESKSession(1, '1234', '5678');
  assert.equal(session.getEpochAuthenticator(), null);
  assert.equal(session.voicePrivacyCode, '');

  const noGroup = { message: 'Failed to get key fingerprint pair: NoEstablishedGroup', code: 'GenericFailure' };
  await assert.rejects(session.getVerificationCode('1234'), noGroup);
  await assert.rejects(session.getVerificationCode('42'), noGroup);
  await assert.rejects(session.getPairwiseFingerprint(0, '42'), noGroup);
  // The group check comes before the version check.
  await assert.rejects(session.getPairwiseFingerprint(1, '1234'), noGroup);

  const invalidId = { message: 'Invalid user id', code: 'InvalidArg' };
  await assert.rejects(session.getVerificationCode('abc'), invalidId);
  await assert.rejects(session.getPairwiseFingerprint(0, ''), invalidId);

  assert.throws(() => session.getVerificationCode(1234), { code: 'StringExpected' });
  assert.throws(() => session.getVerificationCode(), { code: 'StringExpected' });
  assert.throws(() => session.getPairwiseFingerprint(65536, '1'),
    { message: 'Failed to convert u32 to u16', code: 'GenericFailure' });
  assert.throws(() => session.getPairwiseFingerprint('0', '1'), { code: 'NumberExpected' });
  assert.throws(() => session.getPairwiseFingerprint(0, 1), { code: 'StringExpected' });
});

test('session verification members refuse a foreign this', () => {
  const message = 'Failed to unwrap exclusive reference of `TeskSession` type from napi value';
  const proto = TESKSession.prototype;
  const voicePrivacyCode = Object.getOwnPropertyDescriptor(proto, 'voicePrivacyCode').get;
  const calls = [
    () => proto.getEpochAuthenticator.call({}),
    () => voicePrivacyCode.call({}),
    () => proto.getVerificationCode.call({}, '1'),
    () => proto.getPairwiseFingerprint.call({}, 0, '1'),
  ];
  for (const call of calls) assert.throws(call, { message, code: 'InvalidArg' });
});

test('many verifications in flight from several calls and sessions settle independently', async () => {
  const keys = [0x31, 0x42, 0x53, 0x64].map(uncompressedKey);
  const sessions = [new TESKSession(1, '1', '9'), new TESKSession(1, '2', '9'), new TESKSession(1, '3', '9')];
  const jobs = [];
  for (let i = 0; i < 12; i += 1) {
    const a = keys[i % 4];
    const b = keys[(i + 1) % 4];
    jobs.push(q.generatePairwiseFingerprint(0, a, String(i), b, String(100 + i))
      .then((fp) => assert.deepEqual(fp, referencePairwise(a, i, b, 100 + i), `pairwise ${i}`)));
    if (i % 3 === 0) {
      jobs.push(q.generatePairwiseFingerprint(0, a, 'x', b, '1')
        .then(() => assert.fail('resolved'), (e) => assert.equal(e.message, 'Invalid user id')));
    }
    const session = sessions[i % sessions.length];
    jobs.push(assert.rejects(session.getVerificationCode(String(i)), { code: 'GenericFailure' }));
  }
  const settled = await Promise.allSettled(jobs);
  assert.deepEqual(settled.filter((s) => s.status === 'rejected').map((s) => s.reason), []);
});

test('a failed scrypt lane rejects the promise, and the next task runs both lanes', async (t) => {
  const hooks = q.__testHooks;
  if (!hooks) return t.skip('test hooks are not exported (QUORLIN_TEST_HOOKS unset)');
  const { formCall } = require('./support/call');
  const { sessions: [a, b] } = formCall(q, [301, 302], '30');
  const expected = await q.generatePairwiseFingerprint(0, K1, '1234', K2, '5678');
  const failed = { message: 'failed to generate pairwise fingerprint: HashingFailed(OutOfMemory)', code: 'InvalidArg' };
  const members = [
    ['generatePairwiseFingerprint', () => q.generatePairwiseFingerprint(0, K1, '1234', K2, '5678')],
    ['getPairwiseFingerprint', () => a.getPairwiseFingerprint(0, b.userId)],
    ['getVerificationCode', () => a.getVerificationCode(b.userId)],
  ];
  for (const [name, start] of members) {
    for (const lanes of [0b01, 0b10, 0b11]) {
      hooks.failPairwiseLanes(lanes);
      const failing = start();
      // The hook is taken by one task only: the next one runs both lanes.
      const next = q.generatePairwiseFingerprint(0, K1, '1234', K2, '5678');
      await assert.rejects(failing, failed, `${name}, lanes ${lanes}`);
      assert.deepEqual(await next, expected, `${name}, lanes ${lanes}`);
    }
  }
  const [ab, ba] = await Promise.all([a.getVerificationCode(b.userId), b.getVerificationCode(a.userId)]);
  assert.match(ab, /^\d{45}$/);
  assert.equal(ab, ba);
});
