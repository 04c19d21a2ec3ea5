'use strict';
// The call's signalling server as tests drive it: the package's own native
// server call (what quorlin/server runs for each call), held in memory and
// used synchronously, with the small vocabulary the tests speak: one
// proposal per addProposal/removeProposal, batches assembled by the test,
// and acceptCommit answering whether a commit won its epoch. Every commit
// offered is kept in `history`, with the server's reason for a refusal.

const q = require('../../..');
const { u64, vec, Reader } = require('./tls');
const { readEpoch } = require('./reference_server');

const WIRE_PUBLIC_MESSAGE = 1;
const SENDER_MEMBER = 1;

class SignallingServer {
  constructor({ channelId, serverId = '1', signingKeyPair = q.generateP256Keypair() }) {
    this.call = new q.ServerCall(String(channelId), serverId, signingKeyPair);
    this.groupId = u64(BigInt(channelId));
    this.creator = null;
    this.history = [];
  }

  get epoch() { return this.call.epoch; }
  // Outstanding proposals: [{ ref, kind, userId }].
  get pending() { return this.call.pendingProposals(); }
  roster() { return this.call.roster(); }

  externalSender() { return this.call.externalSender(); }

  seedCreator(userId, keyPackage) {
    this.creator = String(userId);
    if (keyPackage === undefined) this.call.setCreator(this.creator); else this.call.setCreator(this.creator, keyPackage);
  }

  addProposal(keyPackage, userId) {
    return single(this.call.propose({ add: [{ userId: String(userId), keyPackage }] }));
  }

  removeProposal(userId) {
    return single(this.call.propose({ remove: [String(userId)] }));
  }

  // The Remove of the user's stale leaf and the Add of its new key package:
  // { batch, refs }, the batch ready for processProposals.
  rejoin(userId, keyPackage) { return this.call.rejoin(String(userId), keyPackage); }

  // The proposals argument of processProposals: one vector holding the
  // messages (APPEND) or the references (REVOKE, each itself a vector).
  static appendBatch(proposals) { return vec(...proposals.map((p) => p.message)); }
  static revokeBatch(proposals) { return vec(...proposals.map((p) => vec(p.ref))); }

  revoke(proposals) { return this.call.revoke(proposals.map((p) => p.ref)); }

  // A commit relayed for the current epoch, from the member whose leaf sent
  // it (a real server knows the sender from its connection): true when it
  // wins the epoch. The decision is kept as `last` and in `history`.
  acceptCommit(commit, welcome, from = this.senderOf(commit)) {
    const decision = welcome ? this.call.processCommit(from, commit, welcome) : this.call.processCommit(from, commit);
    this.last = decision;
    this.history.push({ epoch: readEpoch(commit), commit, accepted: decision.accepted, reason: decision.reason });
    return decision.accepted;
  }

  // The user at the sender leaf of a PublicMessage commit: the roster's, or
  // the creator for the founding commit (its leaf 0 is in no roster yet).
  senderOf(commit) {
    try {
      const r = new Reader(commit);
      r.u16();
      if (r.u16() !== WIRE_PUBLIC_MESSAGE) return '0';
      r.vec();
      r.u64();
      if (r.u8() !== SENDER_MEMBER) return '0';
      const leaf = r.u32();
      const entry = this.call.roster().find((m) => m.leaf === leaf);
      if (entry) return entry.userId;
      return leaf === 0 && this.creator ? this.creator : '0';
    } catch {
      return '0';
    }
  }
}

// The batch of one proposal as { message, ref }: the batch is a vector of
// MLSMessages, here of exactly one.
function single({ batch, refs }) {
  const r = new Reader(batch);
  const message = Buffer.from(r.vec());
  if (!r.done || refs.length !== 1) throw new Error('expected a batch of one proposal');
  return { message, ref: refs[0] };
}

module.exports = { SignallingServer, readEpoch };
