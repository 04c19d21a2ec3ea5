// The module as the host first meets it: exports, the TESSession class shell,
// constructor validation, identity getters, toString, foreign `this`, result
// buffers (external and copied), key pairs, worker threads, and node:crypto
// in the same process.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { Worker } = require('node:worker_threads');
const path = require('node:path');

const addonPath = path.join(__dirname, '..', '..', 'index.js');
const q = require(addonPath);
const { TESKSession } = q;

test('exports carry exactly the documented names and values', () => {
  const names = Object.keys(q).filter((k) => k !== '__testHooks').sort();
  assert.deepEqual(names, [
    'Codec', 'DEBUG_BUILD', 'MediaType', 'ProposalsOperationType', 'SessionStatus', 'TESKSession',
    'TESK_PROTOCOL_VERSION', 'VERSION', 'generateDisplayableCode', 'generateKeyFingerprint',
    'generateP256Keypair', 'generatePairwiseFingerprint',
  ]);
  assert.deepEqual(Object.entries(q.MediaType), [['AUDIO', 0], ['VIDEO', 1]]);
  assert.deepEqual(Object.entries(q.Codec), [
    ['UNKNOWN', 0], ['OPUS', 1], ['VP8', 2], ['VP9', 3], ['H264', 4], ['H265', 5], ['AV1', 6]]);
  assert.deepEqual(Object.entries(q.ProposalsOperationType), [['APPEND', 0], ['REVOKE', 1]]);
  assert.deepEqual(Object.entries(q.SessionStatus),
    [['INACTIVE', 0], ['PENDING', 1], ['AWAITING_RESPONSE', 2], ['ACTIVE', 3]]);
  assert.equal(Object.isFrozen(q.Codec), false);
  assert.equal(q.TESK_PROTOCOL_VERSION, 1);
  assert.equal(q.DEBUG_BUILD, false);
  assert.equal(q.VERSION, '0.1.7');
  for (const fn of ['generateP256Keypair', 'generateDisplayableCode', 'generatePairwiseFingerprint',
    'generateKeyFingerprint']) {
    assert.equal(typeof q[fn], 'function', fn);
  }
  assert.equal(typeof TESKSession, 'function');
  assert.equal(TESKSession.name, 'TESKSession');
});

test('prototype members come in order with writable, enumerable, configurable attributes', () => {
  const members = [
    'canPassthrough', 'channelId', 'ciphersuite', 'close', 'decrypt', 'encrypt', 'encryptOpus', 'epoch',
    'getDecryptionStats', 'getEncryptionStats', 'getEpochAuthenticator', 'getPairwiseFingerprint',
    'getSerializedKeyPackage', 'getUserIds', 'getVerificationCode', 'ownLeafIndex', 'pendingProposalRefs',
    'processCommit', 'processProposals', 'processWelcome', 'protocolVersion', 'ready', 'reinit', 'reset',
    'setExternalSender', 'setPassthroughMode', 'status', 'toString', 'userId', 'voicePrivacyCode',
  ];
  const getters = new Set(['channelId', 'ciphersuite', 'epoch', 'ownLeafIndex', 'protocolVersion', 'ready',
    'status', 'userId', 'voicePrivacyCode']);
  const own = Object.getOwnPropertyNames(TESKSession.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(own, members);
  for (const name of members) {
    const d = Object.getOwnPropertyDescriptor(TESKSession.prototype, name);
    assert.equal(d.enumerable, true, name);
    assert.equal(d.configurable, true, name);
    if (getters.has(name)) {
      assert.equal(typeof d.get, 'function', name);
      assert.equal(d.set, undefined, name);
    } else {
      assert.equal(typeof d.value, 'function', name);
      assert.equal(d.writable, true, name);
    }
  }
  // No static members: only what every function carries.
  const builtins = ['length', 'name', 'prototype', 'arguments', 'caller'];
  assert.deepEqual(Object.getOwnPropertyNames(TESKSession).filter((n) => !builtins.includes(n)), []);
});

test('a new session reports its identity and starts inactive', () => {
  const s = new TESKSession(1, '1234', '5678');
  assert.equal(s.protocolVersion, 1);
  assert.equal(s.userId, '1234');
  assert.equal(s.channelId, '5678');
  assert.equal(s.status, q.SessionStatus.INACTIVE);
  assert.equal(s.ready, false);
  assert.equal(s.ciphersuite, 2);
  assert.equal(s.toString(), 'TESKSession { protocolVersion: 1, userId: 1234, channelId: 5678, ready: false, status: INACTIVE }');
  assert.equal(String(s), s.toString());
  assert.deepEqual(s.getUserIds(), []);
  assert.equal(s.epoch, null);
  assert.equal(s.ownLeafIndex, null);
});

test('identifiers are read as decimal strings and written back in shortest form', () => {
  const accepted = [['+42', '42'], ['0042', '42'], ['0', '0'], ['18446744073709551615', '18446744073709551615']];
  for (const [given, read] of accepted) {
    const s = new TESKSession(1, given, given);
    assert.equal(s.userId, read);
    assert.equal(s.channelId, read);
  }
  for (const bad of ['18446744073709551616', '', '+', '-1', '-0', ' 42', '42 ', '4e3', '0x1f', '1.5']) {
    assert.throws(() => new TESKSession(1, bad, '1'), { message: 'Invalid user id', code: 'InvalidArg' }, bad);
    assert.throws(() => new TESKSession(1, '1', bad), { message: 'Invalid channel id', code: 'InvalidArg' }, bad);
  }
});

test('constructor arguments are read and validated in order', () => {
  const pair = q.generateP256Keypair();
  const throwingGetter = { get private() { throw new Error('from the host'); } };
  const cases = [
    [[], { code: 'NumberExpected' }],
    [['1', '1', '1'], { code: 'NumberExpected' }],
    [[65536, '1', '1'], { message: 'Failed to convert u32 to u16', code: 'GenericFailure' }],
    [[1, 1, '1'], { code: 'StringExpected' }],
    [[1, '1', 1], { code: 'StringExpected' }],
    [[1, '1', '1', {}], { message: 'Missing field `private`', code: 'InvalidArg' }],
    [[1, '1', '1', 5], { message: 'Missing field `private`', code: 'InvalidArg' }],
    [[1, '1', '1', 'key'], { message: 'Missing field `private`', code: 'InvalidArg' }],
    [[1, '1', '1', { private: pair.private }], { message: 'Missing field `public`', code: 'InvalidArg' }],
    [[1, '1', '1', { private: 'x', public: pair.public }], { message: /on SigningKeyPair\.private$/, code: 'InvalidArg' }],
    [[1, '1', '1', { private: pair.private, public: [1] }], { message: /on SigningKeyPair\.public$/, code: 'InvalidArg' }],
    [[1, '1', '1', throwingGetter], { message: 'from the host' }],
    // Key pair reading comes before any validation of the other arguments.
    [[0, 'x', 'y', {}], { message: 'Missing field `private`' }],
    [[0, 'x', 'y'], { message: 'Unsupported protocol version', code: 'InvalidArg' }],
    [[1, 'x', 'y'], { message: 'Invalid user id', code: 'InvalidArg' }],
    [[2, '1', '2'], { message: 'Failed to initialize session: UnsupportedProtocolVersion(2)', code: 'GenericFailure' }],
    [[65537 + 65535, '1', '2'], { message: 'Failed to convert u32 to u16' }],
  ];
  cases.forEach(([args, expected], index) => {
    assert.throws(() => new TESKSession(...args), expected, `case ${index}`);
  });
  // Fractions are dropped and values taken modulo 2^32 by the u32 conversion.
  assert.equal(new TESKSession(1.9, '1', '2').protocolVersion, 1);
  assert.equal(new TESKSession(2 ** 32 + 1, '1', '2').protocolVersion, 1);
  assert.throws(() => TESKSession(1, '1', '2'));
});

test('a key pair of null or undefined means none; given pairs are used as they are', () => {
  for (const none of [null, undefined]) assert.equal(new TESKSession(1, '7', '8', none).userId, '7');
  const pair = q.generateP256Keypair();
  assert.equal(pair.private.length, 32);
  assert.equal(pair.public.length, 65);
  assert.equal(pair.public[0], 0x04);
  assert.deepEqual(Object.keys(pair), ['private', 'public']);
  assert.equal(new TESKSession(1, '7', '8', pair).userId, '7');
  // Keys that cannot sign are refused only when something is signed.
  assert.equal(new TESKSession(1, '7', '8', { private: Buffer.alloc(32), public: Buffer.alloc(3) }).userId, '7');
  assert.equal(new TESKSession(1, '7', '8', { private: Buffer.alloc(5), public: Buffer.alloc(0) }).userId, '7');
  assert.notDeepEqual(q.generateP256Keypair().private, pair.private);
});

test('members refuse a `this` that is not a session', () => {
  const message = 'Failed to unwrap exclusive reference of `TeskSession` type from napi value';
  const proto = TESKSession.prototype;
  const foreign = [{}, Object.create(proto), new Date(), 5, 'text'];
  for (const self of foreign) {
    assert.throws(() => proto.toString.call(self), { message, code: 'InvalidArg' });
    assert.throws(() => Object.getOwnPropertyDescriptor(proto, 'userId').get.call(self), { message });
    assert.throws(() => proto.getUserIds.call(self), { message });
  }
});

test('each member reaches the session it is called on, whichever sessions were used, closed or collected before', async () => {
  const message = 'Failed to unwrap exclusive reference of `TeskSession` type from napi value';
  const forceGc = (() => {
    require('node:v8').setFlagsFromString('--expose-gc');
    return require('node:vm').runInNewContext('gc');
  })();
  const proto = TESKSession.prototype;
  const sessions = ['1', '2', '3', '4', '5'].map((id) => ({ id, session: new TESKSession(1, id, '9') }));
  // In turn, in several orders, more sessions than are ever remembered.
  for (const order of [[0, 1, 2, 3, 4], [4, 3, 2, 1, 0], [0, 0, 3, 0, 3, 1, 4, 1]]) {
    for (const i of order) {
      assert.equal(sessions[i].session.userId, sessions[i].id);
      // A foreign `this` right after a session was reached is still refused.
      assert.throws(() => proto.toString.call(Object.create(proto)), { message, code: 'InvalidArg' });
    }
  }
  // Closed after use: refused, while the others go on.
  sessions[1].session.close();
  assert.throws(() => sessions[1].session.userId, { message: 'Failed to use session: SessionClosed' });
  assert.equal(sessions[2].session.userId, '3');
  // Sessions dropped after use and collected (their records deleted) are
  // never taken for new ones, which may reuse their memory.
  for (let round = 0; round < 4; ++round) {
    for (let i = 0; i < 8; ++i) assert.equal(new TESKSession(1, `${round + 1}${i}`, '9').userId, `${round + 1}${i}`);
    forceGc();
    await new Promise(setImmediate);
    const fresh = new TESKSession(1, `7${round}`, '9');
    assert.equal(fresh.userId, `7${round}`);
    assert.equal(sessions[0].session.userId, '1');
  }
});

test('generated keys are valid P-256 keys for node:crypto in the same process', () => {
  const pair = q.generateP256Keypair();
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(pair.private);
  assert.deepEqual(ecdh.getPublicKey(), pair.public);
  // node:crypto keeps working next to the add-on's own libcrypto.
  const key = crypto.randomBytes(16);
  const iv = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-128-gcm', key, iv);
  const sealed = Buffer.concat([cipher.update('frame'), cipher.final()]);
  const decipher = crypto.createDecipheriv('aes-128-gcm', key, iv);
  decipher.setAuthTag(cipher.getAuthTag());
  assert.equal(Buffer.concat([decipher.update(sealed), decipher.final()]).toString(), 'frame');
  assert.equal(new TESKSession(1, '1', '2', q.generateP256Keypair()).ready, false);
});

test('result buffers go out without a copy, and copied where external buffers are refused', (t) => {
  const hooks = q.__testHooks;
  if (!hooks) return t.skip('test hooks are not exported (QUORLIN_TEST_HOOKS unset)');
  const before = hooks.resultBufferCounts();
  const external = q.generateP256Keypair();
  const middle = hooks.resultBufferCounts();
  assert.equal(middle.external - before.external, 2);
  assert.equal(middle.copied, before.copied);
  hooks.forceBufferCopy(true);
  try {
    const copied = q.generateP256Keypair();
    const after = hooks.resultBufferCounts();
    assert.equal(after.copied - middle.copied, 2);
    assert.equal(after.external, middle.external);
    assert.equal(copied.private.length, 32);
    assert.equal(copied.public.length, 65);
    const ecdh = crypto.createECDH('prime256v1');
    ecdh.setPrivateKey(copied.private);
    assert.deepEqual(ecdh.getPublicKey(), copied.public);
  } finally {
    hooks.forceBufferCopy(false);
  }
  assert.equal(external.public.length, 65);
});

test('the add-on loads in several worker threads at once', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const q = require(workerData.addonPath);
    const sessions = [];
    for (let i = 0; i < 20; i++) sessions.push(new q.TESKSession(1, String(workerData.id * 100 + i), '9'));
    parentPort.postMessage(sessions.map((s) => s.userId).join(','));
  `;
  const runs = [];
  for (let id = 1; id <= 4; id++) {
    runs.push(new Promise((resolve, reject) => {
      const w = new Worker(source, { eval: true, workerData: { addonPath, id } });
      w.once('message', resolve);
      w.once('error', reject);
    }));
  }
  const results = await Promise.all(runs);
  results.forEach((ids, index) => {
    const id = index + 1;
    assert.equal(ids, Array.from({ length: 20 }, (_, i) => String(id * 100 + i)).join(','));
  });
});

test('the add-on exports no OpenSSL symbol (its libcrypto is private)', (t) => {
  const { spawnSync } = require('node:child_process');
  const binary = path.join(__dirname, '..', '..', 'build', 'Release', 'quorlin.node');
  const nm = spawnSync('nm', ['-D', '--defined-only', binary], { encoding: 'utf8' });
  if (nm.status !== 0) return t.skip('nm is not available');
  const exported = nm.stdout.split('\n').map((l) => l.trim().split(/\s+/).pop()).filter(Boolean);
  assert.ok(exported.includes('napi_register_module_v1'));
  assert.deepEqual(exported.filter((s) => /^(EVP_|OPENSSL_|OSSL_|CRYPTO_|BN_|EC_|RAND_|SSL_|ERR_)/.test(s)), []);
});
