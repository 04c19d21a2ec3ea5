// The nodes of a ratchet tree as they travel (RFC 9420 §7.1, §12.4.3.3),
// and the ratchet_tree extension that carries a whole tree.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "mls/leaf_node.h"
#include "mls/tls_select.h"
#include "mls/tree_math.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     HPKEPublicKey encryption_key;
//     opaque parent_hash<V>;
//     uint32 unmerged_leaves<V>;
// } ParentNode;
struct ParentNode {
  HPKEPublicKey encryption_key;
  base::Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  TLS_FIELDS(encryption_key, parent_hash, unmerged_leaves)
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};

// enum {
//     reserved(0),
//     leaf(1),
//     parent(2),
//     (255)
// } NodeType;
enum class NodeType : uint8_t { leaf = 1, parent = 2 };
inline bool tls_valid(NodeType v) { return v == NodeType::leaf || v == NodeType::parent; }

// struct {
//     NodeType node_type;
//     select (Node.node_type) {
//         case leaf:   LeafNode leaf_node;
//         case parent: ParentNode parent_node;
//     };
// } Node;
struct Node {
  using Content = std::variant<LeafNode, ParentNode>;
  static constexpr std::array kTags{NodeType::leaf, NodeType::parent};

  Content content;

  NodeType node_type() const { return tls::select_tag(content, kTags); }

  void tls_encode(tls::Writer& w) const;
  static tls::Result<Node> tls_decode(tls::Reader& r);
  friend bool operator==(const Node&, const Node&) = default;
};

// optional<Node> ratchet_tree<V>;
//
// The nodes in array order (RFC 9420 appendix C); a blank node is nullopt
// and costs a pointer. Decoding checks the syntax and refuses more nodes
// than a tree of kMaxTreeLeaves leaves has (TreeTooLarge): whether the
// nodes form a valid tree is for the one who imports it.
struct RatchetTreeExtension {
  static constexpr ExtensionType kType = ExtensionType::ratchet_tree;
  std::vector<tls::HeapOptional<Node>> nodes;

  void tls_encode(tls::Writer& w) const;
  static tls::Result<RatchetTreeExtension> tls_decode(tls::Reader& r);
  friend bool operator==(const RatchetTreeExtension&, const RatchetTreeExtension&) = default;
};

}  // namespace mls
