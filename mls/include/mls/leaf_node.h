// Leaf nodes (RFC 9420 §7.2): a member's keys, credential and capabilities,
// signed by the member.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "mls/credential.h"
#include "mls/extensions.h"
#include "mls/tls_select.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ProtocolVersion versions<V>;
//     CipherSuite cipher_suites<V>;
//     ExtensionType extensions<V>;
//     ProposalType proposals<V>;
//     CredentialType credentials<V>;
// } Capabilities;
struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuiteId> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  TLS_FIELDS(versions, cipher_suites, extensions, proposals, credentials)
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// struct {
//     uint64 not_before;
//     uint64 not_after;
// } Lifetime;
struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  TLS_FIELDS(not_before, not_after)
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

// enum {
//     reserved(0),
//     key_package(1),
//     update(2),
//     commit(3),
//     (255)
// } LeafNodeSource;
enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };
inline bool tls_valid(LeafNodeSource v) { return v >= LeafNodeSource::key_package && v <= LeafNodeSource::commit; }

// case update: struct{};
struct UpdateSource {
  TLS_FIELDS()
  friend bool operator==(const UpdateSource&, const UpdateSource&) = default;
};

// case commit: opaque parent_hash<V>;
struct CommitSource {
  base::Bytes parent_hash;
  TLS_FIELDS(parent_hash)
  friend bool operator==(const CommitSource&, const CommitSource&) = default;
};

// struct {
//     HPKEPublicKey encryption_key;
//     SignaturePublicKey signature_key;
//     Credential credential;
//     Capabilities capabilities;
//
//     LeafNodeSource leaf_node_source;
//     select (LeafNode.leaf_node_source) {
//         case key_package:
//             Lifetime lifetime;
//
//         case update:
//             struct{};
//
//         case commit:
//             opaque parent_hash<V>;
//     };
//
//     Extension extensions<V>;
//     /* SignWithLabel(., "LeafNodeTBS", LeafNodeTBS) */
//     opaque signature<V>;
// } LeafNode;
struct LeafNode {
  using Source = std::variant<Lifetime, UpdateSource, CommitSource>;
  static constexpr std::array kTags{LeafNodeSource::key_package, LeafNodeSource::update, LeafNodeSource::commit};

  HPKEPublicKey encryption_key;
  SignaturePublicKey signature_key;
  Credential credential;
  Capabilities capabilities;
  Source source;
  ExtensionList extensions;
  base::Bytes signature;

  LeafNodeSource leaf_node_source() const { return tls::select_tag(source, kTags); }

  // Every field but the signature, as LeafNodeTBS starts.
  void encode_content(tls::Writer& w) const;

  void tls_encode(tls::Writer& w) const;
  static tls::Result<LeafNode> tls_decode(tls::Reader& r);
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

// struct {
//     HPKEPublicKey encryption_key;
//     SignaturePublicKey signature_key;
//     Credential credential;
//     Capabilities capabilities;
//
//     LeafNodeSource leaf_node_source;
//     select (LeafNodeTBS.leaf_node_source) {
//         case key_package:
//             Lifetime lifetime;
//
//         case update:
//             struct{};
//
//         case commit:
//             opaque parent_hash<V>;
//     };
//
//     Extension extensions<V>;
//
//     select (LeafNodeTBS.leaf_node_source) {
//         case key_package:
//             struct{};
//
//         case update:
//             opaque group_id<V>;
//             uint32 leaf_index;
//
//         case commit:
//             opaque group_id<V>;
//             uint32 leaf_index;
//     };
// } LeafNodeTBS;
//
// The leaf node's signature is not part of it: encoding skips
// `leaf_node.signature`, decoding leaves it empty.
struct LeafNodeTBS {
  LeafNode leaf_node;
  base::Bytes group_id;     // update and commit leaves only
  uint32_t leaf_index = 0;  // update and commit leaves only

  // What follows the leaf node's content: group_id and leaf_index for
  // update and commit leaves, nothing for key_package leaves.
  static void encode_position(tls::Writer& w, const LeafNode& leaf, base::ByteView group_id, uint32_t leaf_index);

  void tls_encode(tls::Writer& w) const;
  static tls::Result<LeafNodeTBS> tls_decode(tls::Reader& r);
  friend bool operator==(const LeafNodeTBS&, const LeafNodeTBS&) = default;
};

}  // namespace mls
