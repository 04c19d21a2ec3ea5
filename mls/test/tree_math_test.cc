// Tree math beyond tree-math.json (which has full trees up to 512 leaves):
// direct paths and copaths, trees whose leaf count is not a power of two,
// the largest tree, and the internal faults of impossible questions.
#include "mls/tree_math.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using mls::LeafCount;
using mls::LeafIndex;
using mls::NodeIndex;

// Unwraps the indices so the tests can compare against plain number lists.
std::vector<uint32_t> values(const std::vector<NodeIndex>& nodes) {
  std::vector<uint32_t> out;
  for (NodeIndex n : nodes) out.push_back(n.value);
  return out;
}

TEST(TreeMath, PathsInAnEightLeafTree) {
  struct Case {
    uint32_t node;
    std::vector<uint32_t> direct_path;
    std::vector<uint32_t> copath;
  };
  // Node 6 climbs through 5 and 3 to the root 7, and its copath holds the sibling at each step: 4
  // beside 6, 1 beside 5, 11 beside 3. Neither path contains the starting node. Node 9 is itself a
  // parent, so it starts at 11, and the root 7 has two empty paths.
  const Case cases[] = {
      {0, {1, 3, 7}, {2, 5, 11}},
      {6, {5, 3, 7}, {4, 1, 11}},
      {14, {13, 11, 7}, {12, 9, 3}},
      {9, {11, 7}, {13, 3}},
      {7, {}, {}},
  };
  const LeafCount leaves{8};
  for (const auto& c : cases) {
    EXPECT_EQ(values(mls::direct_path(NodeIndex{c.node}, leaves)), c.direct_path) << c.node;
    EXPECT_EQ(values(mls::copath(NodeIndex{c.node}, leaves)), c.copath) << c.node;
  }
}

TEST(TreeMath, LeafCountsThatAreNotPowersOfTwo) {
  // The smallest full tree around the leaves: 3 leaves sit in the 4-leaf tree.
  struct Case {
    uint32_t leaves;
    uint32_t width;
    uint32_t root;
  };
  // The width counts only the given leaves, 2 * 5 - 1 = 9 for five of them, but the root is that
  // of the enclosing full tree: five leaves sit in the 8-leaf tree, whose root is 7.
  for (const auto& c : {Case{3, 5, 3}, Case{5, 9, 7}, Case{7, 13, 7}, Case{9, 17, 15}, Case{33, 65, 63}}) {
    EXPECT_EQ(mls::node_width(LeafCount{c.leaves}), c.width) << c.leaves;
    EXPECT_EQ(mls::root(LeafCount{c.leaves}).value, c.root) << c.leaves;
  }
  // Leaf 2 is node 4. With three leaves the width is 5, yet the path goes through node 5 and the
  // copath names node 6, both beyond that width, so callers cannot use node_width as a bound on
  // these results.
  EXPECT_EQ(values(mls::direct_path(LeafIndex{2}.node(), LeafCount{3})), (std::vector<uint32_t>{5, 3}));
  EXPECT_EQ(values(mls::copath(LeafIndex{2}.node(), LeafCount{3})), (std::vector<uint32_t>{6, 1}));
}

TEST(TreeMath, LevelsAndLeafIndices) {
  // The level equals the number of trailing one bits of the index: 11 is 1011 in binary, so it is
  // at level 2, and 127 has seven ones.
  EXPECT_EQ(NodeIndex{0}.level(), 0u);
  EXPECT_EQ(NodeIndex{5}.level(), 1u);
  EXPECT_EQ(NodeIndex{11}.level(), 2u);
  EXPECT_EQ(NodeIndex{127}.level(), 7u);
  EXPECT_EQ(LeafIndex{5}.node().value, 10u);
  EXPECT_EQ(NodeIndex{10}.leaf().value, 5u);
  EXPECT_TRUE(NodeIndex{10}.is_leaf());
  EXPECT_FALSE(NodeIndex{11}.is_leaf());
}

TEST(TreeMath, LargestTreeDoesNotOverflow) {
  const LeafCount leaves{1u << 31};
  // 2 * 2^31 - 1 is exactly the largest 32-bit value, although 2 * 2^31 alone would wrap to 0.
  EXPECT_EQ(mls::node_width(leaves), 0xffffffffu);
  const NodeIndex root = mls::root(leaves);
  EXPECT_EQ(root.value, (1u << 31) - 1);
  const NodeIndex last = LeafIndex{(1u << 31) - 1}.node();
  const auto path = mls::direct_path(last, leaves);
  // A full tree of 2^31 leaves has 31 levels above the leaves, so the path has 31 nodes and ends
  // at the root.
  ASSERT_EQ(path.size(), 31u);
  EXPECT_EQ(path.back(), root);
  EXPECT_EQ(last.sibling(leaves).value, last.value - 2);
}

TEST(TreeMathDeathTest, ImpossibleQuestionsAreInternalFaults) {
  EXPECT_DEATH((void)NodeIndex{4}.left(), "left child of a leaf");
  EXPECT_DEATH((void)NodeIndex{4}.right(), "right child of a leaf");
  EXPECT_DEATH((void)NodeIndex{3}.parent(LeafCount{4}), "parent of the root");
  // The sibling is found by way of the parent, so the root fails here with the parent's message.
  EXPECT_DEATH((void)NodeIndex{3}.sibling(LeafCount{4}), "parent of the root");
  // The full tree around four leaves has nodes 0 to 6, so 7 is the first index outside it.
  EXPECT_DEATH((void)NodeIndex{7}.parent(LeafCount{4}), "node outside the tree");
  EXPECT_DEATH((void)NodeIndex{3}.leaf(), "leaf index of a parent node");
  EXPECT_DEATH((void)mls::root(LeafCount{0}), "root of an empty tree");
  // The expected text is a regular expression, so the dot in "2.31" matches whichever character
  // the message has there.
  EXPECT_DEATH((void)mls::node_width(LeafCount{(1u << 31) + 1}), "more than 2.31 leaves");
  // 2 * i would wrap onto the node of leaf i - 2^31.
  for (uint32_t leaf : {1u << 31, (1u << 31) + 5, 0xffffffffu}) {
    // For example, leaf 2^31 + 5 doubled in 32 bits gives 10, which is the node of leaf 5.
    EXPECT_DEATH((void)LeafIndex{leaf}.node(), "leaf index beyond any tree") << leaf;
  }
}

}  // namespace
