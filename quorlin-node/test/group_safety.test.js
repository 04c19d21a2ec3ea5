// Races and hostile peers around the group: a signalling server that relays
// superseded, dropped, duplicated, stale or foreign commits and welcomes, a
// ts-mls member that commits proposals of its own by value, and a user with
// two leaves. Each case ends in a clear error with the session's state
// unchanged, or with every member agreeing (epoch, authenticator, members,
// frames that cross); no two frames are sealed under one key and nonce.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const q = require('../..');
const { SignallingServer } = require('./support/signalling_server');
const { ReferenceServer } = require('./support/reference_server');
const { TsMlsMember, externalSendersExtension } = require('./support/ts_mls_member');
const { formCall } = require('./support/call');
const { vec } = require('./support/tls');

const { TESKSession, ProposalsOperationType: Op, SessionStatus: S, MediaType } = q;
const CHANNEL = '919';
const OPUS = Buffer.from(Array.from({ length: 90 }, (_, i) => (i * 13 + 5) & 0xff));

const member = (userId, channel = CHANNEL) => new TESKSession(1, String(userId), channel);
const append = (proposals) => SignallingServer.appendBatch(proposals);
const call = (userIds) => formCall(q, userIds, CHANNEL);
const commitError = (text) => ({ message: `Failed to process commit: ${text}`, code: 'GenericFailure' });

// What a refused operation must leave as it was.
function snapshot(s) {
  return {
    status: s.status, ready: s.ready, epoch: s.epoch, authenticator: s.getEpochAuthenticator(),
    users: s.getUserIds(), pending: s.pendingProposalRefs(), code: s.voicePrivacyCode,
  };
}

// Same epoch, authenticator and members everywhere (and the ts-mls
// members' key schedule, when given), and every member's frames open at
// every other member.
function assertAgree(sessions, theirs = []) {
  const [first] = sessions;
  for (const s of sessions) {
    assert.equal(s.status, S.ACTIVE, s.userId);
    assert.equal(s.epoch, first.epoch, s.userId);
    assert.deepEqual(s.getEpochAuthenticator(), first.getEpochAuthenticator(), s.userId);
    assert.deepEqual(s.getUserIds(), first.getUserIds(), s.userId);
  }
  for (const t of theirs) {
    assert.equal(t.epoch, first.epoch);
    assert.deepEqual(t.epochAuthenticator(), first.getEpochAuthenticator());
    assert.deepEqual(t.userIds(), first.getUserIds());
  }
  for (const sender of sessions) {
    const frame = sender.encryptOpus(OPUS);
    for (const receiver of sessions.filter((s) => s !== sender)) {
      assert.deepEqual(receiver.decrypt(sender.userId, MediaType.AUDIO, frame), OPUS, `${sender.userId} to ${receiver.userId}`);
    }
  }
}

function join(server, welcome, joiners) {
  for (const s of joiners) {
    s.setExternalSender(server.externalSender());
    s.processWelcome(welcome);
  }
}

test('an own commit is merged only when it is the pending one', () => {
  for (const relayed of ['first commit (superseded)', 'second commit (pending)']) {
    const { server, sessions: [a, b] } = call([10, 11]);
    const [c, d] = [member(12), member(13)];
    // Two batches reach A before the server settles: A commits r1 (Add C),
    // then r2 (Add C and D), which replaces r1 as A's pending commit.
    const addC = server.addProposal(c.getSerializedKeyPackage(), c.userId);
    const r1 = a.processProposals(Op.APPEND, append([addC]));
    b.processProposals(Op.APPEND, append([addC]));
    const addD = server.addProposal(d.getSerializedKeyPackage(), d.userId);
    const r2 = a.processProposals(Op.APPEND, append([addD]));
    b.processProposals(Op.APPEND, append([addD]));
    const winner = relayed.startsWith('first') ? r1 : r2;
    assert.ok(server.acceptCommit(winner.commit, winner.welcome));
    b.processCommit(winner.commit);
    if (winner === r2) {
      a.processCommit(r2.commit);
      join(server, r2.welcome, [c, d]);
      assertAgree([a, b, c, d]);
      continue;
    }
    join(server, r1.welcome, [c]);
    assertAgree([b, c]);
    const before = snapshot(a);
    assert.throws(() => a.processCommit(r1.commit), commitError('ProcessingMessageFailed(OwnCommitMismatch)'), relayed);
    assert.deepEqual(snapshot(a), before, relayed);
    assert.equal(a.status, S.AWAITING_RESPONSE);
  }
});

test('an own commit dropped by REVOKE and relayed back is refused: no frame repeats a key and nonce', () => {
  const { server, sessions: [a, b] } = call([20, 21]);
  const frames = [a.encryptOpus(OPUS)];
  const add = server.addProposal(member(22).getSerializedKeyPackage(), '22');
  const { commit } = a.processProposals(Op.APPEND, append([add]));
  frames.push(a.encryptOpus(OPUS));
  assert.deepEqual(a.processProposals(Op.REVOKE, server.revoke([add])), {});
  assert.equal(a.status, S.ACTIVE);
  frames.push(a.encryptOpus(OPUS));
  const before = snapshot(a);
  assert.throws(() => a.processCommit(commit), commitError('ProcessingMessageFailed(OwnCommitMismatch)'));
  assert.deepEqual(snapshot(a), before);
  frames.push(a.encryptOpus(OPUS));
  // One plaintext sealed four times: equal frames would mean one key and nonce twice.
  assert.equal(new Set(frames.map((f) => f.toString('hex'))).size, frames.length);
  for (const f of frames) assert.deepEqual(b.decrypt(a.userId, MediaType.AUDIO, f), OPUS);
});

test('commits the server relays again, late or from another call are refused and change nothing', () => {
  const { server, sessions: [a, b, c] } = call([30, 31, 32]);
  const e = member(33);
  // Epoch 2: B's commit of the server's Add of E wins; A's comes second and is dropped.
  const add = server.addProposal(e.getSerializedKeyPackage(), e.userId);
  const [fromA, fromB] = [a, b].map((s) => s.processProposals(Op.APPEND, append([add])));
  c.processProposals(Op.APPEND, append([add]));
  assert.ok(server.acceptCommit(fromB.commit, fromB.welcome));
  assert.equal(server.acceptCommit(fromA.commit, fromA.welcome), false);
  for (const s of [a, b, c]) s.processCommit(fromB.commit);
  const [first, , dropped] = server.history;
  assert.deepEqual([first.epoch, first.accepted, dropped.epoch, dropped.accepted], [0n, true, 1n, false]);
  join(server, fromB.welcome, [e]);
  assertAgree([a, b, c, e]);

  const other = formCall(q, [50, 51], '920');
  // What the server answers when the same bytes come to it again.
  const cases = [
    { name: "another member's commit again", target: a, bytes: fromB.commit, error: 'ProcessingMessageFailed(WrongEpoch { current: 2, received: 1 })', server: 'WrongEpoch(1)' },
    { name: 'own commit again', target: b, bytes: fromB.commit, error: 'ProcessingMessageFailed(WrongEpoch { current: 2, received: 1 })', server: 'WrongEpoch(1)' },
    { name: 'a commit the server dropped', target: c, bytes: dropped.commit, error: 'ProcessingMessageFailed(WrongEpoch { current: 2, received: 1 })', server: 'WrongEpoch(1)' },
    { name: 'own commit the server dropped', target: a, bytes: dropped.commit, error: 'ProcessingMessageFailed(WrongEpoch { current: 2, received: 1 })', server: 'WrongEpoch(1)' },
    { name: 'the first commit of the call', target: c, bytes: first.commit, error: 'ProcessingMessageFailed(WrongEpoch { current: 2, received: 0 })', server: 'WrongEpoch(0)' },
    { name: "another call's commit", target: a, bytes: other.commit, error: 'MessageForDifferentGroup', server: 'MessageForDifferentGroup' },
    { name: 'a Welcome as a commit', target: e, bytes: fromB.welcome, error: /^DeserializeMessage\(/, server: /^DeserializeMessage\(/ },
  ];
  for (const { name, target, bytes, error, server: refusal } of cases) {
    assert.equal(server.acceptCommit(bytes, undefined, target.userId), false, name);
    if (typeof refusal === 'string') assert.equal(server.last.reason, refusal, name); else assert.match(server.last.reason, refusal, name);
    const before = snapshot(target);
    const message = typeof error === 'string' ? `Failed to process commit: ${error}` : new RegExp(`^Failed to process commit: ${error.source.slice(1)}`);
    assert.throws(() => target.processCommit(bytes), { message }, name);
    assert.deepEqual(snapshot(target), before, name);
  }
  assertAgree([a, b, c, e]);
});

test('welcomes the server relays twice, late or for another channel are refused', () => {
  const { server, sessions: [a, b], welcome: first } = call([35, 36]);
  // A welcome for the same user but another channel's group.
  const joiner = member(37);
  const foreignServer = new SignallingServer({ channelId: '921' });
  const creator = member(38, '921');
  creator.setExternalSender(foreignServer.externalSender());
  foreignServer.seedCreator(creator.userId);
  const foreign = creator.processProposals(Op.APPEND, append([foreignServer.addProposal(joiner.getSerializedKeyPackage(), joiner.userId)]));
  const cases = [
    { name: 'the welcome again, to a member', target: b, bytes: first, error: 'AlreadyInGroup' },
    { name: 'the welcome of an earlier join', target: joiner, bytes: first, error: 'CreatingStagedWelcomeFailed(NoMatchingKeyPackage)' },
    { name: "another channel's welcome", target: joiner, bytes: foreign.welcome, error: 'CreatingStagedWelcomeFailed(WrongGroup)' },
  ];
  joiner.setExternalSender(server.externalSender());
  for (const { name, target, bytes, error } of cases) {
    const before = snapshot(target);
    assert.throws(() => target.processWelcome(bytes), { message: `Failed to process welcome: ${error}` }, name);
    assert.deepEqual(snapshot(target), before, name);
  }
  assert.equal(joiner.status, S.PENDING);
  assertAgree([a, b]);
});

test('one user never holds two leaves', async () => {
  // Our server never proposes such Adds; the reference server relays them
  // so that the sessions' own refusal shows.
  const cases = [
    { name: "an Add of a member's second device", adds: (server) => [server.addProposal(member(41).getSerializedKeyPackage(), '41')], stored: 0 },
    { name: 'two Adds of one newcomer', adds: (server) => [42, 42].map((id) => server.addProposal(member(id).getSerializedKeyPackage(), id)), stored: 1 },
  ];
  for (const { name, adds, stored } of cases) {
    const { server, sessions: [a, b] } = formCall(q, [40, 41], CHANNEL, { Server: ReferenceServer });
    const before = snapshot(a);
    assert.throws(() => a.processProposals(Op.APPEND, append(adds(server))),
      { message: 'Failed to process proposals: MessageProcessingFailed(DuplicateIdentity)' }, name);
    assert.equal(a.pendingProposalRefs().length, stored, name);
    assert.deepEqual({ ...snapshot(a), pending: before.pending }, before, name);
    assertAgree([a, b]);
  }

  // A device that reconnects: the server removes its old leaf and adds the
  // new key package in one batch; the user ends with one leaf.
  const { server, sessions: [a, b] } = call([40, 41]);
  const again = member(41);
  // Our server refuses both Adds above: of a member, and of a user it is adding already.
  assert.throws(() => server.addProposal(member(41).getSerializedKeyPackage(), '41'), { message: 'Failed to propose: UserInCall(41)' });
  const newcomer = server.addProposal(member(42).getSerializedKeyPackage(), '42');
  assert.throws(() => server.addProposal(member(42).getSerializedKeyPackage(), '42'), { message: 'Failed to propose: UserPending(42)' });
  server.revoke([newcomer]);
  const made = a.processProposals(Op.APPEND, server.rejoin('41', again.getSerializedKeyPackage()).batch);
  assert.ok(server.acceptCommit(made.commit, made.welcome));
  a.processCommit(made.commit);
  join(server, made.welcome, [again]);
  assertAgree([a, again]);
  assert.deepEqual(a.getUserIds(), ['40', '41']);

  // A group built elsewhere with two leaves of user 46 is not joined.
  const t = await TsMlsMember.create(45);
  await t.createGroup(server.groupId, [externalSendersExtension(server.externalSender())]);
  const [ours, theirs] = [member(46), await TsMlsMember.create(46)];
  const twice = await t.commit({ add: [ours.getSerializedKeyPackage(), theirs.keyPackage()] });
  ours.setExternalSender(server.externalSender());
  const before = snapshot(ours);
  assert.throws(() => ours.processWelcome(twice.welcome), { message: 'Failed to process welcome: CreatingStagedWelcomeFailed(DuplicateIdentity)' });
  assert.deepEqual(snapshot(ours), before);
});

test('a ts-mls member cannot change the call by value; its commits of the server proposals go through', async () => {
  const server = new SignallingServer({ channelId: CHANNEL });
  const [a, b] = [member(80), member(81)];
  const t = await TsMlsMember.create(82);
  a.setExternalSender(server.externalSender());
  server.seedCreator(a.userId);
  const formed = a.processProposals(Op.APPEND, append([server.addProposal(b.getSerializedKeyPackage(), b.userId),
    server.addProposal(t.keyPackage(), t.userId)]));
  assert.ok(server.acceptCommit(formed.commit, formed.welcome));
  a.processCommit(formed.commit);
  join(server, formed.welcome, [b]);
  await t.join(formed.welcome);
  assertAgree([a, b], [t]);

  const outsider = member(83);
  const rogue = new SignallingServer({ channelId: CHANNEL });
  const cases = [
    { name: 'Add of an outsider', commit: { add: [outsider.getSerializedKeyPackage()] }, type: 1 },
    { name: 'Remove of a member', commit: { remove: [1] }, type: 3 },
    // ts-mls builds this extension only in its own one-sender form.
    { name: 'GroupContextExtensions naming another server', type: 7, commit: { extra: [{ proposalType: 'group_context_extensions',
      groupContextExtensions: { extensions: [{ extensionType: 'external_senders', extensionData: new Uint8Array(rogue.externalSender()) }] } }] } },
    { name: 'ReInit', type: 5, commit: { extra: [{ proposalType: 'reinit',
      reinit: { groupId: new Uint8Array(server.groupId), version: 'mls10', cipherSuite: 'MLS_128_DHKEMP256_AES128GCM_SHA256_P256', extensions: [] } }] } },
  ];
  for (const { name, commit, type } of cases) {
    const made = await t.commit({ ...commit, keep: false });
    assert.equal(server.acceptCommit(made.commit, made.welcome), false, name);
    assert.equal(server.last.reason, `ProposalByValueRefused(${type})`, name);
    for (const s of [a, b]) {
      const before = snapshot(s);
      assert.throws(() => s.processCommit(made.commit), commitError(`ProcessingMessageFailed(ProposalByValueRefused(${type}))`), name);
      assert.deepEqual(snapshot(s), before, name);
    }
  }
  assertAgree([a, b], [t]);

  // The server's Add of C, committed by ts-mls by reference.
  const c = member(84);
  const add = server.addProposal(c.getSerializedKeyPackage(), c.userId);
  for (const s of [a, b]) s.processProposals(Op.APPEND, append([add]));
  await t.receiveProposal(add.message);
  const fromT = await t.commit();
  assert.ok(server.acceptCommit(fromT.commit, fromT.welcome));
  for (const s of [a, b]) s.processCommit(fromT.commit);
  join(server, fromT.welcome, [c]);
  assertAgree([a, b, c], [t]);
});

test('after reset, the new pending group stays PENDING until a Welcome or a commit establishes it', async () => {
  const { sessions: [a] } = call([60, 61]);
  a.reset();
  assert.equal(a.status, S.INACTIVE);
  const server = new SignallingServer({ channelId: CHANNEL });
  a.setExternalSender(server.externalSender());
  const add = server.addProposal(member(62).getSerializedKeyPackage(), '62');
  assert.ok(a.processProposals(Op.APPEND, append([add])).commit);
  assert.equal(a.status, S.AWAITING_RESPONSE);
  // A commit sent from the own pending group establishes nothing yet.
  await assert.rejects(a.getVerificationCode('61'), { message: 'Failed to get key fingerprint pair: NoEstablishedGroup' });
  assert.deepEqual(a.processProposals(Op.REVOKE, server.revoke([add])), {});
  assert.equal(a.status, S.PENDING);
  assert.equal(a.epoch, 0n);
  // Still not in a group: the server may be set again, and a Welcome joins.
  a.setExternalSender(server.externalSender());
  const creator = member(63);
  creator.setExternalSender(server.externalSender());
  server.seedCreator(creator.userId);
  const made = creator.processProposals(Op.APPEND, append([server.addProposal(a.getSerializedKeyPackage(), a.userId)]));
  assert.ok(server.acceptCommit(made.commit, made.welcome));
  creator.processCommit(made.commit);
  a.processWelcome(made.welcome);
  assertAgree([creator, a]);
});

test('a batch that failed part-way is recovered without reset', () => {
  for (const recovery of ['resend', 'commit what is stored', 'revoke what is stored']) {
    const { server, sessions: [a, b] } = call([70, 71]);
    const [c, d] = [member(72), member(73)];
    const batch = append([server.addProposal(c.getSerializedKeyPackage(), c.userId), server.addProposal(d.getSerializedKeyPackage(), d.userId)]);
    // B stops at D, whom its host does not know yet; C stays stored.
    assert.throws(() => b.processProposals(Op.APPEND, batch, [c.userId]),
      { message: 'Failed to process proposals: UnexpectedUser(73)' });
    const stored = b.pendingProposalRefs();
    assert.equal(stored.length, 1);
    assert.equal(stored[0].length, 32);

    if (recovery === 'resend') {
      // A commits the whole batch; B cannot follow until it holds D too.
      const fromA = a.processProposals(Op.APPEND, batch, [c.userId, d.userId]);
      assert.ok(server.acceptCommit(fromA.commit, fromA.welcome));
      const before = snapshot(b);
      assert.throws(() => b.processCommit(fromA.commit), commitError('ProcessingMessageFailed(UnknownProposalRef)'));
      assert.deepEqual(snapshot(b), before);
      // The server sends the batch again: C, already pending, is skipped.
      assert.ok(b.processProposals(Op.APPEND, batch, [c.userId, d.userId]).commit);
      assert.equal(b.pendingProposalRefs().length, 2);
      for (const s of [a, b]) s.processCommit(fromA.commit);
      join(server, fromA.welcome, [c, d]);
      assertAgree([a, b, c, d]);
    } else if (recovery === 'commit what is stored') {
      // An empty REVOKE commits the stored Add of C: its Welcome comes along.
      const fromB = b.processProposals(Op.REVOKE, vec());
      assert.ok(fromB.commit && fromB.welcome);
      for (const s of [a]) s.processProposals(Op.APPEND, batch);
      assert.ok(server.acceptCommit(fromB.commit, fromB.welcome));
      for (const s of [a, b]) s.processCommit(fromB.commit);
      join(server, fromB.welcome, [c]);
      assertAgree([a, b, c]);
    } else {
      const revoke = vec(...stored.map((ref) => vec(ref)));
      assert.deepEqual(b.processProposals(Op.REVOKE, revoke), {});
      assert.deepEqual(b.pendingProposalRefs(), []);
      assert.equal(b.status, S.ACTIVE);
      assertAgree([a, b]);
    }
  }
});
