// Key package lifetimes through the sessions, on the session's calendar
// clock (the setWallClock test hook): an Add whose key package is not valid
// now is refused, and so is a Welcome whose tree holds a leaf that is not
// valid at the joiner's time, within the documented one-hour tolerance.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const q = require('../..');
const { SignallingServer } = require('./support/signalling_server');
const { ReferenceServer } = require('./support/reference_server');
const { TsMlsMember } = require('./support/ts_mls_member');

const { TESKSession, ProposalsOperationType: Op, SessionStatus: S } = q;
const hooks = q.__testHooks;
const CHANNEL = '919';
const NOW = 1_900_000_000;    // the calendar time the creator sees
const TOLERANCE = 3600;       // seconds of clock skew a lifetime is stretched by
// A ts-mls member whose key package is valid for ten minutes either side of NOW.
const LIFETIME = { notBefore: BigInt(NOW - 600), notAfter: BigInt(NOW + 600) };

function member(userId, unixSeconds) {
  const session = new TESKSession(1, String(userId), CHANNEL);
  hooks.setWallClock(session, unixSeconds);
  return session;
}

// The package's server checks a key package's lifetime on the real clock
// and does not propose these (valid around NOW only); the reference server
// relays them so that the sessions' checks on their own clocks show.
test('the server does not propose a key package outside its lifetime', async () => {
  const t = await TsMlsMember.create(103, LIFETIME);
  const server = new SignallingServer({ channelId: CHANNEL });
  assert.throws(() => server.addProposal(t.keyPackage(), t.userId),
    { message: 'Failed to propose: InvalidKeyPackage(InvalidKeyPackage(InvalidKeyPackageLeaf(OutsideLifetime)))' });
  assert.deepEqual(server.pending, []);
});

function creator(server, unixSeconds) {
  const session = member(101, unixSeconds);
  session.setExternalSender(server.externalSender());
  server.seedCreator(session.userId);
  return session;
}

test('an Add is committed only while its key package is valid on the committer\'s clock', { skip: !hooks }, async () => {
  const t = await TsMlsMember.create(103, LIFETIME);
  const cases = [
    { name: 'expired beyond the tolerance', at: NOW + 600 + TOLERANCE + 1, ok: false },
    { name: 'not valid yet beyond the tolerance', at: NOW - 600 - TOLERANCE - 1, ok: false },
    { name: 'expired within the tolerance', at: NOW + 600 + TOLERANCE, ok: true },
    { name: 'within the lifetime', at: NOW, ok: true },
  ];
  for (const { name, at, ok } of cases) {
    const server = new ReferenceServer({ channelId: CHANNEL });
    const a = creator(server, at);
    const batch = ReferenceServer.appendBatch([server.addProposal(t.keyPackage(), t.userId)]);
    if (ok) {
      assert.ok(a.processProposals(Op.APPEND, batch, [t.userId]).commit, name);
      assert.equal(a.status, S.AWAITING_RESPONSE, name);
    } else {
      assert.throws(() => a.processProposals(Op.APPEND, batch, [t.userId]), {
        message: 'Failed to process proposals: MessageProcessingFailed(InvalidKeyPackage(InvalidKeyPackageLeaf(OutsideLifetime)))',
      }, name);
      assert.equal(a.status, S.PENDING, name);
    }
  }
});

test('a joiner refuses a tree whose key package leaf is not valid on its own clock', { skip: !hooks }, async () => {
  const server = new ReferenceServer({ channelId: CHANNEL });
  const a = creator(server, NOW);
  // The ts-mls member is added and never commits: its leaf keeps the key
  // package's lifetime.
  const t = await TsMlsMember.create(103, LIFETIME);
  const first = a.processProposals(Op.APPEND, ReferenceServer.appendBatch([server.addProposal(t.keyPackage(), t.userId)]), [t.userId]);
  assert.ok(server.acceptCommit(first.commit));
  a.processCommit(first.commit);

  const b = member(102, NOW + 86400);
  const second = a.processProposals(Op.APPEND,
    ReferenceServer.appendBatch([server.addProposal(b.getSerializedKeyPackage(), b.userId)]), [b.userId]);
  assert.ok(server.acceptCommit(second.commit));
  a.processCommit(second.commit);
  b.setExternalSender(server.externalSender());
  assert.throws(() => b.processWelcome(second.welcome), {
    message: 'Failed to process welcome: CreatingStagedWelcomeFailed(InvalidRatchetTree(InvalidLeaf { leaf_index: 1, error: OutsideLifetime }))',
  });
  assert.equal(b.status, S.PENDING);

  // An hour late is within the tolerance.
  hooks.setWallClock(b, NOW + 600 + TOLERANCE);
  b.processWelcome(second.welcome);
  assert.equal(b.status, S.ACTIVE);
  assert.ok(b.getEpochAuthenticator().equals(a.getEpochAuthenticator()));
});
