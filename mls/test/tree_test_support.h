// Members and trees for the ratchet tree, TreeKEM and key package tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/diag.h"
#include "mls/key_package_ops.h"
#include "mls/ratchet_tree.h"
#include "mls/treekem.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace mls_test {

// Leaf nodes are signed with this group_id in commit and checked with it in validate_as_joiner, so
// both sides must keep using the same value.
inline const base::Bytes kGroupId = base::to_bytes(std::string_view("tree test group"));

inline mls::KeyPackageOptions key_package_options(const std::string& identity) {
  mls::KeyPackageOptions options;
  options.credential = mls::Credential::basic(base::to_bytes(identity));
  options.capabilities.versions = {mls::ProtocolVersion::mls10};
  options.capabilities.cipher_suites = {mls::kCipherSuite};
  options.capabilities.credentials = {mls::CredentialType::basic};
  // The range runs from zero to the largest 64-bit value, so the tests do not depend on the clock.
  options.lifetime = {0, ~uint64_t{0}};
  return options;
}

struct Member {
  mls::SigningKey signer;
  mls::KeyPackageBundle bundle;
};

inline Member make_member(const std::string& identity) {
  auto signer = mls::SigningKey::generate();
  if (!signer.has_value()) ADD_FAILURE() << "signing key";
  auto bundle = mls::create_key_package(*signer, key_package_options(identity));
  if (!bundle.has_value()) ADD_FAILURE() << "key package: " << diag::text(bundle.error());
  return {std::move(signer).value(), std::move(bundle).value()};
}

inline mls::VerifyingKey verifying_key(const mls::LeafNode& leaf) {
  auto key = mls::VerifyingKey::create(leaf.signature_key.data);
  if (!key.has_value()) ADD_FAILURE() << "signature key parses";
  return std::move(key).value();
}

// A public tree with every member's private TreeKEM state, kept in step by
// commits with an UpdatePath.
struct TestGroup {
  mls::RatchetTree tree;
  // Keyed by leaf index, like signers. add and remove change both maps together with the tree, so
  // an entry stands for an occupied leaf.
  std::map<uint32_t, mls::TreeKemPrivate> states;
  std::map<uint32_t, mls::SigningKey> signers;

  mls::LeafIndex add(Member member) {
    // This reference points into `member`, so only parts other than the key package may be moved
    // out while it is in use.
    const mls::LeafNode& leaf = member.bundle.key_package.leaf_node;
    const mls::LeafIndex index = tree.add_leaf(leaf, verifying_key(leaf));
    // A new member starts with its leaf key alone. Keys of the nodes above it come later, from
    // join_path or from processing a commit.
    states.insert_or_assign(index.value, mls::TreeKemPrivate(index, std::move(member.bundle.encryption_key)));
    signers.insert_or_assign(index.value, std::move(member.signer));
    return index;
  }

  void remove(mls::LeafIndex leaf) {
    tree.remove_leaf(leaf);
    states.erase(leaf.value);
    signers.erase(leaf.value);
    // The leaf must be out of the tree first: prune compares each state with the tree and drops
    // the keys of nodes that the removal blanked.
    for (auto& [index, state] : states) state.prune(tree);
  }

  static base::Bytes context_for(const mls::RatchetTree& tree) {
    auto hash = tree.tree_hash();
    EXPECT_TRUE(hash.has_value());
    // Stands for the provisional GroupContext: only its bytes matter here.
    base::Bytes context = kGroupId;
    // The tree hash makes the context depend on the exact tree, so sender and receivers must
    // derive it from the tree with the new path applied.
    context.insert(context.end(), hash->begin(), hash->end());
    return context;
  }

  // `committer` refreshes its path (the tree already holds `joiners`), and
  // every other member merges and processes it. Returns the commit secret.
  base::SecretBytes commit(mls::LeafIndex committer, const std::vector<mls::LeafIndex>& joiners = {}) {
    // The path is applied to a copy, because the receivers below must start from the tree as it
    // was before the commit.
    mls::RatchetTree sender_tree = tree;
    auto update = mls::update_direct_path(sender_tree, committer, *tree.leaf_node(committer),
                                          signers.at(committer.value), kGroupId);
    EXPECT_TRUE(update.has_value()) << diag::text(update.error());
    // Must follow update_direct_path, since the hash has to cover the new path keys.
    const base::Bytes context = context_for(sender_tree);
    auto path = mls::encrypt_update_path(sender_tree, *update, context, joiners);
    EXPECT_TRUE(path.has_value());
    for (auto& [index, state] : states) {
      // A committer cannot process its own path (SenderIsSelf); its next state comes from the
      // update instead.
      if (index == committer.value) continue;
      if (std::find(joiners.begin(), joiners.end(), mls::LeafIndex{index}) != joiners.end()) {
        // The encryption leaves joiners out, so there is no ciphertext for them. The path secret
        // is taken straight from the update, in place of the Welcome that would carry it.
        const base::SecretBytes* path_secret = update->path_secret_for(mls::LeafIndex{index});
        EXPECT_NE(path_secret, nullptr);
        // A joiner has no earlier epoch to merge from, so it works on the finished tree.
        auto joined = state.join_path(sender_tree, committer, *path_secret);
        EXPECT_TRUE(joined.has_value()) << diag::text(joined.error());
        EXPECT_TRUE(state.consistent(sender_tree));
        continue;
      }
      // Each receiver merges into its own copy of the old tree, and the result must equal the
      // committer's tree before process may use it.
      mls::RatchetTree receiver_tree = tree;
      auto merge = mls::merge_update_path(receiver_tree, committer, *path, verifying_key(path->leaf_node), joiners);
      EXPECT_TRUE(merge.has_value()) << diag::text(merge.error());
      EXPECT_EQ(receiver_tree, sender_tree);
      auto processed = state.process(receiver_tree, committer, *path, context, joiners);
      EXPECT_TRUE(processed.has_value()) << diag::text(processed.error());
      EXPECT_EQ(processed->commit_secret, update->commit_secret);
      // process returns the next state separately, so the old one is replaced only once the commit
      // secrets have been compared.
      state = std::move(processed->next);
    }
    // Both replacements wait until the loop is over, because each pass still copies the old tree.
    // Afterwards the tree and all states belong to the new epoch.
    states.insert_or_assign(committer.value, std::move(update->next));
    tree = std::move(sender_tree);
    return std::move(update->commit_secret);
  }

  // The tree hash, the ratchet_tree extension and a validation of the tree
  // as a joiner receives it.
  mls::TreeResult<void> validate_as_joiner() const {
    auto hash = tree.tree_hash();
    EXPECT_TRUE(hash.has_value());
    mls::TreeValidationRules rules;
    rules.group_id = kGroupId;
    // The expected hash is taken from this same tree, so the outcome depends on the tree's
    // contents and not on a stale hash.
    rules.tree_hash = *hash;
    return tree.validate(rules);
  }
};

// The tree as a joiner gets it: through its ratchet_tree extension.
inline mls::RatchetTreeExtension extension_of(const mls::RatchetTree& tree) {
  auto encoded = tree.encode();
  EXPECT_TRUE(encoded.has_value());
  // Going through the encoded bytes keeps the result free of anything that only the in-memory tree
  // holds.
  auto extension = mls::tls::deserialize<mls::RatchetTreeExtension>(*encoded);
  EXPECT_TRUE(extension.has_value());
  return std::move(extension).value();
}

}  // namespace mls_test
