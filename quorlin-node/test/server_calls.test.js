// Calls served by quorlin/server's CallServer, on the memory store and on
// Redis, with real sessions as members: a call formed and churned (joins,
// a leave, a user whose Welcome was lost and who rejoins, revoked
// proposals); members racing to commit one batch, through one server and
// through two servers sharing a store, where exactly one commit wins each
// epoch and everyone converges; and no write to the store carrying the
// server's private key.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { createClient, RESP_TYPES } = require('redis');
const q = require('../..');
const { CallServer, MemoryStore } = require('quorlin/server');
const { CallMembers } = require('./support/server_members');
const { startRedis } = require('./support/redis');
const { storeKinds } = require('./support/stores');
const { vec } = require('./support/tls');

const { ProposalsOperationType: Op, SessionStatus: S } = q;
const SERVER_ID = '9000';

const redis = startRedis();
test.after(async () => (await redis).stop());

class RecordingStore {
  constructor(inner) {
    this.inner = inner;
    this.written = [];
  }

  get(channelId) { return this.inner.get(channelId); }

  put(channelId, state, expectedVersion) {
    this.written.push(Buffer.from(state));
    return this.inner.put(channelId, state, expectedVersion);
  }
}

const STORES = storeKinds(redis, 'calls');

const sorted = (ids) => [...ids].sort((a, b) => Number(a) - Number(b));

function assertAccepted(decision, { epoch, commitTo, welcomeTo }) {
  assert.equal(decision.accepted, true, decision.reason);
  assert.equal(decision.epoch, epoch);
  assert.deepEqual(sorted(decision.commitTo), sorted(commitTo));
  assert.deepEqual(sorted(decision.welcomeTo), sorted(welcomeTo));
}

function assertRefused(decision, reason) {
  assert.equal(decision.accepted, false);
  assert.equal(typeof decision.reason, 'string');
  assert.match(decision.reason, reason);
}

for (const { name, make } of STORES) {
  test(`${name} store: a call formed and churned through CallServer`, async (t) => {
    const made = await make(t);
    if (!made) return;
    t.after(made.close);
    const keys = q.generateP256Keypair();
    const store = new RecordingStore(made.store);
    const server = new CallServer({ serverId: SERVER_ID, signingKeyPair: keys, store });
    const channel = '5001';
    const m = new CallMembers(server, channel);

    assertAccepted(await m.found('1', ['2', '3']), { epoch: 1n, commitTo: ['1'], welcomeTo: ['2', '3'] });
    await m.assertConverged(['1', '2', '3']);

    // D joins: every member commits the batch, B's commit comes first.
    let { batch } = await server.propose(channel, { add: [m.keyPackage('4')] });
    let commits = m.relay(batch, ['1', '2', '3']);
    assertAccepted(await m.offer('2', commits.get('2')), { epoch: 2n, commitTo: ['1', '2', '3'], welcomeTo: ['4'] });
    for (const late of ['1', '3']) assertRefused(await m.offer(late, commits.get(late)), /^WrongEpoch\(1\)$/);
    await m.assertConverged(['1', '2', '3', '4']);

    // C leaves: C cannot commit its own removal and gets no commit to process.
    ({ batch } = await server.propose(channel, { remove: ['3'] }));
    commits = m.relay(batch, ['1', '2', '3', '4']);
    assert.ok(commits.get('3') instanceof Error);
    const left = commits.get('4');
    assertAccepted(await m.offer('4', left), { epoch: 3n, commitTo: ['1', '2', '4'], welcomeTo: [] });
    assert.throws(() => m.session('3').processCommit(left.commit), { message: /^Failed to process commit: UpdatingRatchetsFailed\(/ });
    await m.assertConverged(['1', '2', '4']);

    // E is added but its Welcome is lost: E holds a leaf without a group.
    ({ batch } = await server.propose(channel, { add: [m.keyPackage('5')] }));
    commits = m.relay(batch, ['1', '2', '4']);
    const lost = commits.get('1');
    const added = await server.processCommit(channel, '1', lost.commit, lost.welcome);
    assertAccepted(added, { epoch: 4n, commitTo: ['1', '2', '4'], welcomeTo: ['5'] });
    for (const id of added.commitTo) m.session(id).processCommit(lost.commit);
    assert.equal(m.session('5').status, S.INACTIVE);
    assert.deepEqual((await server.roster(channel)).map((e) => e.userId), m.session('1').getUserIds());
    // E sends a new key package: the server removes the stale leaf and adds it again.
    const again = await server.rejoin(channel, '5', m.session('5').getSerializedKeyPackage());
    assert.deepEqual((await server.pendingProposals(channel)).map((p) => [p.kind, p.userId, p.ref]),
      [['remove', '5', again.refs[0]], ['add', '5', again.refs[1]]]);
    commits = m.relay(again.batch, ['1', '2', '4']);
    assertAccepted(await m.offer('2', commits.get('2')), { epoch: 5n, commitTo: ['1', '2', '4'], welcomeTo: ['5'] });
    await m.assertConverged(['1', '2', '4', '5']);
    assert.deepEqual(await server.pendingProposals(channel), []);

    // F's Add is revoked before anyone's commit reaches the server: the
    // commit that names it is refused, and nobody moves.
    const { batch: addF, refs } = await server.propose(channel, { add: [m.keyPackage('6')] });
    commits = m.relay(addF, ['1', '2', '4', '5']);
    const revoke = await server.revoke(channel, refs);
    assert.deepEqual(revoke, vec(...refs.map((ref) => vec(ref))));
    assert.deepEqual(await server.pendingProposals(channel), []);
    for (const id of ['1', '2', '4', '5']) assert.deepEqual(m.session(id).processProposals(Op.REVOKE, revoke), {});
    assertRefused(await m.offer('5', commits.get('5')), /^UnknownProposalRef$/);
    await assert.rejects(server.revoke(channel, refs), { message: 'Failed to revoke: UnknownProposalRef' });
    const { epoch } = await m.assertConverged(['1', '2', '4', '5']);
    assert.equal(epoch, 5n);

    // Not one state written carries the private key; the public one is there.
    assert.ok(store.written.length >= 8);
    for (const state of store.written) {
      assert.equal(state.includes(keys.private), false);
      assert.equal(state.includes(keys.public), true);
    }
    if (made.prefix) {
      const raw = createClient({ url: made.url });
      await raw.connect();
      t.after(() => raw.close());
      const bytes = raw.withTypeMapping({ [RESP_TYPES.BLOB_STRING]: Buffer });
      const hash = await bytes.hGetAll(`${made.prefix}${channel}`);
      assert.deepEqual(Object.keys(hash).sort(), ['state', 'version']);
      assert.equal(hash.state.includes(keys.private), false);
    }

    // Another process with the same configuration serves the same call; a
    // server with another key pair cannot take it over.
    const twin = new CallServer({ serverId: SERVER_ID, signingKeyPair: keys, store });
    assert.deepEqual(await twin.roster(channel), await server.roster(channel));
    assert.deepEqual(await twin.externalSender(channel), await server.externalSender(channel));
    const stranger = new CallServer({ serverId: SERVER_ID, signingKeyPair: q.generateP256Keypair(), store });
    for (const operation of [() => stranger.roster(channel), () => stranger.propose(channel, { remove: ['1'] })]) {
      await assert.rejects(operation(), { message: 'Failed to restore server call: ExternalSenderMismatch' });
    }
    assert.equal(await server.epoch(channel), 5n);
  });

  test(`${name} store: members racing one batch, through one server and through two, converge on one commit`, async (t) => {
    const made = await make(t);
    if (!made) return;
    t.after(made.close);
    const keys = q.generateP256Keypair();
    // The second restores the call for every operation; the first keeps it
    // between operations, and must notice each time the other wrote.
    const servers = [64, 0].map((cachedCalls) => new CallServer({ serverId: SERVER_ID, signingKeyPair: keys, store: made.store, cachedCalls }));
    const channel = '5002';
    const m = new CallMembers(servers[0], channel);
    await m.found('10', ['11', '12', '13', '14']);
    let members = ['10', '11', '12', '13', '14'];
    let next = 15;
    const rounds = [
      { through: 'one server', change: () => ({ add: [m.keyPackage(String(next++))] }) },
      { through: 'two servers', change: () => ({ add: [m.keyPackage(String(next++)), m.keyPackage(String(next++))] }) },
      { through: 'two servers', change: () => ({ remove: [members[1]] }) },
      { through: 'one server', change: () => ({ remove: [members[2]], add: [m.keyPackage(String(next++))] }) },
    ];
    for (const [i, { through, change }] of rounds.entries()) {
      const epoch = await servers[0].epoch(channel);
      const request = change();
      const { batch } = await servers[i % 2].propose(channel, request);
      const commits = m.relay(batch, members);
      const committers = members.filter((id) => !(commits.get(id) instanceof Error));
      // Every committer's commit at once, spread over the servers.
      const decisions = await Promise.all(committers.map((id, k) =>
        (through === 'one server' ? servers[0] : servers[k % 2]).processCommit(channel, id, commits.get(id).commit, commits.get(id).welcome)));
      const winners = decisions.filter((d) => d.accepted);
      assert.equal(winners.length, 1, `round ${i}: ${decisions.map((d) => d.reason).join(', ')}`);
      for (const d of decisions.filter((x) => !x.accepted)) assertRefused(d, new RegExp(`^WrongEpoch\\(${epoch}\\)$`));
      const winner = decisions.indexOf(winners[0]);
      assert.equal(winners[0].epoch, epoch + 1n);
      await m.route(winners[0], commits.get(committers[winner]));
      const removed = new Set(request.remove || []);
      members = [...members.filter((id) => !removed.has(id)), ...(request.add || []).map((a) => a.userId)];
      const converged = await m.assertConverged(members);
      assert.equal(converged.epoch, epoch + 1n);
    }
  });
}

test('CallServer refuses what it cannot serve', async () => {
  const keys = q.generateP256Keypair();
  const server = new CallServer({ serverId: SERVER_ID, signingKeyPair: keys });
  for (const channel of ['', '-1', '4e3', ' 42', '18446744073709551616', 42]) {
    await assert.rejects(server.roster(channel), { message: 'Invalid channel id', code: 'InvalidArg' }, String(channel));
  }
  // "0042" and "+42" are the call "42".
  await server.setCreator('0042', '1');
  await server.propose('+42', { add: [{ userId: '2', keyPackage: new q.TESKSession(1, '2', '42').getSerializedKeyPackage() }] });
  assert.deepEqual((await server.pendingProposals('42')).map((p) => p.userId), ['2']);

  for (const options of [{}, { serverId: SERVER_ID }, { serverId: SERVER_ID, signingKeyPair: { private: keys.private } },
    { serverId: SERVER_ID, signingKeyPair: keys, store: {} }, { serverId: SERVER_ID, signingKeyPair: keys, maxAttempts: 0 }]) {
    assert.throws(() => new CallServer(options), { code: 'InvalidArg' }, JSON.stringify(Object.keys(options)));
  }
  assert.throws(() => new CallServer({ serverId: 'x', signingKeyPair: keys }), { message: 'Invalid server id' });
  const other = q.generateP256Keypair();
  assert.throws(() => new CallServer({ serverId: SERVER_ID, signingKeyPair: { private: keys.private, public: other.public } }),
    { message: 'Failed to create server call: KeyPairMismatch' });
  // Argument errors of the native call come through unchanged.
  await assert.rejects(server.propose('42', { add: [{ userId: '3', keyPackage: Buffer.from('not a key package') }] }),
    { message: /^Failed to propose: DeserializeKeyPackage\(/ });
  assert.deepEqual((await server.pendingProposals('42')).map((p) => p.userId), ['2']);
});

test('an operation decided on a state another process replaced runs again on the new one', async () => {
  // A store whose get answers from a snapshot while another writer moves
  // the call on: the first answer is stale.
  const keys = q.generateP256Keypair();
  const inner = new MemoryStore();
  const ahead = new CallServer({ serverId: SERVER_ID, signingKeyPair: keys, store: inner });
  const m = new CallMembers(ahead, '5003');
  await m.found('20', ['21', '22']);
  const { batch } = await ahead.propose('5003', { add: [m.keyPackage('23')] });
  const commits = m.relay(batch, ['20', '21', '22']);

  const before = await inner.get('5003');
  let stale = before;
  const lagging = {
    get: async (id) => {
      const answer = stale || await inner.get(id);
      stale = null;
      return answer;
    },
    put: (id, state, version) => inner.put(id, state, version),
  };
  // The first commit wins through the up-to-date server; the lagging one
  // first sees the old epoch, where 22's commit is also valid, loses the
  // compare-and-set, and refuses it on the new state.
  assertAccepted(await m.offer('21', commits.get('21')), { epoch: 2n, commitTo: ['20', '21', '22'], welcomeTo: ['23'] });
  const laggard = new CallServer({ serverId: SERVER_ID, signingKeyPair: keys, store: lagging });
  assertRefused(await laggard.processCommit('5003', '22', commits.get('22').commit, commits.get('22').welcome), /^WrongEpoch\(1\)$/);
  assert.equal(await ahead.epoch('5003'), 2n);
  await m.assertConverged(['20', '21', '22', '23']);

  // Seen on the old state, a commit for the new epoch would be refused: the
  // refusal is checked against the store, and the commit runs again and wins.
  const next = m.relay((await ahead.propose('5003', { remove: ['20'] })).batch, ['20', '21', '22', '23']);
  stale = before;
  assertAccepted(await laggard.processCommit('5003', '23', next.get('23').commit),
    { epoch: 3n, commitTo: ['21', '22', '23'], welcomeTo: [] });
  await m.route({ commitTo: ['21', '22', '23'], welcomeTo: [] }, next.get('23'));
  await m.assertConverged(['21', '22', '23']);

  // A store that always loses the race gives up after maxAttempts.
  const losing = { get: (id) => inner.get(id), put: async () => false };
  const stuck = new CallServer({ serverId: SERVER_ID, signingKeyPair: keys, store: losing, maxAttempts: 3 });
  await assert.rejects(stuck.propose('5003', { remove: ['23'] }), { message: /kept changing under this operation \(3 attempts\)/ });
});
