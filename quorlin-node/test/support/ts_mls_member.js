'use strict';
// A call participant built on ts-mls, an independent RFC 9420 implementation,
// for ciphersuite MLS_128_DHKEMP256_AES128GCM_SHA256_P256. It joins or
// creates the same group as our sessions, takes the signalling server's
// proposals, commits, and computes exporter values and epoch authenticators
// from its own key schedule.
//
// Two habits of ts-mls 1.6.4 differ from RFC 9420 and are worked around here,
// never by changing what our sessions send or expect:
// - its generated P-256 signature keys are compressed points; RFC 9420 §5.1.1
//   wants the uncompressed form, so the member's key pair is made here;
// - it reads (and its encoder writes) the external_senders extension as one
//   bare ExternalSender per extension, where RFC 9420 §12.1.8.1 has one
//   extension holding the vector ExternalSender external_senders<V>. The
//   group keeps the RFC form (it is hashed into the GroupContext); only the
//   signature check of an external proposal runs on a view that lists the
//   senders the way ts-mls reads them.

const { vec, u64, Reader } = require('./tls');

const SUITE = 'MLS_128_DHKEMP256_AES128GCM_SHA256_P256';

let loaded;
// ts-mls is an ES module; it is loaded once, on first use.
function tsMls() {
  loaded ??= (async () => {
    const [mls, keyPackage, welcome, externalSender, { p256 }] = await Promise.all([
      import('ts-mls'), import('ts-mls/keyPackage.js'), import('ts-mls/welcome.js'),
      import('ts-mls/externalSender.js'), import('@noble/curves/nist.js')]);
    const cs = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName(SUITE));
    return { mls, keyPackage, welcome, externalSender, p256, cs };
  })();
  return loaded;
}

// The GroupContext extension of RFC 9420 §12.1.8.1: one extension whose
// data is the vector of ExternalSender structures.
function externalSendersExtension(...externalSenders) {
  return { extensionType: 'external_senders', extensionData: new Uint8Array(vec(...externalSenders)) };
}

// The same extension list as ts-mls reads external senders: the RFC vector
// split into one extension per ExternalSender, in vector order, so that
// sender_index i names the i-th.
function asTsMlsExternalSenders(m, extensions) {
  return extensions.flatMap((extension) => {
    if (extension.extensionType !== 'external_senders') return [extension];
    const reader = new Reader(extension.extensionData);
    const senders = new Uint8Array(reader.vec());
    if (!reader.done) throw new Error('external_senders is not one vector');
    const split = [];
    for (let offset = 0; offset < senders.length;) {
      const decoded = m.externalSender.decodeExternalSender(senders, offset);
      if (!decoded) throw new Error('external_senders holds a malformed ExternalSender');
      split.push({ extensionType: 'external_senders', extensionData: senders.slice(offset, offset + decoded[1]) });
      offset += decoded[1];
    }
    return split;
  });
}

const toBuffer = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);

class TsMlsMember {
  constructor(m, userId, keyPackage) {
    this.m = m;
    this.userId = String(userId);
    this.keys = keyPackage;  // { publicPackage, privatePackage }
    this.state = undefined;
  }

  // A new participant with a fresh key package whose basic credential holds
  // the user id as 8 big-endian bytes (as our sessions' credentials do), and
  // ts-mls's default lifetime ({ notBefore, notAfter } in Unix seconds as
  // BigInts) unless one is given.
  static async create(userId, lifetime = undefined) {
    const m = await tsMls();
    const signKey = m.p256.utils.randomSecretKey();
    const keyPackage = await m.mls.generateKeyPackageWithKey(
      { credentialType: 'basic', identity: new Uint8Array(u64(BigInt(userId))) },
      m.mls.defaultCapabilities(), lifetime ?? m.mls.defaultLifetime, [],
      { signKey, publicKey: m.p256.getPublicKey(signKey, false) }, m.cs);
    return new TsMlsMember(m, userId, keyPackage);
  }

  // The KeyPackage as the server relays it (no MLSMessage framing).
  keyPackage() { return toBuffer(this.m.keyPackage.encodeKeyPackage(this.keys.publicPackage)); }

  // A one-member group with the given GroupContext extensions. ts-mls
  // refuses the RFC form of external_senders at creation (it decodes the
  // vector as a bare ExternalSender), so the extensions are set on the group
  // right after: at epoch 0 nothing has been derived from them yet.
  async createGroup(groupId, extensions = []) {
    const { mls, cs } = this.m;
    const state = await mls.createGroup(new Uint8Array(groupId), this.keys.publicPackage, this.keys.privatePackage, [], cs);
    this.state = { ...state, groupContext: { ...state.groupContext, extensions } };
  }

  // Joins from a Welcome (no MLSMessage framing); the tree comes from the
  // GroupInfo's ratchet_tree extension.
  async join(welcome) {
    const { mls, cs } = this.m;
    const [decoded] = this.m.welcome.decodeWelcome(new Uint8Array(welcome), 0);
    this.state = await mls.joinGroup(decoded, this.keys.publicPackage, this.keys.privatePackage, mls.emptyPskIndex, cs);
  }

  // One proposal of the server (an MLSMessage holding a PublicMessage signed
  // by an external sender), verified and kept for the next commit.
  async receiveProposal(message) {
    const { mls, cs } = this.m;
    const publicMessage = this.decodePublicMessage(message);
    const groupContext = this.state.groupContext;
    const view = { ...this.state, groupContext: { ...groupContext, extensions: asTsMlsExternalSenders(this.m, groupContext.extensions) } };
    const { newState } = await mls.processPublicMessage(view, publicMessage, mls.emptyPskIndex, cs);
    this.state = { ...newState, groupContext };
  }

  // A commit of another member (an MLSMessage holding a PublicMessage).
  async processCommit(commit) {
    const { mls, cs } = this.m;
    const { newState } = await mls.processPublicMessage(this.state, this.decodePublicMessage(commit), mls.emptyPskIndex, cs);
    this.state = newState;
  }

  // Commits the kept proposals plus Adds of the given key packages and
  // Removes of the given leaves (by value), as a PublicMessage unless
  // `privateMessage`, with the ratchet_tree extension in the Welcome's
  // GroupInfo unless `ratchetTree` is false. ts-mls adds an UpdatePath
  // exactly when RFC 9420 §12.4 requires one (any proposal other than Add,
  // or none at all). Returns the commit and the Welcome (no MLSMessage
  // framing) when members were added. The member moves to the new epoch at
  // once unless `keep` is false (a commit racing others, which the server
  // may drop).
  // `extra` holds further proposals by value, in ts-mls's form (for example
  // a GroupContextExtensions or ReInit proposal).
  async commit({ add = [], remove = [], extra = [], keep = true, privateMessage = false, ratchetTree = true } = {}) {
    const { mls, cs } = this.m;
    const proposals = [
      ...add.map((bytes) => ({ proposalType: 'add', add: { keyPackage: this.m.keyPackage.decodeKeyPackage(new Uint8Array(bytes), 0)[0] } })),
      ...remove.map((leaf) => ({ proposalType: 'remove', remove: { removed: leaf } })),
      ...extra,
    ];
    const result = await mls.createCommit({ state: this.state, cipherSuite: cs },
      { extraProposals: proposals, wireAsPublicMessage: !privateMessage, ratchetTreeExtension: ratchetTree });
    if (keep) this.state = result.newState;
    return {
      commit: toBuffer(mls.encodeMlsMessage(result.commit)),
      welcome: result.welcome && toBuffer(this.m.welcome.encodeWelcome(result.welcome)),
      hasPath: result.commit.publicMessage?.content.commit.path !== undefined,
    };
  }

  // The PublicMessage inside exactly the given MLSMessage bytes.
  decodePublicMessage(bytes) {
    const decoded = this.m.mls.decodeMlsMessage(new Uint8Array(bytes), 0);
    if (!decoded || decoded[1] !== bytes.length || decoded[0].wireformat !== 'mls_public_message') {
      throw new Error('not one MLSMessage holding a PublicMessage');
    }
    return decoded[0].publicMessage;
  }

  get epoch() { return this.state.groupContext.epoch; }
  epochAuthenticator() { return toBuffer(this.state.keySchedule.epochAuthenticator); }

  // MLS-Exporter(label, context, length) of RFC 9420 §8.5 for this epoch.
  async exportSecret(label, context, length) {
    return toBuffer(await this.m.mls.mlsExporter(this.state.keySchedule.exporterSecret, label,
      new Uint8Array(context), length, this.m.cs));
  }

  // The user id in each leaf slot (null for a blank leaf), as the server
  // tracks them.
  leaves() {
    const leaves = this.state.ratchetTree.filter((_, i) => i % 2 === 0);
    return leaves.map((node) => (node ? Buffer.from(node.leaf.credential.identity).readBigUInt64BE().toString() : null));
  }

  // The member user ids in leaf order, as our sessions' getUserIds lists them.
  userIds() { return this.leaves().filter((id) => id !== null); }
}

module.exports = { TsMlsMember, externalSendersExtension };
