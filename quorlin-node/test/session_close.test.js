// The end of a session's life and the things it cannot do: close() (and
// [Symbol.dispose]) releases the session at once, after which every member
// fails with one documented error, closing again does nothing, a close run
// by host code in the middle of a member's call takes effect once that call
// is done, and a verification started before the close still settles; a session can be
// neither cloned nor sent to another thread, and a refused clone leaves it
// working.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const q = require('../..');
const { SignallingServer } = require('./support/signalling_server');

const { TESKSession, ProposalsOperationType: Op, MediaType, Codec } = q;
const CLOSED = { message: 'Failed to use session: SessionClosed', code: 'GenericFailure' };
const NOT_CLONEABLE = {
  name: 'DataCloneError',
  message: 'TESKSession objects cannot be cloned or transferred: a session stays on the thread that created it',
};

// Alice and Bob in one call, both at epoch 1.
function call(channelId = '77') {
  const server = new SignallingServer({ channelId });
  const [alice, bob] = ['1', '2'].map((id) => new TESKSession(1, id, channelId));
  alice.setExternalSender(server.externalSender());
  bob.setExternalSender(server.externalSender());
  server.seedCreator(alice.userId);
  const add = server.addProposal(bob.getSerializedKeyPackage(), bob.userId);
  const { commit, welcome } = alice.processProposals(Op.APPEND, SignallingServer.appendBatch([add]), [bob.userId]);
  assert.ok(server.acceptCommit(commit, welcome));
  alice.processCommit(commit);
  bob.processWelcome(welcome);
  return { server, alice, bob };
}

// Every member with arguments it accepts on an open session.
const frame = Buffer.from([0x78, 1, 2, 3]);
const MEMBERS = {
  canPassthrough: (s) => s.canPassthrough('2'),
  channelId: (s) => s.channelId,
  ciphersuite: (s) => s.ciphersuite,
  decrypt: (s) => s.decrypt('2', MediaType.AUDIO, frame),
  encrypt: (s) => s.encrypt(MediaType.AUDIO, Codec.OPUS, frame),
  encryptOpus: (s) => s.encryptOpus(frame),
  epoch: (s) => s.epoch,
  getDecryptionStats: (s) => s.getDecryptionStats('2'),
  getEncryptionStats: (s) => s.getEncryptionStats(),
  getEpochAuthenticator: (s) => s.getEpochAuthenticator(),
  getPairwiseFingerprint: (s) => s.getPairwiseFingerprint(0, '2'),
  getSerializedKeyPackage: (s) => s.getSerializedKeyPackage(),
  getUserIds: (s) => s.getUserIds(),
  getVerificationCode: (s) => s.getVerificationCode('2'),
  ownLeafIndex: (s) => s.ownLeafIndex,
  pendingProposalRefs: (s) => s.pendingProposalRefs(),
  processCommit: (s) => s.processCommit(Buffer.alloc(0)),
  processProposals: (s) => s.processProposals(Op.REVOKE, Buffer.from([0])),
  processWelcome: (s) => s.processWelcome(Buffer.alloc(0)),
  protocolVersion: (s) => s.protocolVersion,
  ready: (s) => s.ready,
  reinit: (s) => s.reinit(1, '1', '77'),
  reset: (s) => s.reset(),
  setExternalSender: (s) => s.setExternalSender(Buffer.alloc(0)),
  setPassthroughMode: (s) => s.setPassthroughMode(true),
  status: (s) => s.status,
  toString: (s) => s.toString(),
  userId: (s) => s.userId,
  voicePrivacyCode: (s) => s.voicePrivacyCode,
};

test('after close() and [Symbol.dispose], every member fails with SessionClosed; closing again does nothing', () => {
  // The table covers every member of the prototype.
  const members = Object.getOwnPropertyNames(TESKSession.prototype).filter((n) => n !== 'constructor' && n !== 'close');
  assert.deepEqual(Object.keys(MEMBERS).sort(), members.sort());
  assert.equal(TESKSession.prototype[Symbol.dispose], TESKSession.prototype.close);

  for (const end of [(s) => s.close(), (s) => s[Symbol.dispose]()]) {
    const { alice, bob } = call();
    const sealed = bob.encryptOpus(frame);
    assert.deepEqual(alice.decrypt('2', MediaType.AUDIO, sealed), frame);
    assert.equal(end(alice), undefined);
    for (const [name, use] of Object.entries(MEMBERS)) assert.throws(() => use(alice), CLOSED, name);
    // Its frames no longer open anywhere, and the other member goes on.
    assert.throws(() => alice.decrypt('2', MediaType.AUDIO, sealed), CLOSED);
    assert.equal(alice.close(), undefined);
    assert.equal(alice[Symbol.dispose](), undefined);
    assert.throws(() => alice.status, CLOSED);
    assert.ok(bob.encryptOpus(frame).length > frame.length);
    assert.equal(bob.status, q.SessionStatus.ACTIVE);
  }
  // close() still refuses what is not a session, as every member does.
  for (const other of [{}, Object.create(TESKSession.prototype), null]) {
    assert.throws(() => TESKSession.prototype.close.call(other),
      { message: 'Failed to unwrap exclusive reference of `TeskSession` type from napi value', code: 'InvalidArg' });
  }
});

test('close() called by host code that a member runs while reading its arguments ends the session after it', () => {
  // Each member reads an argument through a getter that closes the session
  // the member is working on; the member finishes on the session as it was.
  const cases = [
    {
      name: 'processProposals, recognized user ids',
      run: (s, close) => {
        const { server, carol } = s;
        const ids = [];
        Object.defineProperty(ids, 0, { enumerable: true, get: () => (close(), carol.userId) });
        const add = server.addProposal(carol.getSerializedKeyPackage(), carol.userId);
        return s.alice.processProposals(Op.APPEND, SignallingServer.appendBatch([add]), ids);
      },
      check: (result) => assert.ok(result.commit && result.welcome),
    },
    {
      name: 'reinit, signing key pair',
      run: (s, close) => s.alice.reinit(1, '9', '80', { get private() { close(); return Buffer.alloc(32, 1); },
        public: q.generateP256Keypair().public }),
      check: (result) => assert.equal(result, undefined),
    },
    {
      name: 'the constructor of another session, signing key pair',
      run: (s, close) => new TESKSession(1, '9', '80', { get private() { close(); return Buffer.alloc(32, 1); },
        public: q.generateP256Keypair().public }).userId,
      check: (result) => assert.equal(result, '9'),
    },
  ];
  for (const { name, run, check } of cases) {
    const { server, alice, bob } = call('80');
    const carol = new TESKSession(1, '3', '80');
    carol.setExternalSender(server.externalSender());
    check(run({ server, alice, carol }, () => alice.close()));
    assert.throws(() => alice.status, CLOSED, name);
    assert.throws(() => alice.encryptOpus(frame), CLOSED, name);
    assert.equal(bob.status, q.SessionStatus.ACTIVE, name);
  }
});

test('a verification started before close() still settles with the right code', async () => {
  const { alice, bob } = call('78');
  const expected = await bob.getVerificationCode('1');
  const pending = [alice.getVerificationCode('2'), alice.getPairwiseFingerprint(0, '2')];
  alice.close();
  const [code, fingerprint] = await Promise.all(pending);
  assert.equal(code, expected);
  assert.deepEqual(fingerprint, await bob.getPairwiseFingerprint(0, '1'));
});

test('a session cannot be cloned or sent to another thread, and stays usable after the attempt', async () => {
  const { alice, bob } = call('79');
  const { port1, port2 } = new MessageChannel();
  const worker = new Worker('require("node:worker_threads").parentPort.once("message", () => {})', { eval: true });
  try {
    const attempts = {
      structuredClone: () => structuredClone(alice),
      'structuredClone inside an object': () => structuredClone({ call: [alice] }),
      'MessagePort.postMessage': () => port1.postMessage(alice),
      'Worker.postMessage': () => worker.postMessage({ session: alice }),
      'object spread': () => ({ ...alice }),
    };
    for (const [name, attempt] of Object.entries(attempts)) assert.throws(attempt, NOT_CLONEABLE, name);
    assert.deepEqual(bob.decrypt('1', MediaType.AUDIO, alice.encryptOpus(frame)), frame);
    // The guard is the only own property, read-only and not writable over.
    assert.deepEqual(Object.keys(alice), ['notCloneable']);
    assert.throws(() => { 'use strict'; alice.notCloneable = 1; }, TypeError);
    // A closed session is refused the same way.
    alice.close();
    assert.throws(() => structuredClone(alice), NOT_CLONEABLE);
  } finally {
    port1.close();
    port2.close();
    await worker.terminate();
  }
});
