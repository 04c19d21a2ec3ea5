/*
 * Runs UpdatePath commits over small groups and checks that members agree on the resulting
 * secrets, while altered paths and wrong keys are refused with a particular error. Where a test
 * needs whole epochs it uses TestGroup::commit. Where it needs to interfere, send_path stops after
 * the encryption and leaves the group's tree and states in the old epoch. A receiver then has two
 * steps in fixed order: merge_update_path brings a copy of the old tree up to the new path, and
 * process decrypts and derives against that merged tree.
 */
#include "mls/treekem.h"

#include <gtest/gtest.h>

#include <functional>

#include "tree_test_support.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using mls::LeafIndex;
using mls::NodeIndex;
using mls_test::make_member;
using mls_test::TestGroup;

// Members take leaves 0, 1, 2 and so on. No commit has happened yet, so the nodes above the leaves
// are blank and a copath node resolves to the single leaves below it.
TestGroup group_of(int members) {
  TestGroup group;
  for (int i = 0; i < members; ++i) group.add(make_member("member " + std::to_string(i)));
  return group;
}

// A path from `committer` over a group's tree, ready to be tampered with.
struct SentPath {
  // This tree already has the new path applied. The update holds the committer's secrets, and
  // `path` is the part that receivers see, so tests alter one without the other.
  mls::RatchetTree sender_tree;
  mls::PathUpdate update;
  base::Bytes context;
  mls::UpdatePath path;
};

// Works on a copy of the tree, so the group stays in the old epoch and can act as the receiving
// side.
SentPath send_path(TestGroup& group, LeafIndex committer, const std::vector<LeafIndex>& joiners = {}) {
  mls::RatchetTree sender_tree = group.tree;
  auto update = mls::update_direct_path(sender_tree, committer, *group.tree.leaf_node(committer),
                                        group.signers.at(committer.value), mls_test::kGroupId);
  EXPECT_TRUE(update.has_value());
  base::Bytes context = TestGroup::context_for(sender_tree);
  auto path = mls::encrypt_update_path(sender_tree, *update, context, joiners);
  EXPECT_TRUE(path.has_value());
  return {std::move(sender_tree), std::move(update).value(), std::move(context), std::move(path).value()};
}

TEST(TreeKem, EveryMemberDerivesTheCommitSecretAcrossEpochs) {
  TestGroup group = group_of(7);
  std::vector<base::SecretBytes> secrets;
  secrets.push_back(group.commit(LeafIndex{0}));
  group.remove(LeafIndex{3});
  secrets.push_back(group.commit(LeafIndex{6}));
  const LeafIndex joiner = group.add(make_member("joiner"));
  // The joiner fills the leaf that the removal left blank instead of extending the tree.
  EXPECT_EQ(joiner, LeafIndex{3});
  secrets.push_back(group.commit(LeafIndex{1}, {joiner}));  // the joiner gets its path secret by Welcome
  // The joiner can commit only if its path secret gave it a usable state, and the others can
  // follow only if their trees include it.
  secrets.push_back(group.commit(joiner));
  for (size_t i = 1; i < secrets.size(); ++i) EXPECT_NE(secrets[i], secrets[i - 1]);

  // Each member holds exactly the keys of its leaf and the non-blank nodes
  // above it, all matching the tree.
  for (const auto& [index, state] : group.states) {
    EXPECT_TRUE(state.consistent(group.tree)) << "leaf " << index;
    // direct_path does not contain the starting node, so the leaf is put in by hand.
    std::vector<NodeIndex> expected = {LeafIndex{index}.node()};
    for (NodeIndex node : mls::direct_path(LeafIndex{index}.node(), group.tree.leaf_count())) {
      if (!group.tree.is_blank(node)) expected.push_back(node);
    }
    // A direct path is not in ascending order, for example 6, 5, 3, 7, so it is sorted before it
    // is compared with the state's nodes.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(state.nodes(), expected) << "leaf " << index;
  }
}

TEST(TreeKem, JoinersAreLeftOutOfTheEncryption) {
  TestGroup group = group_of(3);
  const LeafIndex joiner = group.add(make_member("joiner"));  // leaf 3, beside leaf 2
  SentPath sent = send_path(group, LeafIndex{0}, {joiner});
  // Root step: its copath child (node 5) resolves to leaves 2 and 3; only 2 gets a ciphertext.
  ASSERT_EQ(sent.path.nodes.size(), 2u);
  EXPECT_EQ(sent.path.nodes[1].encrypted_path_secret.size(), 1u);
  // Leaves 0 and 3 meet at node 3, the second step of the path after node 1, so the joiner's
  // secret is the one at index 1. The committer itself gets none.
  EXPECT_EQ(sent.update.path_secret_for(joiner), &sent.update.path_secrets[1]);
  EXPECT_EQ(sent.update.path_secret_for(LeafIndex{0}), nullptr);

  // Without knowing about the joiner, a receiver expects two ciphertexts.
  mls::RatchetTree tree = group.tree;
  auto merge = mls::merge_update_path(tree, LeafIndex{0}, sent.path, mls_test::verifying_key(sent.path.leaf_node), {});
  ASSERT_FALSE(merge.has_value());
  EXPECT_EQ(merge.error(), mls::TreeKemFailure(mls::TreeKemError::CiphertextCountMismatch));
}

TEST(TreeKem, TamperedPathsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(SentPath&, TestGroup&)> change;
    mls::TreeKemFailure error;
  };
  // Signs the changed leaf again with the committer's key, so that the refusal comes from the
  // check under test and not from a broken signature.
  auto resign = [](SentPath& sent, TestGroup& group) {
    ASSERT_TRUE(
        mls::sign_leaf_node(sent.path.leaf_node, group.signers.at(0), mls_test::kGroupId, LeafIndex{0}).has_value());
  };
  // With five members, leaf 0 has the path 1, 3, 7 and thus three path nodes, whose copath nodes
  // 2, 5 and 11 resolve to leaf 1, leaves 2 and 3, and leaf 4. Parent hashes link the node keys to
  // the signed leaf, which is why changing a node key alone is reported as ParentHashMismatch.
  const Case merge_cases[] = {
      {"leaf parent hash changed",
       [&](SentPath& s, TestGroup& g) {
         std::get<mls::CommitSource>(s.path.leaf_node.source).parent_hash[0] ^= 1;
         resign(s, g);
       },
       mls::TreeKemError::ParentHashMismatch},
      {"node key changed", [](SentPath& s, TestGroup&) { s.path.nodes[1].encryption_key.data[10] ^= 1; },
       mls::TreeKemError::ParentHashMismatch},
      {"node missing", [](SentPath& s, TestGroup&) { s.path.nodes.pop_back(); }, mls::TreeKemError::PathLengthMismatch},
      {"ciphertext missing", [](SentPath& s, TestGroup&) { s.path.nodes[2].encrypted_path_secret.pop_back(); },
       mls::TreeKemError::CiphertextCountMismatch},
      {"key already in the tree",
       [](SentPath& s, TestGroup& g) { s.path.nodes[0].encryption_key = *g.tree.encryption_key(NodeIndex{2}); },
       mls::TreeKemError::DuplicatePathKey},
      {"leaf key unchanged",
       [&](SentPath& s, TestGroup& g) {
         // The group's tree still has the leaf from before the commit, so this puts the old key
         // back. A commit must bring a fresh leaf key.
         s.path.leaf_node.encryption_key = g.tree.leaf_node(LeafIndex{0})->encryption_key;
         resign(s, g);
       },
       mls::TreeKemError::DuplicatePathKey},
      {"same key twice in the path",
       [](SentPath& s, TestGroup&) { s.path.nodes[2].encryption_key = s.path.nodes[1].encryption_key; },
       mls::TreeKemError::DuplicatePathKey},
  };
  for (const Case& c : merge_cases) {
    // Each case gets its own group and path, so no change carries over into the next.
    TestGroup group = group_of(5);
    SentPath sent = send_path(group, LeafIndex{0});
    c.change(sent, group);
    mls::RatchetTree tree = group.tree;
    auto merge =
        mls::merge_update_path(tree, LeafIndex{0}, sent.path, mls_test::verifying_key(sent.path.leaf_node), {});
    ASSERT_FALSE(merge.has_value()) << c.name;
    EXPECT_EQ(merge.error(), c.error) << c.name << ": " << diag::text(merge.error());
  }
}

TEST(TreeKem, ProcessingRefusesSecretsThatDoNotMatchThePath) {
  TestGroup group = group_of(5);
  SentPath sent = send_path(group, LeafIndex{0});
  // This merged tree serves all the process calls below, so each refusal comes from process and
  // not from the merge.
  mls::RatchetTree tree = group.tree;
  ASSERT_TRUE(mls::merge_update_path(tree, LeafIndex{0}, sent.path, mls_test::verifying_key(sent.path.leaf_node), {})
                  .has_value());

  // The committer encrypts a root secret that does not derive the root key.
  sent.update.path_secrets[2] = base::SecretBytes(32, 7);
  auto wrong = mls::encrypt_update_path(sent.sender_tree, sent.update, sent.context, {});
  ASSERT_TRUE(wrong.has_value());
  auto processed = group.states.at(4).process(tree, LeafIndex{0}, *wrong, sent.context, {});
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error(), mls::TreeKemFailure(mls::TreeKemError::DerivedKeyMismatch));

  // Another provisional group context does not open the ciphertext.
  const base::Bytes other_context = {1, 2, 3};
  // The path itself is the good one. The context is bound into the encryption, so a different one
  // makes decryption fail before a key is derived.
  processed = group.states.at(4).process(tree, LeafIndex{0}, sent.path, other_context, {});
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error(), mls::TreeKemFailure(mls::MlsCryptoError::DecryptionFailed));

  // A state whose leaf key is not the tree's has nothing to decrypt with.
  mls::TreeKemPrivate stranger(LeafIndex{4}, mls::HpkePrivateKey::generate().value());
  processed = stranger.process(tree, LeafIndex{0}, sent.path, sent.context, {});
  ASSERT_FALSE(processed.has_value());
  // The mismatch is reported as a missing key, not as a failed decryption.
  EXPECT_EQ(processed.error(), mls::TreeKemFailure(mls::TreeKemError::NoPrivateKey));

  processed = group.states.at(0).process(tree, LeafIndex{0}, sent.path, sent.context, {});
  ASSERT_FALSE(processed.has_value());
  EXPECT_EQ(processed.error(), mls::TreeKemFailure(mls::TreeKemError::SenderIsSelf));
}

TEST(TreeKem, PruneForgetsKeysOfBlankedNodes) {
  TestGroup group = group_of(4);
  group.commit(LeafIndex{0});
  mls::TreeKemPrivate state = group.states.at(1);
  // Leaf 1 is node 2, and it shares nodes 1 and 3 with the committer at leaf 0, so it learned both
  // keys from the commit.
  EXPECT_EQ(state.nodes(), (std::vector<NodeIndex>{NodeIndex{1}, NodeIndex{2}, NodeIndex{3}}));
  // Removes the leaf from the tree directly, because TestGroup::remove would already prune the
  // states.
  group.tree.remove_leaf(LeafIndex{0});  // blanks nodes 1 and 3
  // Keys held for blank nodes count as inconsistent, so a state must be pruned after each removal
  // before it is used.
  EXPECT_FALSE(state.consistent(group.tree));
  state.prune(group.tree);
  EXPECT_EQ(state.nodes(), std::vector<NodeIndex>{NodeIndex{2}});
  EXPECT_TRUE(state.consistent(group.tree));
}

TEST(TreeKem, JoinPathChecksTheDerivedKeys) {
  TestGroup group = group_of(3);
  const LeafIndex joiner = group.add(make_member("joiner"));
  SentPath sent = send_path(group, LeafIndex{0}, {joiner});
  // A separate state with only the joiner's leaf key, rebuilt from the raw private key, so the
  // group's own entry is not changed.
  mls::TreeKemPrivate state(
      joiner,
      mls::HpkePrivateKey::create(group.states.at(joiner.value).private_key(joiner.node())->private_key()).value());
  const base::SecretBytes wrong(32, 1);
  auto joined = state.join_path(sent.sender_tree, LeafIndex{0}, wrong);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), mls::TreeKemFailure(mls::TreeKemError::DerivedKeyMismatch));
  // The same state is used again after the refused secret, so a failed join must leave it able to
  // accept the right one.
  ASSERT_TRUE(state.join_path(sent.sender_tree, LeafIndex{0}, *sent.update.path_secret_for(joiner)).has_value());
  EXPECT_NE(state.private_key(sent.sender_tree.root()), nullptr);
  EXPECT_TRUE(state.consistent(sent.sender_tree));
}

}  // namespace
