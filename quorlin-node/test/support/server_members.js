'use strict';
// The clients' side of calls served by quorlin/server, as a signalling
// connection would run it: every batch the server signs goes to the
// members, the commits they make go to the server, and the server's
// decision says who gets the winning commit and who its Welcome.

const assert = require('node:assert/strict');

const q = require('../../..');

class CallMembers {
  // `server` is anything with CallServer's async methods (a CallServer, or a
  // proxy to one in another process).
  constructor(server, channelId) {
    this.server = server;
    this.channelId = channelId;
    this.sessions = new Map();
  }

  session(userId) {
    let s = this.sessions.get(userId);
    if (!s) {
      s = new q.TESKSession(1, userId, this.channelId);
      if (q.__testHooks) q.__testHooks.useManualClock(s);
      this.sessions.set(userId, s);
    }
    return s;
  }

  keyPackage(userId) { return { userId, keyPackage: this.session(userId).getSerializedKeyPackage() }; }

  // The creator's pending group takes the Adds of the joiners: epoch 1.
  async found(creatorId, joinerIds) {
    const creator = this.session(creatorId);
    creator.setExternalSender(await this.server.externalSender(this.channelId));
    await this.server.setCreator(this.channelId, creatorId);
    const { batch } = await this.server.propose(this.channelId, { add: joinerIds.map((id) => this.keyPackage(id)) });
    const made = creator.processProposals(q.ProposalsOperationType.APPEND, batch, joinerIds);
    const decision = await this.offer(creatorId, made);
    assert.equal(decision.accepted, true, decision.reason);
    return decision;
  }

  // Every listed member stores the batch and commits it: userId -> the
  // commit and Welcome it made, or the error it threw (a member cannot
  // commit its own removal).
  relay(batch, userIds) {
    const made = new Map();
    for (const id of userIds) {
      try {
        made.set(id, this.session(id).processProposals(q.ProposalsOperationType.APPEND, batch));
      } catch (e) {
        made.set(id, e);
      }
    }
    return made;
  }

  // A member's commit to the server; when it wins, the commit and the
  // Welcome go where the server says.
  async offer(fromUserId, made) {
    const decision = await this.server.processCommit(this.channelId, fromUserId, made.commit, made.welcome);
    if (decision.accepted) await this.route(decision, made);
    return decision;
  }

  async route(decision, { commit, welcome }) {
    for (const id of decision.commitTo) this.session(id).processCommit(commit);
    if (decision.welcomeTo.length === 0) return;
    const externalSender = await this.server.externalSender(this.channelId);
    for (const id of decision.welcomeTo) {
      const s = this.session(id);
      s.setExternalSender(externalSender);
      s.processWelcome(welcome);
    }
  }

  // The server's roster and epoch are every member's, and the members agree
  // on the epoch's values.
  async assertConverged(expectedUserIds) {
    const roster = await this.server.roster(this.channelId);
    const epoch = await this.server.epoch(this.channelId);
    const userIds = roster.map((m) => m.userId);
    if (expectedUserIds) assert.deepEqual([...userIds].sort(), [...expectedUserIds].sort());
    const [first] = userIds.map((id) => this.session(id));
    for (const { userId, leaf } of roster) {
      const s = this.session(userId);
      assert.equal(s.status, q.SessionStatus.ACTIVE, userId);
      assert.equal(s.epoch, epoch, userId);
      assert.equal(s.ownLeafIndex, leaf, userId);
      assert.deepEqual(s.getUserIds(), userIds, userId);
      assert.deepEqual(s.getEpochAuthenticator(), first.getEpochAuthenticator(), userId);
      assert.equal(s.voicePrivacyCode, first.voicePrivacyCode, userId);
    }
    assert.match(first.voicePrivacyCode, /^\d{30}$/);
    return { roster, epoch };
  }
}

module.exports = { CallMembers };
