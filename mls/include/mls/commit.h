// Commits (RFC 9420 §12.4) and the update path they may carry (§7.6).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/leaf_node.h"
#include "mls/proposals.h"
#include "mls/tree_math.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     HPKEPublicKey encryption_key;
//     HPKECiphertext encrypted_path_secret<V>;
// } UpdatePathNode;
struct UpdatePathNode {
  HPKEPublicKey encryption_key;
  std::vector<HPKECiphertext> encrypted_path_secret;
  TLS_FIELDS(encryption_key, encrypted_path_secret)
  friend bool operator==(const UpdatePathNode&, const UpdatePathNode&) = default;
};

// struct {
//     LeafNode leaf_node;
//     UpdatePathNode nodes<V>;
// } UpdatePath;
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  TLS_FIELDS(leaf_node, nodes)
  friend bool operator==(const UpdatePath&, const UpdatePath&) = default;
};

// The most proposals a commit may cover: a call of thousands of members
// forms in one commit. Decoding refuses more (TooManyProposals), and so do
// committing and staging.
constexpr size_t kMaxProposalsPerCommit = size_t{1} << 14;

// struct {
//     ProposalOrRef proposals<V>;
//     optional<UpdatePath> path;
// } Commit;
struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;

  void tls_encode(tls::Writer& w) const;
  static tls::Result<Commit> tls_decode(tls::Reader& r);
  friend bool operator==(const Commit&, const Commit&) = default;
};

}  // namespace mls
