// Calls formed through a signalling server that acts as the group's RFC 9420
// external sender: key packages, the external sender, Add/Remove proposals
// committed by one member, welcomes for the joiners, commits processed by
// everyone, media keys following the epochs, and the error variants a host
// can reach.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const q = require('../..');
const { SignallingServer } = require('./support/signalling_server');
const { vec } = require('./support/tls');

const { TESKSession, ProposalsOperationType: Op, SessionStatus: S } = q;
const hooks = q.__testHooks;
const CHANNEL = '777';

function member(userId, channel = CHANNEL) {
  const session = new TESKSession(1, String(userId), channel);
  if (hooks) hooks.useManualClock(session);
  return session;
}

// Forms a call: the first user creates the group, adds the others through
// the server's proposals, and everyone ends ACTIVE at epoch 1.
function formCall(userIds, server = new SignallingServer({ channelId: CHANNEL })) {
  const sessions = userIds.map((id) => member(id));
  const [creator, ...joiners] = sessions;
  creator.setExternalSender(server.externalSender());
  server.seedCreator(creator.userId);
  const adds = joiners.map((s) => server.addProposal(s.getSerializedKeyPackage(), s.userId));
  const result = creator.processProposals(Op.APPEND, SignallingServer.appendBatch(adds), joiners.map((s) => s.userId));
  assert.ok(result.commit && result.welcome);
  assert.ok(server.acceptCommit(result.commit, result.welcome));
  creator.processCommit(result.commit);
  for (const s of joiners) {
    s.setExternalSender(server.externalSender());
    s.processWelcome(result.welcome);
  }
  return { server, sessions };
}

// The server relays a batch of proposals to every member; each commits it,
// the server keeps `committer`'s commit (the first of the epoch) and relays
// it to everyone.
function commitThrough(server, committer, proposals, everyone) {
  const batch = SignallingServer.appendBatch(proposals);
  let result;
  const failures = new Map();
  for (const s of [committer, ...everyone.filter((m) => m !== committer)]) {
    try {
      const made = s.processProposals(Op.APPEND, batch);
      if (s === committer) result = made;
    } catch (e) {
      // A member that cannot commit the batch (it removes that member) still
      // stored the proposals and follows the winning commit.
      failures.set(s.userId, e);
    }
  }
  assert.ok(result && result.commit, 'the committer made a commit');
  assert.ok(server.acceptCommit(result.commit, result.welcome));
  for (const s of everyone) {
    try {
      s.processCommit(result.commit);
    } catch (e) {
      failures.set(s.userId, e);
    }
  }
  return { result, failures };
}

function assertSameEpoch(sessions) {
  const [first] = sessions;
  for (const s of sessions) {
    assert.equal(s.status, S.ACTIVE, s.userId);
    assert.equal(s.ready, true);
    assert.equal(s.epoch, first.epoch);
    assert.deepEqual(s.getEpochAuthenticator(), first.getEpochAuthenticator());
    assert.equal(s.voicePrivacyCode, first.voicePrivacyCode);
    assert.deepEqual(s.getUserIds(), first.getUserIds());
  }
  assert.match(first.voicePrivacyCode, /^\d{30}$/);
}

test('a session without a group', () => {
  const s = member(1);
  assert.deepEqual(s.getUserIds(), []);
  assert.equal(s.epoch, null);
  assert.equal(s.ownLeafIndex, null);
  assert.throws(() => s.processCommit(Buffer.from([0])), { message: 'Failed to process commit: NoGroup', code: 'GenericFailure' });
  assert.throws(() => s.processProposals(Op.APPEND, Buffer.from([0])), { message: 'Failed to process proposals: NoGroup' });
  assert.throws(() => s.processWelcome(Buffer.from('garbage')), { message: 'Failed to process welcome: NoExternalSender' });
  assert.equal(s.reset(), undefined);
  assert.equal(s.status, S.INACTIVE);
});

test('key packages: version, suite, own credential, fresh keys each time', () => {
  const s = member(1234);
  const a = s.getSerializedKeyPackage();
  const b = s.getSerializedKeyPackage();
  assert.deepEqual([...a.subarray(0, 4)], [0, 1, 0, 2]);
  assert.notDeepEqual(a, b);
  // The basic credential's identity is the user id as 8 big-endian bytes.
  assert.ok(a.includes(Buffer.concat([Buffer.from([0, 1, 8]), Buffer.from('00000000000004d2', 'hex')])));
  // The lifetime never expires.
  assert.ok(a.includes(Buffer.from('0000000000000000ffffffffffffffff', 'hex')));
  assert.equal(s.status, S.INACTIVE);
  const bad = new TESKSession(1, '5', '6', { private: Buffer.alloc(32), public: Buffer.alloc(65) });
  assert.throws(() => bad.getSerializedKeyPackage(), { message: /^Failed to create key package: CreateKeyPackageError\(/ });
});

test('setExternalSender creates a one-member pending group and refuses bad encodings', () => {
  const server = new SignallingServer({ channelId: CHANNEL });
  const s = member(42);
  s.setExternalSender(server.externalSender());
  assert.equal(s.status, S.PENDING);
  assert.equal(s.epoch, 0n);
  assert.equal(s.ownLeafIndex, 0);
  assert.deepEqual(s.getUserIds(), ['42']);
  assert.equal(s.getEpochAuthenticator().length, 32);

  const valid = server.externalSender();
  const cases = [
    [Buffer.concat([valid, Buffer.from([0])]), 'DeserializeExternalSender(TrailingData)'],
    [Buffer.concat([Buffer.from([0x40, 0x05]), Buffer.alloc(5), valid.subarray(66)]), 'DeserializeExternalSender(NonMinimalLength)'],
    [Buffer.alloc(0), 'DeserializeExternalSender(EndOfData)'],
  ];
  for (const [bytes, text] of cases) {
    assert.throws(() => s.setExternalSender(bytes), { message: `Failed to set external sender: ${text}` });
    // The old pending group was deleted before decoding: no group, INACTIVE.
    assert.equal(s.status, S.INACTIVE);
    assert.equal(s.epoch, null);
  }
  // A PENDING session may set a new external sender again.
  s.setExternalSender(new SignallingServer({ channelId: CHANNEL }).externalSender());
  assert.equal(s.epoch, 0n);
  assert.throws(() => s.processCommit(Buffer.from([0])), { message: 'Failed to process commit: PendingGroup' });
});

test('a call of four forms through the server and agrees on every epoch value', async () => {
  const { server, sessions } = formCall([10, 11, 12, 13]);
  assertSameEpoch(sessions);
  assert.equal(sessions[0].epoch, 1n);
  assert.deepEqual(sessions[0].getUserIds(), ['10', '11', '12', '13']);
  assert.deepEqual(sessions.map((s) => s.ownLeafIndex), [0, 1, 2, 3]);
  const [a, b] = sessions;
  const [ab, ba] = await Promise.all([a.getVerificationCode(b.userId), b.getVerificationCode(a.userId)]);
  assert.match(ab, /^\d{45}$/);
  assert.equal(ab, ba);
  const [fab, fba] = await Promise.all([a.getPairwiseFingerprint(0, b.userId), b.getPairwiseFingerprint(0, a.userId)]);
  assert.deepEqual(fab, fba);
  await assert.rejects(a.getVerificationCode('99'), { message: 'Failed to get key fingerprint pair: UserNotInGroup' });
  await assert.rejects(a.getPairwiseFingerprint(1, b.userId),
    { message: 'Failed to get key fingerprint pair: GeneratingKeyFingerprint(UnsupportedFormatVersion)' });
  assert.equal(server.epoch, 1n);
});

test('media keys follow the epochs: joiners, leavers and the 10-second window', (t) => {
  if (!hooks) return t.skip('test hooks are not exported (QUORLIN_TEST_HOOKS unset)');
  const { server, sessions } = formCall([20, 21, 22]);
  const [a, b, c] = sessions;
  const frame = Buffer.from('an opus packet of audio');
  const sealed = a.encryptOpus(frame);
  assert.notDeepEqual(sealed.subarray(0, frame.length), frame);
  for (const receiver of [b, c]) assert.deepEqual(receiver.decrypt(a.userId, q.MediaType.AUDIO, sealed), frame);
  // The sender's id in any decimal spelling, short or long.
  for (const id of [`+0${a.userId}`, `${'0'.repeat(40)}${a.userId}`]) {
    assert.deepEqual(b.decrypt(id, q.MediaType.AUDIO, a.encryptOpus(frame)), frame, id);
  }
  // Two frames of this epoch that B receives only after the next commit.
  const late1 = a.encryptOpus(frame);
  const late2 = a.encryptOpus(frame);

  // C leaves: its decryptor disappears everywhere, its group goes inactive.
  const { failures } = commitThrough(server, a, [server.removeProposal(c.userId)], sessions);
  assert.match(failures.get(c.userId).message, /^Failed to process commit: UpdatingRatchetsFailed\(ExportingSecretFailed\(/);
  assertSameEpoch([a, b]);
  assert.deepEqual(a.getUserIds(), ['20', '21']);
  assert.throws(() => a.decrypt(c.userId, q.MediaType.AUDIO, sealed), { message: 'Failed to decrypt: NoDecryptorForUser' });
  assert.throws(() => b.decrypt(c.userId, q.MediaType.AUDIO, sealed), { message: 'Failed to decrypt: NoDecryptorForUser' });

  // New-epoch frames open at once; old-epoch frames for 10 seconds only.
  const fresh = a.encryptOpus(frame);
  assert.deepEqual(b.decrypt(a.userId, q.MediaType.AUDIO, fresh), frame);
  hooks.advanceClock(9000);
  assert.deepEqual(b.decrypt(a.userId, q.MediaType.AUDIO, late1), frame);
  hooks.advanceClock(2000);
  assert.throws(() => b.decrypt(a.userId, q.MediaType.AUDIO, late2), {
    message: `Failed to decrypt: DecryptionFailed(NoValidCryptorFound { media_type: AUDIO, encrypted_size: ${late2.length}, plaintext_size: ${late2.length}, manager_count: 1 })`,
  });
  assert.deepEqual(b.decrypt(a.userId, q.MediaType.AUDIO, a.encryptOpus(frame)), frame);

  // A newcomer joins; everyone, the newcomer included, decrypts everyone.
  const d = member(23);
  const add = server.addProposal(d.getSerializedKeyPackage(), d.userId);
  const { result } = commitThrough(server, b, [add], [a, b]);
  assert.ok(result.welcome);
  d.setExternalSender(server.externalSender());
  d.processWelcome(result.welcome);
  assertSameEpoch([a, b, d]);
  for (const sender of [a, b, d]) {
    const protectedFrame = sender.encryptOpus(frame);
    for (const receiver of [a, b, d].filter((r) => r !== sender)) {
      assert.deepEqual(receiver.decrypt(sender.userId, q.MediaType.AUDIO, protectedFrame), frame);
    }
  }
});

test('proposal batches: recognized users, revocation, racing commits', () => {
  const server = new SignallingServer({ channelId: CHANNEL });
  const a = member(30);
  a.setExternalSender(server.externalSender());
  server.seedCreator(a.userId);
  const b = member(31);
  const addB = server.addProposal(b.getSerializedKeyPackage(), b.userId);
  const batch = SignallingServer.appendBatch([addB]);

  assert.throws(() => a.processProposals(Op.APPEND, batch, ['7']), { message: 'Failed to process proposals: UnexpectedUser(31)' });
  assert.throws(() => a.processProposals(Op.APPEND, batch, []), { message: 'Failed to process proposals: UnexpectedUser(31)' });
  assert.equal(a.status, S.PENDING);
  assert.throws(() => a.processProposals(Op.APPEND, batch, ['12', 'x']), { message: 'Invalid recognized user id', code: 'InvalidArg' });
  assert.throws(() => a.processProposals(Op.APPEND, batch, '12'), { message: 'Given napi value is not an array', code: 'InvalidArg' });
  assert.throws(() => a.processProposals(Op.APPEND, batch, [12]), { code: 'StringExpected' });
  assert.throws(() => a.processProposals(2, 'not a buffer'), {
    message: 'value `2` does not match any variant of enum `ProposalsOperationType`', code: 'InvalidArg' });
  assert.throws(() => a.processProposals('0', batch), { message: /^Failed to convert napi value into enum `ProposalsOperationType`\. NumberExpected, /, code: 'NumberExpected' });
  assert.throws(() => a.processProposals(Op.APPEND, Buffer.concat([batch, Buffer.from([0])])), {
    message: 'Failed to process proposals: DeserializeProposalFailed(TrailingData)' });

  // Accepted without a list (undefined and null alike): a commit and a welcome.
  const first = a.processProposals(Op.APPEND, batch, null);
  assert.deepEqual(Object.keys(first), ['commit', 'welcome']);
  assert.equal(a.status, S.AWAITING_RESPONSE);
  // Revoking everything drops the commit and goes back to PENDING (not ready yet).
  const none = a.processProposals(Op.REVOKE, server.revoke([addB]));
  assert.deepEqual(Object.keys(none), []);
  assert.equal(a.status, S.PENDING);
  assert.throws(() => a.processProposals(Op.REVOKE, SignallingServer.revokeBatch([addB])), {
    message: /^Failed to process proposals: RemovingPendingProposalFailed\(/ });
  assert.deepEqual(Object.keys(a.processProposals(Op.APPEND, vec())), []);

  // The same proposal committed by two members racing for one epoch: the
  // server keeps the first, the other member merges that one instead.
  const again = server.addProposal(b.getSerializedKeyPackage(), b.userId);
  const made = a.processProposals(Op.APPEND, SignallingServer.appendBatch([again]));
  assert.ok(server.acceptCommit(made.commit, made.welcome));
  a.processCommit(made.commit);
  b.setExternalSender(server.externalSender());
  b.processWelcome(made.welcome);
  const c = member(32);
  const e = member(33);
  const addC = server.addProposal(c.getSerializedKeyPackage(), c.userId);
  const addE = server.addProposal(e.getSerializedKeyPackage(), e.userId);
  const proposals = SignallingServer.appendBatch([addC, addE]);
  const fromA = a.processProposals(Op.APPEND, proposals);
  const fromB = b.processProposals(Op.APPEND, proposals);
  assert.equal(server.acceptCommit(fromB.commit, fromB.welcome), true);
  assert.equal(server.acceptCommit(fromA.commit, fromA.welcome), false);
  assert.equal(server.last.reason, 'WrongEpoch(1)');
  a.processCommit(fromB.commit);
  b.processCommit(fromB.commit);
  for (const s of [c, e]) {
    s.setExternalSender(server.externalSender());
    s.processWelcome(fromB.welcome);
  }
  assertSameEpoch([a, b, c, e]);
  // A welcome is refused once active, a foreign server's welcome is refused.
  assert.throws(() => c.processWelcome(fromB.welcome), { message: 'Failed to process welcome: AlreadyInGroup' });
  assert.throws(() => c.setExternalSender(server.externalSender()), { message: 'Failed to set external sender: AlreadyInGroup' });
  const stranger = member(34);
  stranger.setExternalSender(new SignallingServer({ channelId: CHANNEL }).externalSender());
  assert.throws(() => stranger.processWelcome(fromB.welcome), { message: /^Failed to process welcome: CreatingStagedWelcomeFailed\(/ });
});

test('commit errors leave the group where it was', () => {
  const { server, sessions } = formCall([40, 41]);
  const [a, b] = sessions;
  const next = a.processProposals(Op.APPEND, SignallingServer.appendBatch([server.addProposal(member(42).getSerializedKeyPackage(), '42')]));
  const cases = [
    [Buffer.concat([next.commit, Buffer.from([0])]), 'DeserializeMessage(TrailingData)'],
    [a.getSerializedKeyPackage(), /^DeserializeMessage\(/],
    [next.welcome, /^DeserializeMessage\(/],
  ];
  for (const [bytes, text] of cases) {
    assert.throws(() => b.processCommit(bytes), { message: typeof text === 'string' ? `Failed to process commit: ${text}` : new RegExp(`^Failed to process commit: ${text.source.slice(1)}`) });
    assert.equal(b.epoch, 1n);
  }
  // Another group's id (one byte longer) is refused before processing.
  const otherGroup = Buffer.from(next.commit);
  const longer = Buffer.concat([otherGroup.subarray(0, 4), Buffer.from([9]), otherGroup.subarray(5, 13), Buffer.from([0]), otherGroup.subarray(13)]);
  assert.throws(() => b.processCommit(longer), { message: 'Failed to process commit: MessageForDifferentGroup' });
  // A proposal message is no commit.
  const proposal = server.removeProposal(b.userId).message;
  assert.throws(() => b.processCommit(proposal), { message: 'Failed to process commit: ProcessedMessageNotStagedCommit' });
  assert.equal(b.epoch, 1n);
});

test('reset and reinit', () => {
  const { server, sessions } = formCall([50, 51]);
  const [a, b] = sessions;
  const keyPackage = member(52).getSerializedKeyPackage();
  assert.ok(keyPackage.length > 0);
  b.reset();
  assert.equal(b.status, S.INACTIVE);
  assert.equal(b.epoch, null);
  assert.deepEqual(b.getUserIds(), []);
  assert.equal(b.ready, true, 'reset keeps the media keys');
  assert.throws(() => b.processProposals(Op.APPEND, vec()), { message: 'Failed to process proposals: NoGroup' });

  assert.throws(() => a.reinit(0, '1', '2'), { message: 'Unsupported protocol version' });
  assert.equal(a.status, S.ACTIVE, 'argument errors leave the session untouched');
  assert.throws(() => a.reinit(2, '1', '2'), { message: 'Failed to re-initialize session: Init(UnsupportedProtocolVersion(2))' });
  assert.equal(a.status, S.INACTIVE);
  assert.equal(a.userId, '50');
  assert.equal(a.reinit(1, '60', '61'), undefined);
  assert.equal(a.status, S.PENDING, 'the stored external sender gives a new pending group');
  assert.equal(a.userId, '60');
  assert.equal(a.channelId, '61');
  assert.equal(a.ready, false);
  assert.equal(a.voicePrivacyCode, '');
  assert.deepEqual(a.getUserIds(), ['60']);
  assert.throws(() => a.encryptOpus(Buffer.from([1])), { message: 'Failed to encrypt: NotReady' });
  const fresh = member(70);
  fresh.reinit(1, '71', '72');
  assert.equal(fresh.status, S.INACTIVE);
  assert.equal(server.epoch, 1n);
});

// --- real encoder output across a call -------------------------------------

const fs = require('node:fs');
const path = require('node:path');
const fixtures = path.join(__dirname, '..', '..', '..', 'shared', 'fixtures');

function fixturesOrSkip(t) {
  if (fs.existsSync(fixtures)) return true;
  if (process.env.CI) assert.fail(`fixtures missing under CI: ${fixtures}`);
  t.skip('../shared/fixtures is not present');
  return false;
}

function opusPackets() {
  const data = fs.readFileSync(path.join(fixtures, 'opus_packets.bin'));
  const packets = [];
  for (let i = 0; i < data.length;) {
    const n = data.readUInt16BE(i);
    packets.push(data.subarray(i + 2, i + 2 + n));
    i += 2 + n;
  }
  return packets;
}

// Start codes 00 00 01 (followed by at least one byte), 4 bytes long when a
// zero precedes them.
function startCodes(b) {
  const found = [];
  for (let p = 0; p + 3 < b.length; p++) {
    if (b[p] === 0 && b[p + 1] === 0 && b[p + 2] === 1) found.push({ nal: p + 3, size: p > 0 && b[p - 1] === 0 ? 4 : 3 });
  }
  return found;
}

// One frame per access unit (each starts with an access unit delimiter).
function accessUnits(file) {
  const data = fs.readFileSync(path.join(fixtures, file));
  const starts = startCodes(data).filter((s) => (data[s.nal] & 0x1f) === 9).map((s) => s.nal - s.size);
  return starts.map((start, i) => data.subarray(start, starts[i + 1] ?? data.length));
}

// What a receiver gets back: every NAL unit behind a 4-byte start code.
function normalised(frame) {
  const codes = startCodes(frame);
  const parts = [];
  codes.forEach((s, i) => {
    if (s.nal >= frame.length - 1) return;
    const end = i + 1 < codes.length ? codes[i + 1].nal - codes[i + 1].size : frame.length;
    parts.push(Buffer.from([0, 0, 0, 1]), frame.subarray(s.nal, end));
  });
  return Buffer.concat(parts);
}

test('Opus and H.264 fixtures sent by every member decrypt at every other member', (t) => {
  if (!fixturesOrSkip(t)) return;
  const { sessions } = formCall([80, 81, 82]);
  const audio = opusPackets();
  const video = [...accessUnits('baseline_slices.h264'), ...accessUnits('high.h264')];
  assert.equal(audio.length, 51);
  assert.equal(video.length, 75);
  for (const sender of sessions) {
    const receivers = sessions.filter((s) => s !== sender);
    for (const packet of audio) {
      const sealed = sender.encryptOpus(packet);
      for (const r of receivers) assert.deepEqual(r.decrypt(sender.userId, q.MediaType.AUDIO, sealed), packet);
    }
    for (const frame of video) {
      const sealed = sender.encrypt(q.MediaType.VIDEO, q.Codec.H264, frame);
      for (const r of receivers) assert.deepEqual(r.decrypt(sender.userId, q.MediaType.VIDEO, sealed), normalised(frame));
    }
    const stats = sender.getEncryptionStats(q.MediaType.VIDEO);
    assert.equal(stats.successes, video.length);
    assert.equal(stats.failures, 0);
  }
  const received = sessions[0].getDecryptionStats(sessions[1].userId, q.MediaType.AUDIO);
  assert.deepEqual(Object.keys(received), ['successes', 'failures', 'duration', 'attempts', 'passthroughs']);
  assert.equal(received.successes, audio.length);
});

test('media across reset and reinit in the middle of a call', () => {
  const { sessions } = formCall([90, 91]);
  const [a, b] = sessions;
  const frame = Buffer.from('still talking');
  a.reset();
  // Reset leaves the group but keeps the last keys: media goes on.
  assert.deepEqual(b.decrypt(a.userId, q.MediaType.AUDIO, a.encryptOpus(frame)), frame);
  b.reinit(1, '92', CHANNEL);
  // Reinit starts over: new identity, no keys, no decryptors.
  assert.throws(() => b.encryptOpus(frame), { message: 'Failed to encrypt: NotReady' });
  assert.throws(() => b.decrypt(a.userId, q.MediaType.AUDIO, a.encryptOpus(frame)), { message: 'Failed to decrypt: NoDecryptorForUser' });
  assert.equal(b.status, S.PENDING);
  assert.equal(b.userId, '92');
});
