// Commits (RFC 9420 §12.4) and the update path they may carry (§7.6).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mls/leaf_node.h"
#include "mls/proposals.h"
#include "mls/tls_select.h"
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

// enum {
//   reserved(0),
//   proposal(1),
//   reference(2),
//   (255)
// } ProposalOrRefType;
enum class ProposalOrRefType : uint8_t { proposal = 1, reference = 2 };
inline bool tls_valid(ProposalOrRefType v) {
  return v == ProposalOrRefType::proposal || v == ProposalOrRefType::reference;
}

// struct {
//   ProposalOrRefType type;
//   select (ProposalOrRef.type) {
//     case proposal:  Proposal proposal;
//     case reference: ProposalRef reference;
//   };
// } ProposalOrRef;
struct ProposalOrRef {
  using Content = std::variant<Proposal, ProposalRef>;
  static constexpr std::array kTags{ProposalOrRefType::proposal, ProposalOrRefType::reference};

  Content content;

  ProposalOrRefType type() const { return tls::select_tag(content, kTags); }

  void tls_encode(tls::Writer& w) const { tls::encode_select(w, content, kTags); }
  static tls::Result<ProposalOrRef> tls_decode(tls::Reader& r) {
    ProposalOrRef out;
    TRY(tls::decode_select(r, out.content, kTags));
    return out;
  }
  friend bool operator==(const ProposalOrRef&, const ProposalOrRef&) = default;
};

// struct {
//     ProposalOrRef proposals<V>;
//     optional<UpdatePath> path;
// } Commit;
struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  TLS_FIELDS(proposals, path)
  friend bool operator==(const Commit&, const Commit&) = default;
};

}  // namespace mls
