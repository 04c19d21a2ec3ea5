#include "mls/tree_math.h"

#include <bit>

#include "base/result.h"
#include "mls/namespaces.h"

namespace mls {

namespace {
// Leaf indices are uint32 and node indices too: at most 2^31 leaves.
constexpr uint32_t kMaxLeaves = 1u << 31;
}  // namespace

uint32_t node_width(LeafCount leaves) {
  if (leaves.value > kMaxLeaves) base::internal_fault("tree with more than 2^31 leaves");
  return leaves.value == 0 ? 0 : 2 * (leaves.value - 1) + 1;
}

NodeIndex LeafIndex::node() const {
  // 2 * value must not wrap: callers compare a received index with the
  // tree's leaf count before asking for its node.
  if (value >= kMaxLeaves) base::internal_fault("leaf index beyond any tree");
  return {2 * value};
}

LeafIndex NodeIndex::leaf() const {
  if (!is_leaf()) base::internal_fault("leaf index of a parent node");
  return {value / 2};
}

uint32_t NodeIndex::level() const { return static_cast<uint32_t>(std::countr_one(value)); }

NodeIndex NodeIndex::left() const {
  const uint32_t k = level();
  if (k == 0) base::internal_fault("left child of a leaf");
  return {value ^ (1u << (k - 1))};
}

NodeIndex NodeIndex::right() const {
  const uint32_t k = level();
  if (k == 0) base::internal_fault("right child of a leaf");
  return {value ^ (3u << (k - 1))};
}

NodeIndex root(LeafCount leaves) {
  if (leaves.value == 0) base::internal_fault("root of an empty tree");
  // (1 << log2(w)) - 1 with log2 rounding down.
  return {std::bit_floor(node_width(leaves)) - 1};
}

NodeIndex NodeIndex::parent(LeafCount leaves) const {
  if (*this == root(leaves)) base::internal_fault("parent of the root");
  // The full tree around the leaves has 2 * (root + 1) - 1 nodes.
  if (uint64_t{value} >= 2 * (uint64_t{root(leaves).value} + 1) - 1) base::internal_fault("node outside the tree");
  const uint32_t k = level();
  const uint32_t b = (value >> (k + 1)) & 1u;
  return {(value | (1u << k)) ^ (b << (k + 1))};
}

NodeIndex NodeIndex::sibling(LeafCount leaves) const {
  const NodeIndex p = parent(leaves);
  return *this < p ? p.right() : p.left();
}

std::vector<NodeIndex> direct_path(NodeIndex node, LeafCount leaves) {
  const NodeIndex r = root(leaves);
  std::vector<NodeIndex> path;
  while (node != r) {
    node = node.parent(leaves);
    path.push_back(node);
  }
  return path;
}

std::vector<NodeIndex> copath(NodeIndex node, LeafCount leaves) {
  std::vector<NodeIndex> siblings;
  for (NodeIndex r = root(leaves); node != r; node = node.parent(leaves)) {
    siblings.push_back(node.sibling(leaves));
  }
  return siblings;
}

}  // namespace mls
