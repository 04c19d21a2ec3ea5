// tree-math.json: for each tree size, checks n_nodes, root, and for every
// node index i below n_nodes left[i], right[i], parent[i] and sibling[i]
// (null exactly where the node has no such relative: no children for a
// leaf, no parent or sibling for the root).
#include <optional>
#include <string>

#include "mls/tree_math.h"
#include "runner.h"

namespace {

using mls::LeafCount;
using mls::NodeIndex;

// Compares the tree arithmetic with the listed tables by turning both sides into optional indexes,
// where JSON null and "no such relative" become the same empty value. run_tree_math checks the
// totals and table sizes first and then walks the nodes, stopping at the first mismatch.
std::optional<uint32_t> optional_index(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<uint32_t>();
}

// "field[i]"
std::string indexed(const char* field, uint32_t i) {
  std::string out = field;
  out += '[';
  out += std::to_string(i);
  out += ']';
  return out;
}

std::vector<mls_vectors::CaseResult> run_tree_math(const nlohmann::json& document) {
  std::vector<mls_vectors::CaseResult> results;
  for (const auto& test : document) {
    const LeafCount leaves{test.at("n_leaves").get<uint32_t>()};
    const uint32_t width = mls::node_width(leaves);
    const NodeIndex root = mls::root(leaves);
    mls_vectors::Checker check;
    check.expect(width == test.at("n_nodes").get<uint32_t>(), "n_nodes");
    check.expect(root.value == test.at("root").get<uint32_t>(), "root");
    for (const char* field : {"left", "right", "parent", "sibling"}) {
      // The loop below indexes these arrays without bounds checks, so a table of the wrong length
      // has to fail the case first; check.passed() in the loop condition then keeps the loop from
      // running.
      check.expect(test.at(field).size() == width, std::string(field) + " has one entry per node");
    }
    for (uint32_t i = 0; i < width && check.passed(); ++i) {
      const NodeIndex node{i};
      const auto value = [](NodeIndex n) { return std::optional<uint32_t>(n.value); };
      // Relatives are requested only where they exist. With 2 leaves there are 3 nodes and the
      // root is 1: node 0 has parent 1 and sibling 2 but no children, while node 1 has children 0
      // and 2 but no parent or sibling.
      const std::optional<uint32_t> left = node.is_leaf() ? std::nullopt : value(node.left());
      const std::optional<uint32_t> right = node.is_leaf() ? std::nullopt : value(node.right());
      const std::optional<uint32_t> parent = node == root ? std::nullopt : value(node.parent(leaves));
      const std::optional<uint32_t> sibling = node == root ? std::nullopt : value(node.sibling(leaves));
      // An empty optional equals only another empty one, so an index where null is listed fails,
      // and so does the reverse.
      check.expect(left == optional_index(test["left"][i]), indexed("left", i));
      check.expect(right == optional_index(test["right"][i]), indexed("right", i));
      check.expect(parent == optional_index(test["parent"][i]), indexed("parent", i));
      check.expect(sibling == optional_index(test["sibling"][i]), indexed("sibling", i));
    }
    results.push_back(check.result("n_leaves=" + std::to_string(leaves.value)));
  }
  return results;
}

}  // namespace

MLS_VECTOR_HANDLER("tree-math.json", run_tree_math)
