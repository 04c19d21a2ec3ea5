// The media members on sessions without a group: argument order and
// conversion (enumerations, user ids validated after every argument is
// read, buffers, booleans, optional values), NotReady, NoDecryptorForUser,
// passthrough without decryptors, and the statistics objects.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const q = require(path.join(__dirname, '..', '..', 'index.js'));
const { TESKSession, MediaType, Codec } = q;

const session = () => new TESKSession(1, '1234', '5678');
const frame = Buffer.from([0x01, 0x02, 0x03, 0x04]);
const silence = Buffer.from([0xf8, 0xff, 0xfe]);

// assert.throws with the message (exact string, or RegExp) and code.
function throwsWith(fn, message, code) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error);
    if (message instanceof RegExp) assert.match(e.message, message);
    else assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

const enumMismatch = (name, value) => `value \`${value}\` does not match any variant of enum \`${name}\``;
const enumConversion = (name, code) => new RegExp(`^Failed to convert napi value into enum \`${name}\`\\. ${code}, .+`);

test('encrypt and encryptOpus before the session is ready fail with NotReady', () => {
  const s = session();
  assert.equal(s.ready, false);
  for (const [type, codec, data] of [
    [MediaType.AUDIO, Codec.OPUS, frame],
    [MediaType.VIDEO, Codec.H264, frame],
    [MediaType.VIDEO, Codec.AV1, frame],
    [MediaType.AUDIO, Codec.OPUS, silence],  // not even the silence frame passes
    [MediaType.AUDIO, Codec.OPUS, Buffer.alloc(0)],
  ]) {
    throwsWith(() => s.encrypt(type, codec, data), 'Failed to encrypt: NotReady', 'GenericFailure');
  }
  throwsWith(() => s.encryptOpus(frame), 'Failed to encrypt: NotReady', 'GenericFailure');
  throwsWith(() => s.encryptOpus(silence), 'Failed to encrypt: NotReady', 'GenericFailure');
  // NotReady counts nothing.
  const zero = { successes: 0, failures: 0, duration: 0, attempts: 0, maxAttempts: 0 };
  assert.deepEqual(s.getEncryptionStats(MediaType.AUDIO), zero);
  assert.deepEqual(s.getEncryptionStats(MediaType.VIDEO), zero);
});

test('encrypt reads mediaType, then codec, then the frame', () => {
  const s = session();
  const cases = [
    [[2, Codec.OPUS, frame], enumMismatch('MediaType', 2), 'InvalidArg'],
    [[-1, Codec.OPUS, frame], enumMismatch('MediaType', -1), 'InvalidArg'],
    [['0', Codec.OPUS, frame], enumConversion('MediaType', 'NumberExpected'), 'NumberExpected'],
    [[undefined, Codec.OPUS, frame], enumConversion('MediaType', 'NumberExpected'), 'NumberExpected'],
    [[MediaType.AUDIO, 7, frame], enumMismatch('Codec', 7), 'InvalidArg'],
    [[MediaType.AUDIO, -1, frame], enumMismatch('Codec', -1), 'InvalidArg'],
    [[MediaType.AUDIO, null, frame], enumConversion('Codec', 'NumberExpected'), 'NumberExpected'],
    // The media type is reported first, then the codec, then the frame.
    [[5, 9, 'frame'], enumMismatch('MediaType', 5), 'InvalidArg'],
    [[MediaType.VIDEO, 9, 'frame'], enumMismatch('Codec', 9), 'InvalidArg'],
    [[MediaType.VIDEO, Codec.H264, 'frame'], /./, 'InvalidArg'],
    [[MediaType.VIDEO, Codec.H264], /./, 'InvalidArg'],
  ];
  for (const [args, message, code] of cases) throwsWith(() => s.encrypt(...args), message, code);
  // Numbers are read as signed 32-bit integers: fractions are dropped.
  throwsWith(() => s.encrypt(1.9, Codec.OPUS, frame), 'Failed to encrypt: NotReady', 'GenericFailure');
  throwsWith(() => s.encryptOpus([1, 2, 3]), /./, 'InvalidArg');
});

test('decrypt reads userId, mediaType and frame before validating the user id', () => {
  const s = session();
  const cases = [
    // In their order, though the frame is checked first.
    [[42, 7, 'frame'], 'Expected a string, received number', 'StringExpected'],
    [['42', 7, 'frame'], enumMismatch('MediaType', 7), 'InvalidArg'],
    [['not a user', 7, frame], enumMismatch('MediaType', 7), 'InvalidArg'],
    [['not a user', 'x', frame], enumConversion('MediaType', 'NumberExpected'), 'NumberExpected'],
    [['not a user', MediaType.AUDIO, 'frame'], /./, 'InvalidArg'],
    [['not a user', MediaType.AUDIO, frame], 'Invalid user id', 'InvalidArg'],
    [['-1', MediaType.AUDIO, frame], 'Invalid user id', 'InvalidArg'],
    [['18446744073709551616', MediaType.AUDIO, frame], 'Invalid user id', 'InvalidArg'],
    [['', MediaType.AUDIO, frame], 'Invalid user id', 'InvalidArg'],
    // Only ASCII digits: not other scripts' digits, nor characters whose low
    // byte is a digit.
    [['4\u0662', MediaType.AUDIO, frame], 'Invalid user id', 'InvalidArg'],
    [['\u0131', MediaType.AUDIO, frame], 'Invalid user id', 'InvalidArg'],
    [['4\ud800', MediaType.AUDIO, frame], 'Invalid user id', 'InvalidArg'],
    // Long ids are read whole.
    [[`${'0'.repeat(40)}4x`, MediaType.AUDIO, frame], 'Invalid user id', 'InvalidArg'],
    [[`${'0'.repeat(40)}42`, MediaType.AUDIO, frame], 'Failed to decrypt: NoDecryptorForUser', 'GenericFailure'],
    [[42, MediaType.AUDIO, frame], 'Expected a string, received number', 'StringExpected'],
    [['42', MediaType.AUDIO, frame], 'Failed to decrypt: NoDecryptorForUser', 'GenericFailure'],
    [['+0042', MediaType.VIDEO, silence], 'Failed to decrypt: NoDecryptorForUser', 'GenericFailure'],
    // Our own user id has no decryptor either.
    [['1234', MediaType.AUDIO, frame], 'Failed to decrypt: NoDecryptorForUser', 'GenericFailure'],
  ];
  for (const [args, message, code] of cases) throwsWith(() => s.decrypt(...args), message, code);
});

test('canPassthrough and setPassthroughMode without decryptors', () => {
  const s = session();
  assert.equal(s.canPassthrough('42'), false);
  assert.equal(s.canPassthrough('1234'), false);
  throwsWith(() => s.canPassthrough('4 2'), 'Invalid user id', 'InvalidArg');
  throwsWith(() => s.canPassthrough(42), /./, 'StringExpected');

  assert.equal(s.setPassthroughMode(true), undefined);
  assert.equal(s.setPassthroughMode(false), undefined);
  assert.equal(s.setPassthroughMode(false, null), undefined);
  assert.equal(s.setPassthroughMode(false, 0), undefined);
  assert.equal(s.setPassthroughMode(true, 2 ** 32 + 5), undefined);
  assert.equal(s.canPassthrough('42'), false);  // still no decryptor for that user
  throwsWith(() => s.setPassthroughMode(1), /./, 'BooleanExpected');
  throwsWith(() => s.setPassthroughMode(undefined), /./, 'BooleanExpected');
  throwsWith(() => s.setPassthroughMode(false, '10'), /./, 'NumberExpected');
});

test('statistics objects: five keys in order, optional media type, missing decryptors', () => {
  const s = session();
  const encryption = s.getEncryptionStats();
  assert.deepEqual(Object.keys(encryption), ['successes', 'failures', 'duration', 'attempts', 'maxAttempts']);
  assert.deepEqual(Object.values(encryption), [0, 0, 0, 0, 0]);
  assert.deepEqual(s.getEncryptionStats(MediaType.AUDIO), encryption);
  assert.deepEqual(s.getEncryptionStats(null), encryption);
  assert.deepEqual(s.getEncryptionStats(MediaType.VIDEO), encryption);
  assert.notEqual(s.getEncryptionStats(), s.getEncryptionStats());  // a fresh object every call
  throwsWith(() => s.getEncryptionStats(2), enumMismatch('MediaType', 2), 'InvalidArg');
  throwsWith(() => s.getEncryptionStats('AUDIO'), enumConversion('MediaType', 'NumberExpected'), 'NumberExpected');

  throwsWith(() => s.getDecryptionStats('42'), 'Failed to get decryption stats: NoDecryptorForUser', 'GenericFailure');
  throwsWith(() => s.getDecryptionStats('42', MediaType.VIDEO),
    'Failed to get decryption stats: NoDecryptorForUser', 'GenericFailure');
  throwsWith(() => s.getDecryptionStats('x', 3), enumMismatch('MediaType', 3), 'InvalidArg');
  throwsWith(() => s.getDecryptionStats('x'), 'Invalid user id', 'InvalidArg');
  throwsWith(() => s.getDecryptionStats(null), /./, 'StringExpected');
});

test('media members refuse a foreign this', () => {
  const unwrap = 'Failed to unwrap exclusive reference of `TeskSession` type from napi value';
  const proto = TESKSession.prototype;
  const calls = [
    () => proto.encrypt.call({}, MediaType.AUDIO, Codec.OPUS, frame),
    () => proto.encryptOpus.call({}, frame),
    () => proto.decrypt.call({}, '42', MediaType.AUDIO, frame),
    () => proto.canPassthrough.call({}, '42'),
    () => proto.setPassthroughMode.call({}, true),
    () => proto.getEncryptionStats.call({}),
    () => proto.getDecryptionStats.call({}, '42'),
  ];
  // `this` is resolved before any argument is read.
  for (const call of calls) throwsWith(call, unwrap, 'InvalidArg');
  throwsWith(() => proto.encrypt.call({}, 9, 9, 'x'), unwrap, 'InvalidArg');
});
