// Array-based tree math of RFC 9420 appendix C.
//
// Nodes of a ratchet tree with n leaves sit in an array of 2n - 1 entries:
// leaves at even indices, parents at odd ones, each parent at the midpoint of
// its subtree. RFC 9420 trees are full (n a power of two); for any other n the
// functions describe the smallest full tree that holds the n leaves, exactly
// as appendix C's code does (node_width(n) = 2(n - 1) + 1 decides the root).
//
//              X = 3                   level 2
//        .-----'-----.
//      1               5               level 1
//    .-'-.           .-'-.
//   0     2         4     6            level 0 (leaves 0, 1, 2, 3)
//
// Asking for the children of a leaf or the parent of the root is an internal
// fault: callers check is_leaf() / root() first.
#pragma once

#include <cstdint>
#include <vector>

namespace mls {

struct NodeIndex;

// The most leaves a ratchet tree may have here: received trees, commits and
// Adds beyond it are refused. Calls of tens of thousands of members fit.
constexpr uint32_t kMaxTreeLeaves = uint32_t{1} << 16;

// The number of leaves of a tree.
struct LeafCount {
  uint32_t value = 0;
  friend bool operator==(LeafCount, LeafCount) = default;
};

// The number of array entries of a tree: 2n - 1 for n leaves (0 for none).
uint32_t node_width(LeafCount leaves);

// A leaf's position among the leaves (RFC 9420 LeafIndex).
struct LeafIndex {
  uint32_t value = 0;
  NodeIndex node() const;  // 2 * value
  friend auto operator<=>(LeafIndex, LeafIndex) = default;
};

// A node's position in the array.
struct NodeIndex {
  uint32_t value = 0;

  bool is_leaf() const { return value % 2 == 0; }
  LeafIndex leaf() const;  // only for leaves
  // The number of trailing one bits: 0 for leaves, k for a parent whose
  // subtree holds 2^k leaves.
  uint32_t level() const;
  NodeIndex left() const;
  NodeIndex right() const;
  // Parent and sibling within a tree of `leaves` leaves; not for its root.
  NodeIndex parent(LeafCount leaves) const;
  NodeIndex sibling(LeafCount leaves) const;

  // The check misreads the defaulted comparison (it sees a literal 0 compared with the ordering).
  friend auto operator<=>(NodeIndex, NodeIndex) = default;  // NOLINT(modernize-use-nullptr)
};

// The root of a tree of `leaves` leaves (at least one).
NodeIndex root(LeafCount leaves);

// The parents from `node` up to and including the root; empty for the root.
std::vector<NodeIndex> direct_path(NodeIndex node, LeafCount leaves);

// The siblings of `node` and of each node of its direct path except the root.
std::vector<NodeIndex> copath(NodeIndex node, LeafCount leaves);

}  // namespace mls
