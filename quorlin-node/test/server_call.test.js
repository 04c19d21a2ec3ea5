// The server side of a call (ServerCall) driving real TESKSession members:
// the call formed, grown and shrunk, several members committing the same
// batch (the first wins, the rest are refused), a rejoin after a lost
// welcome, and the state saved and restored between epochs. After every
// epoch each member agrees with the others and with the server.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const q = require('../..');
const { Reader } = require('./support/tls');
const { TsMlsMember } = require('./support/ts_mls_member');

const { TESKSession, ServerCall, ProposalsOperationType: Op, SessionStatus: S } = q;
const CHANNEL = '4242';
const SERVER = '9';

class Harness {
  constructor() {
    this.keyPair = q.generateP256Keypair();
    this.call = new ServerCall(CHANNEL, SERVER, this.keyPair);
    this.sessions = new Map();
    this.others = new Set();  // members that are not TESKSessions
  }

  session(userId) {
    if (!this.sessions.has(userId)) {
      const s = new TESKSession(1, userId, CHANNEL);
      s.setExternalSender(this.call.externalSender());
      this.sessions.set(userId, s);
    }
    return this.sessions.get(userId);
  }

  propose(adds = [], remove = []) {
    return this.call.propose({ add: adds.map((u) => ({ userId: u, keyPackage: this.session(u).getSerializedKeyPackage() })), remove });
  }

  // Every member of the call receives the batch and commits it, in the
  // order given (a removed member cannot commit its own removal); the
  // commits reach the server in that order. Returns the winner's result.
  race(batch, order, recognized = []) {
    const commits = [];
    for (const u of order) {
      try {
        commits.push({ from: u, ...this.session(u).processProposals(Op.APPEND, batch, recognized) });
      } catch (e) {
        assert.match(e.message, /RemovesCommitter/);
      }
    }
    let winner;
    const refused = [];
    for (const c of commits) {
      const outcome = this.call.processCommit(c.from, c.commit, c.welcome);
      if (outcome.accepted) {
        assert.equal(winner, undefined, 'one commit wins');
        winner = { ...c, outcome };
      } else {
        refused.push(outcome.reason);
      }
    }
    assert.ok(winner, 'a commit won');
    for (const u of winner.outcome.commitTo) this.session(u).processCommit(winner.commit);
    for (const u of winner.outcome.welcomeTo) this.session(u).processWelcome(winner.welcome);
    return { ...winner, refused };
  }

  assertInStep() {
    const roster = this.call.roster();
    const ids = roster.map((r) => r.userId);
    const [first] = ids.filter((u) => !this.others.has(u)).map((u) => this.session(u));
    for (const { userId, leaf } of roster.filter((r) => !this.others.has(r.userId))) {
      const s = this.session(userId);
      assert.equal(s.status, S.ACTIVE, userId);
      assert.equal(BigInt(s.epoch), this.call.epoch, userId);
      assert.equal(s.ownLeafIndex, leaf, userId);
      assert.deepEqual([...s.getUserIds()].sort(), [...ids].sort(), userId);
      assert.deepEqual(s.getEpochAuthenticator(), first.getEpochAuthenticator(), userId);
    }
  }
}

function found(h, creator, others) {
  h.call.setCreator(creator, h.session(creator).getSerializedKeyPackage());
  const { batch } = h.propose(others);
  const won = h.race(batch, [creator], others);
  assert.deepEqual(won.outcome.commitTo, [creator]);
  assert.deepEqual(won.outcome.welcomeTo, others);
  assert.equal(won.outcome.epoch, 1n);
  h.assertInStep();
}

test('a call formed, grown and shrunk, with members racing to commit each batch', () => {
  const h = new Harness();
  assert.equal(h.call.epoch, 0n);
  assert.equal(h.call.channelId, CHANNEL);
  found(h, '1', ['2', '3']);

  // Everyone commits the Add of 4 and 5; 3's commit arrives first.
  let { batch } = h.propose(['4', '5']);
  let won = h.race(batch, ['3', '1', '2'], ['4', '5']);
  assert.equal(won.from, '3');
  assert.deepEqual(won.refused, ['WrongEpoch(1)', 'WrongEpoch(1)']);
  assert.deepEqual(won.outcome.commitTo, ['1', '2', '3']);
  assert.deepEqual(won.outcome.uncommitted, []);
  h.assertInStep();

  // 2 is removed; 5 wins this time.
  ({ batch } = h.propose([], ['2']));
  won = h.race(batch, ['5', '4', '2', '1', '3']);
  assert.equal(won.from, '5');
  assert.deepEqual(won.outcome.commitTo, ['1', '3', '4', '5']);
  assert.deepEqual(h.call.roster().map((r) => r.userId), ['1', '3', '4', '5']);
  h.assertInStep();
  assert.equal(h.call.epoch, 3n);
});

test('a joiner whose welcome was lost rejoins through a fresh Add after the Remove of its leaf', () => {
  const h = new Harness();
  found(h, '1', ['2']);
  const { batch } = h.propose(['3']);
  const made = h.session('1').processProposals(Op.APPEND, batch, ['3']);
  h.session('2').processProposals(Op.APPEND, batch, ['3']);
  const outcome = h.call.processCommit('1', made.commit, made.welcome);
  assert.equal(outcome.accepted, true);
  for (const u of outcome.commitTo) h.session(u).processCommit(made.commit);
  // The welcome never reached 3, which starts over with a new session.
  h.sessions.delete('3');
  const rejoin = h.call.rejoin('3', h.session('3').getSerializedKeyPackage());
  assert.deepEqual(h.call.pendingProposals().map((p) => [p.kind, p.userId]), [['remove', '3'], ['add', '3']]);
  assert.deepEqual(h.call.pendingProposals().map((p) => p.ref), rejoin.refs);
  const won = h.race(rejoin.batch, ['2', '1'], ['3']);
  assert.deepEqual(won.outcome.welcomeTo, ['3']);
  h.assertInStep();
});

test('the saved state restores between epochs with its outstanding proposals', () => {
  const h = new Harness();
  found(h, '1', ['2']);
  const { batch, refs } = h.propose(['3']);
  const state = h.call.save();
  assert.ok(Buffer.isBuffer(state));
  assert.equal(state.indexOf(h.keyPair.private), -1, 'no private key in the state');
  h.call = ServerCall.restore(state, h.keyPair);
  assert.ok(h.call instanceof ServerCall);
  assert.equal(h.call.epoch, 1n);
  assert.deepEqual(h.call.pendingProposals().map((p) => p.ref), refs);
  assert.deepEqual(h.call.save(), state);
  h.race(batch, ['2', '1'], ['3']);
  h.assertInStep();
  h.call = ServerCall.restore(h.call.save(), h.keyPair);
  const { batch: next } = h.propose([], ['1']);
  h.race(next, ['3', '2', '1']);
  h.assertInStep();

  assert.throws(() => ServerCall.restore(state, q.generateP256Keypair()),
    { message: 'Failed to restore server call: ExternalSenderMismatch' });
  assert.throws(() => ServerCall.restore(state.subarray(0, state.length - 1), h.keyPair),
    { message: /^Failed to restore server call: DeserializeState/ });
});

test('bad arguments throw, refused operations throw with their reason, refused commits are results', () => {
  const h = new Harness();
  assert.throws(() => new ServerCall('x', SERVER, h.keyPair), { message: 'Invalid channel id', code: 'InvalidArg' });
  assert.throws(() => new ServerCall(CHANNEL, SERVER, { private: Buffer.alloc(32, 1), public: h.keyPair.public }),
    { message: 'Failed to create server call: KeyPairMismatch' });
  assert.throws(() => h.call.propose({ remove: ['5'] }), { message: 'Failed to propose: UserNotInCall(5)' });
  assert.throws(() => h.call.revoke([Buffer.alloc(32)]), { message: 'Failed to revoke: UnknownProposalRef' });
  assert.throws(() => ServerCall.prototype.save.call({}), { code: 'InvalidArg' });
  found(h, '1', ['2']);
  assert.throws(() => h.propose(['2']), { message: 'Failed to propose: UserInCall(2)' });
  assert.throws(() => h.call.setCreator('1'), { message: 'Failed to set creator: AlreadyFounded' });
  const { batch } = h.propose(['3']);
  const made = h.session('2').processProposals(Op.APPEND, batch, ['3']);
  assert.deepEqual(h.call.processCommit('1', made.commit, made.welcome), { accepted: false, reason: 'SenderMismatch' });
  assert.deepEqual(h.call.processCommit('2', made.commit), { accepted: false, reason: 'MissingWelcome' });
  assert.deepEqual(h.call.processCommit('2', batch, made.welcome).accepted, false);
  assert.equal(h.call.epoch, 1n);
});

test('a ts-mls member in a call served by ServerCall: its commits, with and without a path, are followed', async () => {
  const h = new Harness();
  const t = await TsMlsMember.create(3);
  h.others.add('3');
  const agree = () => {
    h.assertInStep();
    const ids = h.call.roster().map((r) => r.userId);
    assert.deepEqual(t.userIds(), ids);
    assert.equal(t.epoch, h.call.epoch);
    const s = h.session(ids.find((u) => u !== '3'));
    assert.deepEqual(s.getEpochAuthenticator(), t.epochAuthenticator());
  };
  // One proposal per batch, so that the batch's body is the one message.
  const proposeOne = (change) => {
    const proposed = h.call.propose(change);
    return { ...proposed, message: new Reader(proposed.batch).vec() };
  };

  // Epoch 1: session 1 founds the call with the ts-mls member and session 2.
  h.call.setCreator('1', h.session('1').getSerializedKeyPackage());
  const { batch } = h.call.propose({ add: [{ userId: '3', keyPackage: t.keyPackage() },
    { userId: '2', keyPackage: h.session('2').getSerializedKeyPackage() }] });
  const made = h.session('1').processProposals(Op.APPEND, batch, ['3', '2']);
  let outcome = h.call.processCommit('1', made.commit, made.welcome);
  assert.deepEqual(outcome.welcomeTo, ['3', '2']);
  h.session('1').processCommit(made.commit);
  h.session('2').processWelcome(made.welcome);
  await t.join(made.welcome);
  agree();

  // Epoch 2: the server adds 4; the ts-mls commit (by reference, no path)
  // reaches the server before ours.
  let proposed = proposeOne({ add: [{ userId: '4', keyPackage: h.session('4').getSerializedKeyPackage() }] });
  for (const u of ['1', '2']) h.session(u).processProposals(Op.APPEND, proposed.batch, ['4']);
  await t.receiveProposal(proposed.message);
  const fromT = await t.commit();
  assert.equal(fromT.hasPath, false);
  outcome = h.call.processCommit('3', fromT.commit, fromT.welcome);
  assert.deepEqual(outcome, { accepted: true, epoch: 2n, commitTo: ['1', '3', '2'], welcomeTo: ['4'], uncommitted: [] });
  for (const u of ['1', '2']) h.session(u).processCommit(fromT.commit);
  h.session('4').processWelcome(fromT.welcome);
  agree();

  // Epoch 3: the server removes 2; our commit (with a path) wins.
  proposed = proposeOne({ remove: ['2'] });
  await t.receiveProposal(proposed.message);
  const ours = h.session('4').processProposals(Op.APPEND, proposed.batch);
  h.session('1').processProposals(Op.APPEND, proposed.batch);
  outcome = h.call.processCommit('4', ours.commit);
  assert.deepEqual(outcome.commitTo, ['1', '3', '4']);
  for (const u of ['1', '4']) h.session(u).processCommit(ours.commit);
  await t.processCommit(ours.commit);
  agree();

  // Epoch 4: an empty ts-mls commit, with the path ts-mls adds to it.
  const empty = await t.commit();
  assert.equal(empty.hasPath, true);
  outcome = h.call.processCommit('3', empty.commit);
  assert.equal(outcome.accepted, true, outcome.reason);
  for (const u of ['1', '4']) h.session(u).processCommit(empty.commit);
  agree();
  // The same commit relayed again is for a decided epoch.
  assert.deepEqual(h.call.processCommit('3', empty.commit), { accepted: false, reason: 'WrongEpoch(3)' });
});
