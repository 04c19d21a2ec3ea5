// Well-formed RFC 9420 structures with recognisable contents, for the
// codec, framing and fuzzing tests. The keys are fixed byte patterns, not
// real keys: nothing here is meant to verify.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "mls/messages.h"

namespace base = ::quorlin::base;

namespace mls_samples {

// Builds sample MLS values from the bottom up: byte patterns fill keys, tags and signatures,
// leaves go into key packages and the tree, and those go into group info, commits and proposals,
// which message can wrap. No state is shared, so equal arguments give equal values. The handshake
// and application samples repeat one group id and epoch 7, matching group_context, and must change
// together. A pattern counts up from its seed and wraps at 256: size 3 with seed 0xff gives ff 00
// 01.
inline base::Bytes pattern(size_t size, uint8_t seed) {
  base::Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i);
  return out;
}

inline mls::Capabilities capabilities() {
  return {{mls::ProtocolVersion::mls10},
          {mls::CipherSuiteId::mls_128_dhkemp256_aes128gcm_sha256_p256, static_cast<mls::CipherSuiteId>(0x0a0a)},
          {static_cast<mls::ExtensionType>(0xff00)},
          {static_cast<mls::ProposalType>(0xff01)},
          {mls::CredentialType::basic}};
}

inline mls::LeafNode leaf_node(uint8_t seed, mls::LeafNode::Source source = mls::Lifetime{1000, 2000}) {
  mls::LeafNode leaf;
  // 65 bytes is the length of an uncompressed P-256 point. Only the length is realistic: such a
  // point starts with 0x04, while this starts with the seed.
  leaf.encryption_key = {pattern(65, seed)};
  // The addition is done in int, so the cast brings it back to a byte; seed 0xff gives 0x00 here.
  leaf.signature_key = {pattern(65, static_cast<uint8_t>(seed + 1))};
  leaf.credential = mls::Credential::basic(base::u64_be(seed));
  leaf.capabilities = capabilities();
  leaf.source = std::move(source);
  // The data is itself an encoded vector: length 3, then the three bytes of "app". Changing the
  // text means changing the 0x03 too.
  leaf.extensions.extensions.push_back({mls::ExtensionType::application_id, {0x03, 'a', 'p', 'p'}});
  leaf.signature = pattern(71, static_cast<uint8_t>(seed + 2));
  return leaf;
}

inline mls::KeyPackage key_package(uint8_t seed) {
  mls::KeyPackage kp;
  kp.cipher_suite = mls::CipherSuiteId::mls_128_dhkemp256_aes128gcm_sha256_p256;
  kp.init_key = {pattern(65, static_cast<uint8_t>(seed + 3))};
  // Relies on the default source, since a leaf in a key package must carry a lifetime.
  kp.leaf_node = leaf_node(seed);
  kp.extensions.extensions.push_back({static_cast<mls::ExtensionType>(0x7a7a), {}});
  kp.signature = pattern(70, static_cast<uint8_t>(seed + 4));
  return kp;
}

inline mls::ExternalSender external_sender() { return {{pattern(65, 0x40)}, mls::Credential::basic(base::u64_be(42))}; }

// Leaves 0 and 2 present, leaf 1 blank, one parent above 0 and 1.
inline mls::RatchetTreeExtension ratchet_tree() {
  // Entries are in array order, leaves at even indexes and parents at odd ones, so 0, 2 and 4 are
  // leaves 0, 1 and 2. The blank needs its own entry or later nodes would shift. A four-leaf tree
  // has seven nodes; the last two are blank and left off, as RFC 9420 requires.
  mls::RatchetTreeExtension tree;
  tree.nodes.push_back(mls::Node{leaf_node(0x10, mls::CommitSource{pattern(32, 0x11)})});
  tree.nodes.push_back(mls::Node{mls::ParentNode{{pattern(65, 0x20)}, {}, {1}}});
  tree.nodes.push_back(std::nullopt);
  tree.nodes.push_back(mls::Node{mls::ParentNode{{pattern(65, 0x21)}, pattern(32, 0x22), {}}});
  tree.nodes.push_back(mls::Node{leaf_node(0x30, mls::UpdateSource{})});
  return tree;
}

inline mls::GroupContext group_context() {
  mls::GroupContext context;
  context.cipher_suite = mls::CipherSuiteId::mls_128_dhkemp256_aes128gcm_sha256_p256;
  context.group_id = base::u64_be(0x0102030405060708);
  context.epoch = 7;
  context.tree_hash = pattern(32, 0x50);
  context.confirmed_transcript_hash = pattern(32, 0x51);
  // This sender sits at index 0, the index external_proposal names.
  mls::ExternalSendersExtension senders{{external_sender()}};
  (void)context.extensions.set(senders);
  return context;
}

inline mls::GroupInfo group_info() {
  mls::GroupInfo info;
  info.group_context = group_context();
  (void)info.extensions.set(ratchet_tree());
  info.confirmation_tag = pattern(32, 0x60);
  // Leaf 2 is occupied in ratchet_tree, whereas leaf 1 is blank and could not sign.
  info.signer = 2;
  info.signature = pattern(72, 0x61);
  return info;
}

inline mls::Welcome welcome() {
  mls::Welcome w;
  w.cipher_suite = mls::CipherSuiteId::mls_128_dhkemp256_aes128gcm_sha256_p256;
  w.secrets.push_back({{pattern(32, 0x70)}, {pattern(65, 0x71), pattern(60, 0x72)}});
  w.secrets.push_back({{pattern(32, 0x73)}, {pattern(65, 0x74), pattern(60, 0x75)}});
  w.encrypted_group_info = pattern(300, 0x76);
  return w;
}

inline mls::Commit commit() {
  mls::Commit c;
  c.proposals.push_back({mls::Proposal{mls::Add{key_package(0x80)}}});
  c.proposals.push_back({mls::Proposal{mls::Remove{3}}});
  // Two proposals travel by value and this one by reference, so both forms are covered.
  c.proposals.push_back({mls::ProposalRef{pattern(32, 0x81)}});
  mls::UpdatePath path;
  path.leaf_node = leaf_node(0x82, mls::CommitSource{pattern(32, 0x83)});
  // 48 bytes is a 32-byte path secret plus the 16-byte AES-GCM tag.
  path.nodes.push_back({{pattern(65, 0x84)}, {{pattern(65, 0x85), pattern(48, 0x86)}}});
  c.path = std::move(path);
  return c;
}

inline mls::PublicMessage public_commit() {
  mls::PublicMessage m;
  m.content = {base::u64_be(0x0102030405060708), 7, mls::Sender::member(1), {'a', 'd'}, commit()};
  m.auth = {pattern(71, 0x90), pattern(32, 0x91)};
  // Goes with the member sender; external_proposal leaves it unset.
  m.membership_tag = pattern(32, 0x92);
  return m;
}

inline mls::PublicMessage external_proposal() {
  mls::PublicMessage m;
  m.content = {
      base::u64_be(0x0102030405060708), 7, mls::Sender::external(0), {}, mls::Proposal{mls::Add{key_package(0xa0)}}};
  // A confirmation tag belongs to commits, so a proposal has none.
  m.auth = {pattern(71, 0xa1), std::nullopt};
  return m;
}

inline mls::PrivateMessage private_message() {
  return {
      base::u64_be(0x0102030405060708), 7, mls::ContentType::application, {}, pattern(26, 0xb0), pattern(100, 0xb1)};
}

inline mls::MLSMessage message(mls::MLSMessage::Content content) {
  return {mls::ProtocolVersion::mls10, std::move(content)};
}

}  // namespace mls_samples
