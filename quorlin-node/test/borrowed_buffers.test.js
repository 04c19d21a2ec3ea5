// Buffers read in place while host code runs: every argument position at
// which the add-on can call back into JavaScript after a buffer argument was
// given (an element getter of the recognized user ids, a getter or Proxy trap
// of the signing key pair) detaches, transfers or shrinks that buffer. The
// add-on must then see the buffer as it is after the host code ran (empty),
// or have copied it before: a documented error or the correct result, never
// the memory the buffer had. Number and string positions never call back
// (valueOf, toString and Symbol.toPrimitive are not consulted).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const q = require(path.join(__dirname, '..', '..', 'index.js'));
const { SignallingServer } = require('./support/signalling_server');

const { TESKSession, ProposalsOperationType: Op, SessionStatus } = q;
const CHANNEL = '77';

const forceGc = (() => {
  v8.setFlagsFromString('--expose-gc');
  return vm.runInNewContext('gc');
})();

// Ways for host code to take a buffer's memory away. `make` copies bytes
// into a view the add-on accepts; `take` runs inside a trap.
const kept = [];
const TAKERS = [
  {
    name: 'transferred away, the new owner keeps the memory and rewrites it',
    make: (bytes) => new Uint8Array(Buffer.from(bytes)),  // a Buffer of its own, never pooled
    take: (view) => {
      const moved = structuredClone(view.buffer, { transfer: [view.buffer] });
      new Uint8Array(moved).fill(0xee);
      kept.push(moved);
    },
  },
  {
    name: 'transferred away and collected',
    make: (bytes) => Uint8Array.from(bytes),
    take: (view) => {
      structuredClone(view.buffer, { transfer: [view.buffer] });
      forceGc();
    },
  },
  {
    name: 'resizable ArrayBuffer shrunk to nothing',
    make: (bytes) => {
      const view = new Uint8Array(new ArrayBuffer(bytes.length, { maxByteLength: bytes.length }));
      view.set(bytes);
      return view;
    },
    take: (view) => view.buffer.resize(0),
  },
];

// A pending session with the server's Add proposal for a joiner: committing
// the batch would take the group to epoch 1.
function pendingWithBatch() {
  const server = new SignallingServer({ channelId: CHANNEL });
  const creator = new TESKSession(1, '1', CHANNEL);
  const joiner = new TESKSession(1, '2', CHANNEL);
  creator.setExternalSender(server.externalSender());
  server.seedCreator(creator.userId);
  const batch = SignallingServer.appendBatch([server.addProposal(joiner.getSerializedKeyPackage(), joiner.userId)]);
  return { server, creator, joiner, batch };
}

// Recognized user id lists whose reading runs `trap` before it yields '2'.
const TRAPPED_LISTS = [
  ['an element getter', (trap) => Object.defineProperty([], 0, { get: () => (trap(), '2'), enumerable: true })],
  ['a prototype getter reached through a hole', (trap) => {
    const ids = ['2', , '2'];  // eslint-disable-line no-sparse-arrays
    Object.setPrototypeOf(ids, Object.create(Array.prototype, { 1: { get: () => (trap(), '2') } }));
    return ids;
  }],
];

// The failure of an empty proposals buffer, which is what a detached or
// shrunk buffer holds.
function emptyProposalsFailure() {
  try {
    pendingWithBatch().creator.processProposals(Op.APPEND, Buffer.alloc(0), ['2']);
  } catch (e) {
    return { message: e.message, code: e.code };
  }
  throw new Error('an empty proposals buffer was accepted');
}

test('processProposals looks the proposals up after reading the recognized user ids', () => {
  const empty = emptyProposalsFailure();
  assert.match(empty.message, /^Failed to process proposals: /);
  for (const taker of TAKERS) {
    for (const [how, list] of TRAPPED_LISTS) {
      const what = `${taker.name}, by ${how}`;
      const { creator, batch } = pendingWithBatch();
      const proposals = taker.make(batch);
      let ran = 0;
      const ids = list(() => { ran += 1; taker.take(proposals); });
      assert.throws(() => creator.processProposals(Op.APPEND, proposals, ids), empty, what);
      assert.equal(ran, 1, what);
      assert.equal(proposals.length, 0, what);
      // Nothing was committed or stored: the intact batch still commits.
      assert.equal(creator.status, SessionStatus.PENDING, what);
      assert.equal(creator.epoch, 0n, what);
      const { commit, welcome } = creator.processProposals(Op.APPEND, batch, ['2']);
      assert.ok(commit && welcome, what);
    }
  }
});

// Key pair objects whose `public` read takes the `private` buffer away.
const TRAPPED_KEY_PAIRS = [
  ['a getter', (pair, take) => ({ private: pair.private, get public() { take(); return pair.publicKey; } })],
  ['a Proxy trap', (pair, take) => new Proxy({}, {
    get: (_, key) => {
      if (key === 'private') return pair.private;
      if (key === 'public') { take(); return pair.publicKey; }
      return undefined;
    },
  })],
];

test('the constructor and reinit copy the private key before reading the public one', () => {
  for (const taker of TAKERS) {
    for (const [how, trapped] of TRAPPED_KEY_PAIRS) {
      for (const via of ['constructor', 'reinit']) {
        const what = `${via}, ${taker.name}, by ${how}`;
        const generated = q.generateP256Keypair();
        const pair = { private: taker.make(generated.private), publicKey: generated.public };
        let ran = 0;
        const keyPair = trapped(pair, () => { ran += 1; taker.take(pair.private); });
        let joiner;
        if (via === 'constructor') {
          joiner = new TESKSession(1, '2', CHANNEL, keyPair);
        } else {
          joiner = new TESKSession(1, '9', CHANNEL);
          joiner.reinit(1, '2', CHANNEL, keyPair);
        }
        assert.equal(ran, 1, what);
        assert.equal(pair.private.length, 0, what);
        // The key package is signed with the private key that was given:
        // the creator verifies it, commits it, and the joiner joins.
        const server = new SignallingServer({ channelId: CHANNEL });
        const creator = new TESKSession(1, '1', CHANNEL);
        creator.setExternalSender(server.externalSender());
        server.seedCreator(creator.userId);
        const keyPackage = joiner.getSerializedKeyPackage();
        assert.ok(keyPackage.includes(generated.public), what);
        const batch = SignallingServer.appendBatch([server.addProposal(keyPackage, joiner.userId)]);
        const { commit, welcome } = creator.processProposals(Op.APPEND, batch, ['2']);
        creator.processCommit(commit);
        joiner.setExternalSender(server.externalSender());
        joiner.processWelcome(welcome);
        assert.equal(joiner.status, SessionStatus.ACTIVE, what);
        assert.equal(joiner.voicePrivacyCode, creator.voicePrivacyCode, what);
      }
    }
  }
});

// Objects that would take a buffer away if the add-on converted them.
const CONVERTIBLES = [
  ['valueOf', (take, value) => ({ valueOf: () => (take(), value) })],
  ['toString', (take, value) => ({ toString: () => (take(), String(value)) })],
  ['Symbol.toPrimitive', (take, value) => ({ [Symbol.toPrimitive]: () => (take(), value) })],
  ['a boxed primitive', (take, value) => Object.assign(typeof value === 'number' ? new Number(value) : new String(value),
    { valueOf: () => (take(), value), toString: () => (take(), String(value)) })],
];

test('number and string arguments after a buffer are never converted', () => {
  const key = Buffer.concat([Buffer.from([4]), Buffer.alloc(64, 0x33)]);
  // [call, position of the convertible value, its plain value, expected code]
  const calls = [
    ['generateDisplayableCode length', (b, x) => q.generateDisplayableCode(b, x, 5), 45, 'NumberExpected'],
    ['generateDisplayableCode group size', (b, x) => q.generateDisplayableCode(b, 45, x), 5, 'NumberExpected'],
    ['generateKeyFingerprint user id', (b, x) => q.generateKeyFingerprint(0, b, x), '42', 'StringExpected'],
    ['generatePairwiseFingerprint local user id', (b, x) => q.generatePairwiseFingerprint(0, b, x, key, '2'), '1',
      'StringExpected'],
    ['generatePairwiseFingerprint remote key', (b, x) => q.generatePairwiseFingerprint(0, b, '1', x, '2'), key,
      'InvalidArg'],
    ['generatePairwiseFingerprint remote user id', (b, x) => q.generatePairwiseFingerprint(0, b, '1', key, x), '2',
      'StringExpected'],
  ];
  for (const taker of TAKERS) {
    for (const [how, convertible] of CONVERTIBLES) {
      for (const [name, call, value, code] of calls) {
        const what = `${name}, ${how}, ${taker.name}`;
        const buffer = taker.make(Buffer.alloc(64, 7));
        let ran = 0;
        assert.throws(() => call(buffer, convertible(() => { ran += 1; taker.take(buffer); }, value)), { code }, what);
        assert.equal(ran, 0, what);
        assert.equal(buffer.length, 64, what);
      }
    }
  }
});
