// Calls in which a member built on ts-mls (an independent RFC 9420
// implementation, ciphersuite MLS_128_DHKEMP256_AES128GCM_SHA256_P256) sits
// beside our sessions, with the signalling server as external sender:
// every epoch agrees on both sides (epoch, epoch authenticator, members);
// ts-mls commits with and without an UpdatePath, by reference to the
// server's proposals, are processed by our sessions, while its commits of
// proposals by value and as a PrivateMessage are refused; our sessions join from ts-mls Welcomes
// only when the GroupInfo carries the tree and the group names the stored
// server as its one external sender; and the MLS-Exporter values ts-mls
// computes for each member key that member's protected frames.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const q = require('../..');
const { SignallingServer } = require('./support/signalling_server');
const { ReferenceServer } = require('./support/reference_server');
const { TsMlsMember, externalSendersExtension } = require('./support/ts_mls_member');
const { JsFrameCryptor, parseOpusFrame } = require('./support/ts_mls_frames');

const { TESKSession, ProposalsOperationType: Op, SessionStatus: S, MediaType } = q;
const CHANNEL = '881';
const EXPORTER_LABEL = 'Orvanel Secure Frames v0';

const member = (userId) => new TESKSession(1, String(userId), CHANNEL);

// The package's server with the reference server beside it: the reference
// hears the same proposals and commits, and after every commit both agree
// on whether it won, on the epoch and on the user in every leaf slot.
class CheckedServer extends SignallingServer {
  constructor(options) {
    super(options);
    this.reference = new ReferenceServer(options);
  }

  seedCreator(userId) {
    super.seedCreator(userId);
    this.reference.seedCreator(userId);
  }

  addProposal(keyPackage, userId) {
    this.reference.addProposal(keyPackage, userId);
    return super.addProposal(keyPackage, userId);
  }

  removeProposal(userId) {
    this.reference.removeProposal(userId);
    return super.removeProposal(userId);
  }

  acceptCommit(commit, welcome, from) {
    const accepted = super.acceptCommit(commit, welcome, from);
    assert.equal(this.reference.acceptCommit(commit), accepted, `both servers decide alike (${this.last.reason})`);
    assert.equal(this.epoch, this.reference.epoch);
    const leaves = [];
    for (const { userId, leaf } of this.roster()) leaves[leaf] = userId;
    assert.deepEqual(Array.from(leaves, (id) => id ?? null), this.reference.leaves);
    return accepted;
  }
}

// The server relays one batch of its proposals to everyone: each of our
// sessions keeps it and commits it (the result, or the error it threw), each
// ts-mls member keeps it.
async function relay(proposals, ours, theirs) {
  const commits = new Map();
  for (const s of ours) {
    try {
      commits.set(s, s.processProposals(Op.APPEND, SignallingServer.appendBatch(proposals)));
    } catch (e) {
      commits.set(s, e);
    }
  }
  for (const t of theirs) for (const p of proposals) await t.receiveProposal(p.message);
  return commits;
}

// The server accepts a commit for its epoch and relays it to everyone.
async function deliver(server, { commit, welcome }, ours, theirs) {
  assert.ok(server.acceptCommit(commit, welcome));
  for (const s of ours) s.processCommit(commit);
  for (const t of theirs) await t.processCommit(commit);
}

// Joiners of our own take the Welcome after setting the server.
function welcome(server, welcomeBytes, joiners) {
  for (const s of joiners) {
    s.setExternalSender(server.externalSender());
    s.processWelcome(welcomeBytes);
  }
}

// Our creator commits the server's Adds of the joiners (ours and ts-mls
// members, in leaf order); everyone joins from the one Welcome.
async function formCall(server, creator, joiners) {
  const isOurs = (m) => m instanceof TESKSession;
  creator.setExternalSender(server.externalSender());
  server.seedCreator(creator.userId);
  const made = creator.processProposals(Op.APPEND, SignallingServer.appendBatch(joiners.map((m) =>
    server.addProposal(isOurs(m) ? m.getSerializedKeyPackage() : m.keyPackage(), m.userId))));
  await deliver(server, made, [creator], []);
  welcome(server, made.welcome, joiners.filter(isOurs));
  for (const m of joiners.filter((j) => !isOurs(j))) await m.join(made.welcome);
}

// Both implementations are in the same epoch with the same members.
function assertAgree(ours, theirs) {
  const [reference] = theirs;
  for (const s of ours) {
    assert.equal(s.status, S.ACTIVE, s.userId);
    assert.equal(s.ready, true, s.userId);
    assert.equal(s.epoch, reference.epoch, s.userId);
    assert.deepEqual(s.getEpochAuthenticator(), reference.epochAuthenticator(), s.userId);
    assert.deepEqual(s.getUserIds(), reference.userIds(), s.userId);
    assert.equal(s.voicePrivacyCode, ours[0].voicePrivacyCode);
  }
  for (const t of theirs) {
    assert.equal(t.epoch, reference.epoch);
    assert.deepEqual(t.epochAuthenticator(), reference.epochAuthenticator());
  }
}

test('a ts-mls member in a call our session creates agrees at every epoch', async () => {
  const server = new CheckedServer({ channelId: CHANNEL });
  const [a, b, c] = [member(101), member(102), member(104)];
  const t = await TsMlsMember.create(103);

  // Epoch 1: our session adds the ts-mls member and one of ours; both join
  // from our Welcome.
  await formCall(server, a, [t, b]);
  assertAgree([a, b], [t]);
  assert.deepEqual(t.userIds(), ['101', '103', '102']);

  // Epoch 2: the server adds C; the ts-mls commit (by reference, no
  // UpdatePath) wins over ours, and C joins from the ts-mls Welcome.
  const addC = await relay([server.addProposal(c.getSerializedKeyPackage(), c.userId)], [a, b], [t]);
  assert.equal(a.status, S.AWAITING_RESPONSE);
  const fromT = await t.commit();
  assert.equal(fromT.hasPath, false);
  await deliver(server, fromT, [a, b], []);
  welcome(server, fromT.welcome, [c]);
  assertAgree([a, b, c], [t]);
  assert.ok(addC.get(b).welcome, 'our own commit of the same Add had a Welcome too');

  // Epoch 3: the server removes B; our commit (a Remove, so with the
  // UpdatePath that ts-mls insists on) wins and ts-mls follows it. B's own
  // group is then inactive.
  const removeB = await relay([server.removeProposal(b.userId)], [a, b, c], [t]);
  assert.match(removeB.get(b).message, /^Failed to process proposals: CommitToPendingProposalsFailed\(/,
    'a member cannot commit its own removal, yet keeps the proposal');
  await deliver(server, removeB.get(a), [a, c], [t]);
  assert.throws(() => b.processCommit(removeB.get(a).commit),
    { message: /^Failed to process commit: UpdatingRatchetsFailed\(ExportingSecretFailed\(/ });
  assertAgree([a, c], [t]);
  assert.deepEqual(t.userIds(), ['101', '103', '104']);

  // Epoch 4: an empty ts-mls commit, which carries an UpdatePath.
  const empty = await t.commit();
  assert.equal(empty.hasPath, true);
  await deliver(server, empty, [a, c], []);
  assertAgree([a, c], [t]);
  assert.equal(a.epoch, 4n);
});

test('our sessions join a group ts-mls creates and follow its commits with and without an UpdatePath', async () => {
  const server = new CheckedServer({ channelId: CHANNEL });
  const t = await TsMlsMember.create(201);
  await t.createGroup(server.groupId, [externalSendersExtension(server.externalSender())]);
  server.seedCreator(t.userId);
  const [a, b, c, d] = [member(202), member(203), member(204), member(205)];

  // ts-mls founds the call with an empty commit (the server follows the
  // founder's leaf from its UpdatePath), then commits the server's Adds of
  // A and B.
  const founded = await t.commit();
  assert.equal(founded.hasPath, true);
  await deliver(server, founded, [], []);
  await relay([server.addProposal(a.getSerializedKeyPackage(), a.userId),
    server.addProposal(b.getSerializedKeyPackage(), b.userId)], [], [t]);
  const joined = await t.commit();
  assert.equal(joined.hasPath, false);
  await deliver(server, joined, [], []);
  welcome(server, joined.welcome, [a, b]);
  assertAgree([a, b], [t]);
  assert.deepEqual(a.getUserIds(), ['201', '202', '203']);

  // A commit as a PrivateMessage is refused: the group takes plaintext only.
  const hidden = await t.commit({ privateMessage: true, keep: false });
  assert.equal(hidden.commit.readUInt16BE(2), 2, 'wire format mls_private_message');
  assert.throws(() => a.processCommit(hidden.commit), { message: /^Failed to process commit: ProcessingMessageFailed\(WireFormatRefused/ });
  assertAgree([a, b], [t]);

  // Once the call runs, only the server changes who is in it: ts-mls's own
  // Adds and Removes by value are refused and nobody moves.
  const leafOf = (userId) => t.leaves().indexOf(userId);
  const byValue = [
    { name: 'Add of C by value', make: () => t.commit({ add: [c.getSerializedKeyPackage()], keep: false }), type: 1 },
    { name: 'Remove of B by value', make: () => t.commit({ remove: [leafOf(b.userId)], keep: false }), type: 3 },
  ];
  for (const { name, make, type } of byValue) {
    const made = await make();
    for (const s of [a, b]) {
      assert.throws(() => s.processCommit(made.commit),
        { message: `Failed to process commit: ProcessingMessageFailed(ProposalByValueRefused(${type}))` }, name);
    }
    assertAgree([a, b], [t]);
  }

  // The server's Remove of B, committed by ts-mls by reference (with the
  // UpdatePath a Remove needs), then an empty ts-mls commit.
  await relay([server.removeProposal(b.userId)], [a, b], [t]);
  const removeB = await t.commit();
  assert.equal(removeB.hasPath, true);
  assert.ok(server.acceptCommit(removeB.commit));
  a.processCommit(removeB.commit);
  assert.throws(() => b.processCommit(removeB.commit), { message: /^Failed to process commit: UpdatingRatchetsFailed\(/ });
  assertAgree([a], [t]);
  const empty = await t.commit();
  assert.equal(empty.hasPath, true);
  await deliver(server, empty, [a], []);
  assertAgree([a], [t]);

  // The server's Adds of C and D, verified by ts-mls against the RFC-form
  // external_senders of its own group and committed by our session.
  const addCD = await relay([server.addProposal(c.getSerializedKeyPackage(), c.userId),
    server.addProposal(d.getSerializedKeyPackage(), d.userId)], [a], [t]);
  await deliver(server, addCD.get(a), [a], [t]);
  welcome(server, addCD.get(a).welcome, [c, d]);
  assertAgree([a, c, d], [t]);
  assert.deepEqual(d.getUserIds(), ['201', '202', '204', '205'], 'C takes the blank leaf B left');
});

test('a Welcome from ts-mls is joined only with the tree and the stored server as the one external sender', async () => {
  const server = new SignallingServer({ channelId: CHANNEL });
  const other = new SignallingServer({ channelId: CHANNEL });
  const ours = [externalSendersExtension(server.externalSender())];
  const cases = [
    // ts-mls's own encoding: one bare ExternalSender as the extension data.
    { name: 'bare ExternalSender as the data', extensions: [{ extensionType: 'external_senders', extensionData: new Uint8Array(server.externalSender()) }],
      error: 'ExpectedExternalSenderExtension' },
    { name: 'no external_senders', extensions: [], error: 'ExpectedExternalSenderExtension' },
    { name: 'two senders, the stored one first', extensions: [externalSendersExtension(server.externalSender(), other.externalSender())],
      error: 'ExpectedOneExternalSender' },
    { name: 'another server', extensions: [externalSendersExtension(other.externalSender())], error: 'UnexpectedExternalSender' },
    { name: 'no ratchet_tree in the GroupInfo', extensions: ours, ratchetTree: false, error: 'CreatingStagedWelcomeFailed(MissingRatchetTree)' },
    { name: 'in an MLSMessage', extensions: ours, wrap: true, error: 'DeserializeWelcomeFailed(TrailingData)' },
  ];
  for (const { name, extensions, ratchetTree, wrap, error } of cases) {
    const t = await TsMlsMember.create(301);
    await t.createGroup(server.groupId, extensions);
    const s = member(302);
    const made = await t.commit({ add: [s.getSerializedKeyPackage()], ratchetTree });
    // MLSMessage framing: version mls10, wire format mls_welcome (3).
    const bytes = wrap ? Buffer.concat([Buffer.from([0, 1, 0, 3]), made.welcome]) : made.welcome;
    s.setExternalSender(server.externalSender());
    assert.throws(() => s.processWelcome(bytes), { message: `Failed to process welcome: ${error}` }, name);
    assert.equal(s.status, S.PENDING, name);
    assert.equal(s.epoch, 0n, `${name}: the pending group stays`);
  }
});

test('the MLS-Exporter values of ts-mls are the base secrets of our senders and receivers', async () => {
  const server = new CheckedServer({ channelId: CHANNEL });
  const [a, b] = [member(401), member(1234)];
  const t = await TsMlsMember.create(403);
  await formCall(server, a, [b, t]);

  // Context: the user id as 8 bytes, least significant first.
  const context = (userId) => {
    const bytes = Buffer.alloc(8);
    bytes.writeBigUInt64LE(BigInt(userId));
    return bytes;
  };
  const cryptorOf = async (userId) => new JsFrameCryptor(await t.exportSecret(EXPORTER_LABEL, context(userId), 16));
  assert.deepEqual(context(1234), Buffer.from('d204000000000000', 'hex'));

  const checkEpoch = async () => {
    const opus = Buffer.from(Array.from({ length: 120 }, (_, i) => (i * 7 + 3) & 0xff));
    for (const sender of [a, b]) {
      const sealed = sender.encryptOpus(opus);
      const parsed = parseOpusFrame(sealed);
      assert.equal(parsed.nonce, 1, 'the first frame of an epoch has nonce 1');
      assert.deepEqual((await cryptorOf(sender.userId)).openOpus(sealed), opus, sender.userId);
      // The credential's big-endian order is not the exporter context.
      const bigEndian = new JsFrameCryptor(await t.exportSecret(EXPORTER_LABEL, Buffer.from(BigInt(sender.userId).toString(16).padStart(16, '0'), 'hex'), 16));
      assert.throws(() => bigEndian.openOpus(sealed), /unable to authenticate data/);
    }
    // The other way: a frame sealed in JavaScript for the ts-mls member opens
    // in every one of our sessions.
    const sealed = (await cryptorOf(t.userId)).sealOpus(opus);
    for (const receiver of [a, b]) assert.deepEqual(receiver.decrypt(t.userId, MediaType.AUDIO, sealed), opus);
  };
  await checkEpoch();

  // A new epoch (ts-mls commits) gives new secrets on both sides.
  const empty = await t.commit();
  await deliver(server, empty, [a, b], []);
  assertAgree([a, b], [t]);
  await checkEpoch();
});
