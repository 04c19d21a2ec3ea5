'use strict';
// A signalling server written apart from the package's own, in plain
// JavaScript: an RFC 9420 external sender with its own P-256 key, which signs
// Add and Remove proposals for the current group_id and epoch, batches them
// as a proposals vector, and tracks the roster from the commits it relays
// (the first commit of an epoch wins; later ones for the same epoch are
// dropped). It checks nothing else: tests use it as an independent record
// of epochs and rosters beside the package's server, and as the server that
// relays what a careful one would refuse (Adds of members, key packages out
// of their lifetime) so that the sessions' own checks can be seen.

const crypto = require('node:crypto');
const { u8, u16, u32, u64, vec, Reader } = require('./tls');

const MLS10 = 1;
const WIRE_PUBLIC_MESSAGE = 1;
const SENDER_EXTERNAL = 2;
const CONTENT_PROPOSAL = 2;
const PROPOSAL_ADD = 1;
const PROPOSAL_REMOVE = 3;
const CREDENTIAL_BASIC = 1;

function userIdBytes(userId) { return u64(BigInt(userId)); }

// The order n of P-256. An ECDSA signature (r, s) and (r, n - s) both
// verify; the server sends only the low form (s <= n/2), as members do.
const P256_ORDER = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551n;

function derInteger(value) {
  let hex = value.toString(16);
  if (hex.length % 2) hex = `0${hex}`;
  let bytes = Buffer.from(hex, 'hex');
  if (bytes[0] & 0x80) bytes = Buffer.concat([Buffer.from([0]), bytes]);
  return Buffer.concat([Buffer.from([0x02, bytes.length]), bytes]);
}

// A raw r || s signature (32 bytes each) as DER, s in its low form.
function lowSDer(raw) {
  const r = BigInt(`0x${raw.subarray(0, 32).toString('hex')}`);
  let s = BigInt(`0x${raw.subarray(32, 64).toString('hex')}`);
  if (s > P256_ORDER / 2n) s = P256_ORDER - s;
  const body = Buffer.concat([derInteger(r), derInteger(s)]);
  return Buffer.concat([Buffer.from([0x30, body.length]), body]);
}

class ReferenceServer {
  constructor({ channelId, identity = 'signalling-server' }) {
    this.groupId = userIdBytes(channelId);
    this.epoch = 0n;
    const ecdh = crypto.createECDH('prime256v1');
    ecdh.generateKeys();
    this.publicKey = ecdh.getPublicKey();  // 65-byte uncompressed point
    const x = this.publicKey.subarray(1, 33), y = this.publicKey.subarray(33, 65);
    this.privateKey = crypto.createPrivateKey({
      key: { kty: 'EC', crv: 'P-256', x: x.toString('base64url'), y: y.toString('base64url'),
        d: ecdh.getPrivateKey().toString('base64url') },
      format: 'jwk',
    });
    this.credential = Buffer.concat([u16(CREDENTIAL_BASIC), vec(Buffer.from(identity))]);
    // Leaf slots of the group as the server tracks them: user id or null.
    this.leaves = [];
    this.pending = [];  // proposals sent and not yet committed: { kind, userId }
    this.committedEpochs = new Set();
    // Every commit offered to acceptCommit, in order, with whether it won:
    // what a misbehaving server could relay again later.
    this.history = [];
  }

  // The ExternalSender structure: signature_key<V>, credential.
  externalSender() { return Buffer.concat([vec(this.publicKey), this.credential]); }

  // SignWithLabel(key, "FramedContentTBS", FramedContentTBS) for an external
  // sender (no GroupContext in the TBS), DER-encoded ECDSA over SHA-256
  // with a low s.
  sign(label, content) {
    const signContent = Buffer.concat([vec(Buffer.from(`MLS 1.0 ${label}`)), vec(content)]);
    return lowSDer(crypto.sign('sha256', signContent, { key: this.privateKey, dsaEncoding: 'ieee-p1363' }));
  }

  proposalMessage(proposal) {
    const framedContent = Buffer.concat([
      vec(this.groupId), u64(this.epoch), u8(SENDER_EXTERNAL), u32(0), vec(Buffer.alloc(0)),
      u8(CONTENT_PROPOSAL), proposal]);
    const tbs = Buffer.concat([u16(MLS10), u16(WIRE_PUBLIC_MESSAGE), framedContent]);
    const auth = vec(this.sign('FramedContentTBS', tbs));
    const message = Buffer.concat([u16(MLS10), u16(WIRE_PUBLIC_MESSAGE), framedContent, auth]);
    // ProposalRef = RefHash("MLS 1.0 Proposal Reference", AuthenticatedContent)
    const authenticatedContent = Buffer.concat([u16(WIRE_PUBLIC_MESSAGE), framedContent, auth]);
    const ref = crypto.createHash('sha256')
      .update(Buffer.concat([vec(Buffer.from('MLS 1.0 Proposal Reference')), vec(authenticatedContent)]))
      .digest();
    return { message, ref };
  }

  addProposal(keyPackage, userId) {
    const p = this.proposalMessage(Buffer.concat([u16(PROPOSAL_ADD), keyPackage]));
    this.pending.push({ kind: 'add', userId: String(userId), ref: p.ref });
    return p;
  }

  removeProposal(userId) {
    const leaf = this.leaves.indexOf(String(userId));
    if (leaf < 0) throw new Error(`user ${userId} is not in the group`);
    const p = this.proposalMessage(Buffer.concat([u16(PROPOSAL_REMOVE), u32(leaf)]));
    this.pending.push({ kind: 'remove', userId: String(userId), ref: p.ref });
    return p;
  }

  // The proposals argument of processProposals: one vector holding the
  // messages (APPEND) or the references (REVOKE, each itself a vector).
  static appendBatch(proposals) { return vec(...proposals.map((p) => p.message)); }
  static revokeBatch(proposals) { return vec(...proposals.map((p) => vec(p.ref))); }

  revoke(proposals) {
    const refs = new Set(proposals.map((p) => p.ref.toString('hex')));
    this.pending = this.pending.filter((p) => !refs.has(p.ref.toString('hex')));
    return ReferenceServer.revokeBatch(proposals);
  }

  // The group creator's own leaf (the session that commits first holds leaf 0).
  seedCreator(userId) { this.leaves = [String(userId)]; }

  // A commit relayed for the current epoch: the first one wins and moves the
  // server's view of the tree on; the rest are dropped (returns false).
  acceptCommit(commit) {
    const epoch = readEpoch(commit);
    const accepted = epoch === this.epoch && !this.committedEpochs.has(epoch);
    this.history.push({ epoch, commit, accepted });
    if (!accepted) return false;
    this.committedEpochs.add(epoch);
    // Removes first, then adds into the leftmost blank leaves (RFC 9420 §12.3).
    for (const p of this.pending.filter((x) => x.kind === 'remove')) {
      this.leaves[this.leaves.indexOf(p.userId)] = null;
    }
    for (const p of this.pending.filter((x) => x.kind === 'add')) {
      const blank = this.leaves.indexOf(null);
      if (blank >= 0) this.leaves[blank] = p.userId; else this.leaves.push(p.userId);
    }
    while (this.leaves.length > 0 && this.leaves[this.leaves.length - 1] === null) this.leaves.pop();
    this.pending = [];
    this.epoch += 1n;
    return true;
  }
}

// The epoch of a PublicMessage commit (MLSMessage framing).
function readEpoch(mlsMessage) {
  const r = new Reader(mlsMessage);
  r.u16();  // version
  r.u16();  // wire format
  r.vec();  // group_id
  return r.u64();
}

module.exports = { ReferenceServer, readEpoch };
