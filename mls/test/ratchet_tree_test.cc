#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "tree_test_support.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using mls::LeafIndex;
using mls::NodeIndex;
using mls_test::extension_of;
using mls_test::make_member;
using mls_test::TestGroup;

std::vector<uint32_t> values(const std::vector<NodeIndex>& nodes) {
  std::vector<uint32_t> out;
  for (NodeIndex node : nodes) out.push_back(node.value);
  return out;
}

// The tree hash of a fresh import of `tree`'s encoding: what the cached
// hashes must agree with.
base::Bytes hash_from_scratch(const mls::RatchetTree& tree) {
  auto imported = mls::RatchetTree::from_extension(extension_of(tree));
  EXPECT_TRUE(imported.has_value());
  auto hash = imported->tree_hash();
  EXPECT_TRUE(hash.has_value());
  return *hash;
}

base::Bytes hash_of(const mls::RatchetTree& tree) {
  auto hash = tree.tree_hash();
  EXPECT_TRUE(hash.has_value());
  return *hash;
}

TestGroup group_of(int members) {
  TestGroup group;
  for (int i = 0; i < members; ++i) group.add(make_member("member " + std::to_string(i)));
  return group;
}

TEST(RatchetTree, AddsAtTheLeftmostBlankAndExtendsWhenFull) {
  TestGroup group = group_of(3);
  EXPECT_EQ(group.tree.leaf_count(), mls::LeafCount{4});
  EXPECT_EQ(group.tree.width(), 7u);
  EXPECT_EQ(group.add(make_member("fourth")), LeafIndex{3});
  EXPECT_EQ(group.add(make_member("fifth")), LeafIndex{4});
  EXPECT_EQ(group.tree.leaf_count(), mls::LeafCount{8});
  EXPECT_EQ(group.tree.root(), NodeIndex{7});

  group.remove(LeafIndex{1});
  EXPECT_TRUE(group.tree.is_blank(LeafIndex{1}.node()));
  EXPECT_EQ(group.add(make_member("refill")), LeafIndex{1});
}

TEST(RatchetTree, RemoveBlanksThePathAndTruncatesEmptyRightHalves) {
  TestGroup group = group_of(5);
  group.commit(LeafIndex{4});  // fills the parents above leaf 4, up to the root
  EXPECT_FALSE(group.tree.is_blank(NodeIndex{7}));

  group.remove(LeafIndex{2});
  EXPECT_TRUE(group.tree.is_blank(NodeIndex{4}));
  EXPECT_TRUE(group.tree.is_blank(NodeIndex{5}));
  EXPECT_TRUE(group.tree.is_blank(NodeIndex{7}));
  EXPECT_EQ(group.tree.leaf_count(), mls::LeafCount{8});  // leaf 4 keeps the right half

  group.remove(LeafIndex{4});
  EXPECT_EQ(group.tree.leaf_count(), mls::LeafCount{4});
  group.remove(LeafIndex{3});
  EXPECT_EQ(group.tree.leaf_count(), mls::LeafCount{2});
  EXPECT_EQ(group.tree.members(), (std::vector<LeafIndex>{LeafIndex{0}, LeafIndex{1}}));
  EXPECT_EQ(hash_of(group.tree), hash_from_scratch(group.tree));
}

// RFC 9420 §4.1.1 with the tree of §7.5's example: leaves 0, 1 and 3 under
// parents set by leaf 0's commit, then leaf 2 added as an unmerged leaf.
TEST(RatchetTree, ResolutionListsUnmergedLeavesAndLeavesOutExcludedOnes) {
  TestGroup group = group_of(4);
  group.remove(LeafIndex{2});
  group.commit(LeafIndex{0});
  ASSERT_FALSE(group.tree.is_blank(NodeIndex{1}));
  ASSERT_FALSE(group.tree.is_blank(NodeIndex{3}));
  ASSERT_TRUE(group.tree.is_blank(NodeIndex{5}));
  ASSERT_EQ(group.add(make_member("joiner")), LeafIndex{2});

  EXPECT_EQ(group.tree.parent_node(NodeIndex{3})->unmerged_leaves, std::vector<uint32_t>{2});
  EXPECT_EQ(values(group.tree.resolution(NodeIndex{3})), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(values(group.tree.resolution(NodeIndex{5})), (std::vector<uint32_t>{4, 6}));
  const LeafIndex joiner[] = {LeafIndex{2}};
  EXPECT_EQ(values(group.tree.resolution(NodeIndex{5}, joiner)), std::vector<uint32_t>{6});
  EXPECT_EQ(values(group.tree.resolution(NodeIndex{3}, joiner)), std::vector<uint32_t>{3});
  EXPECT_TRUE(group.tree.resolution(NodeIndex{4}, joiner).empty());

  // Leaf 3's copath: leaf 2 (now non-empty) and node 1.
  const auto steps = group.tree.filtered_direct_path(LeafIndex{3});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], (mls::PathStep{NodeIndex{5}, NodeIndex{4}}));
  EXPECT_EQ(steps[1], (mls::PathStep{NodeIndex{3}, NodeIndex{1}}));

  auto valid = group.validate_as_joiner();
  EXPECT_TRUE(valid.has_value()) << diag::text(valid.error());
}

TEST(RatchetTree, FilteredDirectPathSkipsParentsOverEmptySubtrees) {
  TestGroup group = group_of(5);  // leaves 5, 6, 7 blank
  const auto steps = group.tree.filtered_direct_path(LeafIndex{4});
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], (mls::PathStep{NodeIndex{7}, NodeIndex{3}}));
  EXPECT_EQ(group.tree.filtered_direct_path(LeafIndex{0}).size(), 3u);
}

TEST(RatchetTree, CachedTreeHashesFollowEveryChange) {
  TestGroup group = group_of(6);
  const mls::RatchetTree before = group.tree;
  const base::Bytes hash_before = hash_of(before);
  const std::vector<std::function<void()>> changes = {
      [&] { group.commit(LeafIndex{0}); },
      [&] { group.add(make_member("seventh")); },
      [&] { group.commit(LeafIndex{5}, {LeafIndex{6}}); },
      [&] { group.remove(LeafIndex{3}); },
      [&] { group.commit(LeafIndex{2}); },
      [&] { group.remove(LeafIndex{6}); },
      [&] { group.remove(LeafIndex{5}); },
      [&] { group.remove(LeafIndex{4}); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    EXPECT_EQ(hash_of(group.tree), hash_from_scratch(group.tree)) << "after change " << i;
    auto valid = group.validate_as_joiner();
    EXPECT_TRUE(valid.has_value()) << "after change " << i << ": " << diag::text(valid.error());
  }
  // Copies are independent: the first copy still has its own hash.
  EXPECT_EQ(hash_of(before), hash_before);
  EXPECT_EQ(hash_from_scratch(before), hash_before);
}

TEST(RatchetTree, ParsedEncryptionKeysAreKeptPerNodeAndFollowChanges) {
  TestGroup group = group_of(4);
  group.commit(LeafIndex{0});
  const mls::RatchetTree copy = group.tree;
  for (uint32_t i = 0; i < group.tree.width(); ++i) {
    const NodeIndex node{i};
    if (group.tree.is_blank(node)) continue;
    auto first = group.tree.parsed_encryption_key(node);
    auto again = group.tree.parsed_encryption_key(node);
    auto in_copy = copy.parsed_encryption_key(node);
    ASSERT_TRUE(first.has_value() && again.has_value() && in_copy.has_value()) << "node " << i;
    EXPECT_EQ(first->bytes(), group.tree.encryption_key(node)->data) << "node " << i;
    // Parsed once: later calls and copies of the tree share the parsed key.
    EXPECT_EQ(&first->parsed(), &again->parsed()) << "node " << i;
    EXPECT_EQ(&first->parsed(), &in_copy->parsed()) << "node " << i;
  }

  // A node set by a later commit has its new key; the copy keeps the old.
  const NodeIndex root = group.tree.root();
  const base::Bytes old_root = copy.parsed_encryption_key(root)->bytes();
  group.commit(LeafIndex{3});
  auto new_root = group.tree.parsed_encryption_key(root);
  ASSERT_TRUE(new_root.has_value());
  EXPECT_EQ(new_root->bytes(), group.tree.encryption_key(root)->data);
  EXPECT_NE(new_root->bytes(), old_root);
  EXPECT_EQ(copy.parsed_encryption_key(root)->bytes(), old_root);

  // A key off the curve is refused each time it is asked for, and so is an
  // UpdatePath that would encrypt to it.
  mls::RatchetTreeExtension extension = extension_of(group.tree);
  std::get<mls::ParentNode>(extension.nodes[1]->content).encryption_key.data.back() ^= 1;
  auto tampered = mls::RatchetTree::from_extension(std::move(extension));
  ASSERT_TRUE(tampered.has_value());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = tampered->parsed_encryption_key(NodeIndex{1});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), mls::MlsCryptoError::InvalidPublicKey);
  }
  auto update = mls::update_direct_path(*tampered, LeafIndex{3}, *tampered->leaf_node(LeafIndex{3}),
                                        group.signers.at(3), mls_test::kGroupId);
  ASSERT_TRUE(update.has_value());
  auto path = mls::encrypt_update_path(*tampered, *update, TestGroup::context_for(*tampered), {});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), mls::TreeKemFailure{mls::MlsCryptoError::InvalidPublicKey});
}

TEST(RatchetTree, SignatureKeyOfANewLeafNodeReusesTheLeafsParsedKey) {
  TestGroup group = group_of(3);
  const mls::VerifyingKey& current = *group.tree.signature_key(LeafIndex{1});
  auto same = group.tree.signature_key_for(LeafIndex{1}, current.bytes());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(&same->bytes(), &current.bytes());  // shared, not parsed again

  const base::Bytes other = group.tree.signature_key(LeafIndex{2})->bytes();
  auto changed = group.tree.signature_key_for(LeafIndex{1}, other);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->bytes(), other);
  auto blank = group.tree.signature_key_for(LeafIndex{3}, other);
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->bytes(), other);
  auto malformed = group.tree.signature_key_for(LeafIndex{1}, base::Bytes(65, 4));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error(), mls::MlsCryptoError::InvalidPublicKey);
}

// Indices at or beyond the leaf count hold nothing, including those whose
// node index 2 * i wraps onto a member's leaf.
TEST(RatchetTree, LeafIndicesBeyondTheLeafCountHoldNothing) {
  TestGroup group = group_of(4);
  for (uint32_t leaf : {4u, 1u << 31, (1u << 31) + 1, 0xffffffffu}) {
    EXPECT_EQ(group.tree.leaf_node(LeafIndex{leaf}), nullptr) << leaf;
    EXPECT_EQ(group.tree.signature_key(LeafIndex{leaf}), nullptr) << leaf;
  }
}

// A joiner finds its own leaf by the whole leaf node: the key index narrows
// the search, the comparison decides.
TEST(RatchetTree, FindLeafMatchesTheWholeLeafNode) {
  TestGroup group = group_of(5);
  group.remove(LeafIndex{2});
  for (uint32_t leaf : {0u, 1u, 3u, 4u}) {
    EXPECT_EQ(group.tree.find_leaf(*group.tree.leaf_node(LeafIndex{leaf})), LeafIndex{leaf}) << leaf;
  }
  mls::LeafNode same_key = *group.tree.leaf_node(LeafIndex{3});
  same_key.signature.back() ^= 1;
  EXPECT_EQ(group.tree.find_leaf(same_key), std::nullopt);
  EXPECT_EQ(group.tree.find_leaf(make_member("stranger").bundle.key_package.leaf_node), std::nullopt);
}

TEST(RatchetTree, ExtensionRoundTrip) {
  TestGroup group = group_of(5);
  group.commit(LeafIndex{1});
  auto imported = mls::RatchetTree::from_extension(extension_of(group.tree));
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(*imported, group.tree);
  EXPECT_EQ(imported->encode().value(), group.tree.encode().value());
  // Five leaves in an eight-leaf tree: the blanks after leaf 4 are not sent.
  EXPECT_EQ(extension_of(group.tree).nodes.size(), 9u);
  ASSERT_NE(imported->signature_key(LeafIndex{4}), nullptr);
  EXPECT_EQ(imported->signature_key(LeafIndex{4})->bytes(), group.tree.leaf_node(LeafIndex{4})->signature_key.data);

  // Decoded straight into a tree's nodes: the same tree, whose nodes kept
  // the bytes they came in (encode() writes those back).
  const base::Bytes data = group.tree.encode().value();
  auto decoded = mls::decode_ratchet_tree(data);
  ASSERT_TRUE(decoded.has_value());
  auto from_decoded = mls::RatchetTree::from_extension(*std::move(decoded));
  ASSERT_TRUE(from_decoded.has_value());
  EXPECT_EQ(*from_decoded, group.tree);
  EXPECT_EQ(from_decoded->tree_hash().value(), group.tree.tree_hash().value());
  EXPECT_EQ(from_decoded->encode().value(), data);
  // Malformed data fails as the plain decoding does: cut short, a byte
  // after the list, the first node's presence byte or type out of range.
  const size_t first = size_t{1} << (data[0] >> 6);  // after the list's length prefix
  auto changed = [&](size_t at, uint8_t value) {
    base::Bytes bad = data;
    bad[at] = value;
    return bad;
  };
  base::Bytes longer = data;
  longer.push_back(0);
  for (const base::Bytes& bad :
       {base::Bytes(data.begin(), data.end() - 1), longer, changed(first, 2), changed(first + 1, 3)}) {
    auto plain = mls::tls::deserialize<mls::RatchetTreeExtension>(bad);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(mls::decode_ratchet_tree(bad).error(), plain.error());
  }
}

TEST(RatchetTree, RefusesMalformedExtensions) {
  TestGroup group = group_of(3);
  const mls::RatchetTreeExtension good = extension_of(group.tree);
  struct Case {
    const char* name;
    std::function<void(mls::RatchetTreeExtension&)> change;
    mls::TreeFailure error;
  };
  const Case cases[] = {
      {"empty", [](auto& e) { e.nodes.clear(); }, mls::TreeError::EmptyTree},
      {"trailing blank", [](auto& e) { e.nodes.push_back(std::nullopt); }, mls::TreeError::TrailingBlank},
      {"leaf at a parent position",
       [](auto& e) {
         e.nodes[1] = e.nodes[0];
         e.nodes.resize(3);
       },
       mls::TreeError::NodeTypeMismatch},
      {"bad signature key", [](auto& e) { std::get<mls::LeafNode>(e.nodes[2]->content).signature_key.data[0] = 0x05; },
       mls::InvalidLeaf{1, mls::LeafNodeError::InvalidSignatureKey}},
      {"two bad signature keys",
       [](auto& e) {
         for (size_t node : {4, 2}) std::get<mls::LeafNode>(e.nodes[node]->content).signature_key.data[0] = 0x05;
       },
       mls::InvalidLeaf{1, mls::LeafNodeError::InvalidSignatureKey}},
      {"bad signature key before a leaf at a parent position",
       [](auto& e) {
         std::get<mls::LeafNode>(e.nodes[0]->content).signature_key.data[0] = 0x05;
         e.nodes[3] = e.nodes[2];
       },
       mls::TreeError::NodeTypeMismatch},
  };
  for (const Case& c : cases) {
    mls::RatchetTreeExtension extension = good;
    c.change(extension);
    // Decoded in one pass from the wire, the same tree fails alike.
    auto decoded = mls::decode_ratchet_tree(mls::tls::serialize(extension).value());
    ASSERT_TRUE(decoded.has_value()) << c.name;
    auto from_wire = mls::RatchetTree::from_extension(*std::move(decoded));
    ASSERT_FALSE(from_wire.has_value()) << c.name;
    EXPECT_EQ(from_wire.error(), c.error) << c.name << " (decoded): " << diag::text(from_wire.error());
    auto tree = mls::RatchetTree::from_extension(std::move(extension));
    ASSERT_FALSE(tree.has_value()) << c.name;
    EXPECT_EQ(tree.error(), c.error) << c.name << ": " << diag::text(tree.error());
  }
}

// A received tree altered after the fact: each change must be caught by
// validation even when the GroupInfo's tree hash matches the altered tree.
TEST(RatchetTree, ValidationRefusesTamperedTrees) {
  TestGroup group = group_of(6);
  group.commit(LeafIndex{0});
  group.commit(LeafIndex{5});
  group.add(make_member("unmerged"));
  ASSERT_TRUE(group.validate_as_joiner().has_value());
  const mls::RatchetTreeExtension good = extension_of(group.tree);

  auto parent_at = [](mls::RatchetTreeExtension& e, uint32_t node) -> mls::ParentNode& {
    return std::get<mls::ParentNode>(e.nodes[node]->content);
  };
  auto leaf_at = [](mls::RatchetTreeExtension& e, uint32_t leaf) -> mls::LeafNode& {
    return std::get<mls::LeafNode>(e.nodes[2 * leaf]->content);
  };
  struct Case {
    const char* name;
    std::function<void(mls::RatchetTreeExtension&)> change;
    mls::TreeFailure error;
  };
  const Case cases[] = {
      {"broken parent hash", [&](auto& e) { parent_at(e, 1).parent_hash[0] ^= 1; }, mls::TreeError::ParentHashInvalid},
      {"parent key replaced", [&](auto& e) { parent_at(e, 9).encryption_key.data[20] ^= 1; },
       mls::TreeError::ParentHashInvalid},
      // Leaf 6, unmerged at the root, is the one leaf no parent hash covers.
      {"bad leaf signature", [&](auto& e) { leaf_at(e, 6).signature.back() ^= 1; },
       mls::InvalidLeaf{6, mls::LeafNodeError::BadSignature}},
      {"leaf credential changed", [&](auto& e) { leaf_at(e, 6).credential = mls::Credential::basic({'x'}); },
       mls::InvalidLeaf{6, mls::LeafNodeError::BadSignature}},
      {"covered leaf changed", [&](auto& e) { leaf_at(e, 2).signature.back() ^= 1; },
       mls::TreeError::ParentHashInvalid},
      {"duplicate encryption key", [&](auto& e) { parent_at(e, 1).encryption_key = leaf_at(e, 3).encryption_key; },
       mls::TreeError::DuplicateEncryptionKey},
      {"unsorted unmerged leaves",
       [&](auto& e) {
         parent_at(e, 7).unmerged_leaves = {6, 2};
       },
       mls::TreeError::UnsortedUnmergedLeaves},
      {"unmerged leaf outside the subtree", [&](auto& e) { parent_at(e, 3).unmerged_leaves = {5}; },
       mls::TreeError::InvalidUnmergedLeaf},
      {"unmerged leaf missing below",
       [&](auto& e) {
         parent_at(e, 7).unmerged_leaves = {4, 6};
       },
       mls::TreeError::InvalidUnmergedLeaf},
  };
  for (const Case& c : cases) {
    mls::RatchetTreeExtension extension = good;
    c.change(extension);
    auto tree = mls::RatchetTree::from_extension(std::move(extension));
    ASSERT_TRUE(tree.has_value()) << c.name;
    auto hash = tree->tree_hash();
    ASSERT_TRUE(hash.has_value());
    mls::TreeValidationRules rules;
    rules.group_id = mls_test::kGroupId;
    rules.tree_hash = *hash;
    auto valid = tree->validate(rules);
    ASSERT_FALSE(valid.has_value()) << c.name;
    EXPECT_EQ(valid.error(), c.error) << c.name << ": " << diag::text(valid.error());
  }

  // The untouched tree against another group's tree hash.
  auto tree = mls::RatchetTree::from_extension(good);
  ASSERT_TRUE(tree.has_value());
  mls::TreeValidationRules rules;
  rules.group_id = mls_test::kGroupId;
  const base::Bytes wrong_hash(32, 0);
  rules.tree_hash = wrong_hash;
  EXPECT_EQ(tree->validate(rules).error(), mls::TreeFailure(mls::TreeError::TreeHashMismatch));
}

TEST(RatchetTree, ValidationRefusesSharedSignatureKeysAndUnsupportedCredentials) {
  TestGroup group = group_of(2);
  // A second key package of member 1's signer: validly signed, same key.
  auto twin = mls::create_key_package(group.signers.at(1), mls_test::key_package_options("twin"));
  ASSERT_TRUE(twin.has_value());
  const mls::LeafNode& twin_leaf = twin->key_package.leaf_node;
  EXPECT_EQ(group.tree.check_new_leaf(twin_leaf, std::nullopt).error(), mls::LeafNodeError::DuplicateSignatureKey);
  EXPECT_TRUE(group.tree.check_new_leaf(twin_leaf, LeafIndex{1}).has_value());
  group.tree.add_leaf(twin_leaf, mls_test::verifying_key(twin_leaf));
  EXPECT_EQ(group.validate_as_joiner().error(),
            mls::TreeFailure(mls::InvalidLeaf{2, mls::LeafNodeError::DuplicateSignatureKey}));

  // An encryption key already in the tree, replaced leaf included.
  const mls::LeafNode& existing = *group.tree.leaf_node(LeafIndex{0});
  EXPECT_EQ(group.tree.check_new_leaf(existing, LeafIndex{0}).error(), mls::LeafNodeError::DuplicateEncryptionKey);

  // A member whose capabilities leave out a credential type in use.
  auto signer = mls::SigningKey::generate();
  ASSERT_TRUE(signer.has_value());
  mls::KeyPackageOptions options = mls_test::key_package_options("x509 only");
  options.capabilities.credentials = {mls::CredentialType::x509};
  options.credential = mls::Credential{mls::X509Credential{{mls::Certificate{{1, 2, 3}}}}};
  auto x509 = mls::create_key_package(*signer, options);
  ASSERT_TRUE(x509.has_value());
  EXPECT_EQ(group.tree.check_new_leaf(x509->key_package.leaf_node, std::nullopt).error(),
            mls::LeafNodeError::CredentialTypeUnsupported);

  // A key counts as shared only while both holders are in the tree: the
  // twin leaving, then the original leaving instead; then a leaf holding
  // member 0's encryption key, and that leaf leaving.
  group.tree.remove_leaf(LeafIndex{2});
  EXPECT_TRUE(group.validate_as_joiner().has_value());
  group.tree.add_leaf(twin_leaf, mls_test::verifying_key(twin_leaf));
  group.tree.remove_leaf(LeafIndex{1});
  EXPECT_TRUE(group.validate_as_joiner().has_value());
  mls::LeafNode same_key = x509->key_package.leaf_node;
  same_key.encryption_key = group.tree.leaf_node(LeafIndex{0})->encryption_key;
  const LeafIndex holder = group.tree.add_leaf(same_key, mls_test::verifying_key(same_key));
  EXPECT_EQ(group.validate_as_joiner().error(), mls::TreeFailure(mls::TreeError::DuplicateEncryptionKey));
  group.tree.remove_leaf(holder);
  EXPECT_TRUE(group.validate_as_joiner().has_value());
}

// The key index behind check_new_leaf under collisions: keys under one hash
// and under hashes whose runs wrap around the table, their nodes erased in
// an order that moves slots back; every key left is found with its count and
// lowest holder, and none whose nodes are all erased is.
TEST(RatchetTree, KeySlotsFindWhatIsLeftAfterErasures) {
  // 120 nodes holding 10 keys, whose hashes collide in pairs and wrap
  // around the table's end.
  const uint32_t hashes[] = {0, 15, 16, 31, 0xffffffff};
  auto key_of = [](uint32_t node) { return node % 10; };
  auto hash_of = [&](uint32_t key) { return hashes[key % std::size(hashes)]; };
  std::map<uint32_t, std::set<uint32_t>> held;  // key -> nodes
  mls::detail::KeySlots slots;
  auto same_as = [&](uint32_t key) { return [&, key](uint32_t other) { return key_of(other) == key; }; };
  for (uint32_t node = 0; node < 120; ++node) {
    const uint32_t key = key_of(node);
    EXPECT_EQ(slots.insert(hash_of(key), node, same_as(key)), held[key].size()) << node;
    held[key].insert(node);
  }
  for (uint32_t node = 0; node < 120; node += (node % 3 == 0 ? 1 : 2)) {
    const uint32_t key = key_of(node);
    std::set<uint32_t>& nodes = held[key];
    nodes.erase(node);
    const uint32_t left = slots.erase(hash_of(key), node, same_as(key), [&] { return *nodes.begin(); });
    EXPECT_EQ(left, nodes.size()) << node;
  }
  for (uint32_t key = 0; key < 12; ++key) {
    const auto holders = slots.find(hash_of(key), same_as(key));
    if (held[key].empty()) {
      EXPECT_EQ(holders, std::nullopt) << key;
      continue;
    }
    ASSERT_TRUE(holders.has_value()) << key;
    EXPECT_EQ(holders->first, *held[key].begin()) << key;
    EXPECT_EQ(holders->count, held[key].size()) << key;
  }
}

// Many nodes holding one key cost what one does: each filing compares the
// key once, not with every earlier holder.
TEST(RatchetTree, KeySlotsCompareARepeatedKeyOnce) {
  mls::detail::KeySlots slots;
  size_t compared = 0;
  auto same = [&](uint32_t) {
    ++compared;
    return true;
  };
  for (uint32_t node = 0; node < 10000; ++node) EXPECT_EQ(slots.insert(7, node, same), node);
  EXPECT_LE(compared, 10000u);
  EXPECT_EQ(slots.find(7, same)->count, 10000u);
}

// check_new_leaf follows every change of the tree: keys of removed, replaced
// and truncated leaves are free again, a copy changes apart from its
// original, an imported tree knows its keys, and credential types stop
// counting once no member uses them.
TEST(RatchetTree, NewLeafChecksFollowTheTree) {
  TestGroup group = group_of(5);
  const mls::LeafNode first = *group.tree.leaf_node(LeafIndex{1});
  const mls::LeafNode last = *group.tree.leaf_node(LeafIndex{4});
  using mls::LeafNodeError;

  // Removing leaf 4 truncates the tree to four leaves.
  group.remove(LeafIndex{4});
  EXPECT_TRUE(group.tree.check_new_leaf(last, std::nullopt).has_value());

  // Leaf 1 replaced by another signer's leaf.
  mls_test::Member other = make_member("other");
  const mls::LeafNode& replacement = other.bundle.key_package.leaf_node;
  group.tree.update_leaf(LeafIndex{1}, replacement, mls_test::verifying_key(replacement));
  EXPECT_TRUE(group.tree.check_new_leaf(first, std::nullopt).has_value());
  EXPECT_EQ(group.tree.check_new_leaf(replacement, std::nullopt).error(), LeafNodeError::DuplicateEncryptionKey);

  // A copy loses leaf 2; the original keeps it.
  const mls::LeafNode second = *group.tree.leaf_node(LeafIndex{2});
  mls::RatchetTree copy = group.tree;
  copy.remove_leaf(LeafIndex{2});
  EXPECT_TRUE(copy.check_new_leaf(second, std::nullopt).has_value());
  EXPECT_EQ(group.tree.check_new_leaf(second, std::nullopt).error(), LeafNodeError::DuplicateEncryptionKey);

  auto imported = mls::RatchetTree::from_extension(extension_of(group.tree));
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->check_new_leaf(second, std::nullopt).error(), LeafNodeError::DuplicateEncryptionKey);
  EXPECT_EQ(imported->check_new_leaf(replacement, LeafIndex{1}).error(), LeafNodeError::DuplicateEncryptionKey);

  // Members that support basic and x509, one of them using x509: a basic-only
  // leaf is refused until that member leaves.
  auto member_with = [](const std::string& name, std::vector<mls::CredentialType> supported, bool x509) {
    auto signer = mls::SigningKey::generate();
    EXPECT_TRUE(signer.has_value());
    mls::KeyPackageOptions options = mls_test::key_package_options(name);
    options.capabilities.credentials = std::move(supported);
    if (x509) options.credential = mls::Credential{mls::X509Credential{{mls::Certificate{{1, 2, 3}}}}};
    auto bundle = mls::create_key_package(*signer, options);
    EXPECT_TRUE(bundle.has_value());
    return mls_test::Member{std::move(signer).value(), std::move(bundle).value()};
  };
  const std::vector<mls::CredentialType> both = {mls::CredentialType::basic, mls::CredentialType::x509,
                                                 mls::CredentialType::basic};
  TestGroup mixed;
  mixed.add(member_with("a", both, false));
  const LeafIndex x509_user = mixed.add(member_with("b", both, true));
  mixed.add(member_with("c", both, false));
  const mls_test::Member basic_only = member_with("d", {mls::CredentialType::basic}, false);
  const mls::LeafNode& basic_leaf = basic_only.bundle.key_package.leaf_node;
  EXPECT_EQ(mixed.tree.check_new_leaf(basic_leaf, std::nullopt).error(), LeafNodeError::MemberCredentialUnsupported);
  // Replacing the x509 user itself leaves no other member using x509.
  EXPECT_TRUE(mixed.tree.check_new_leaf(basic_leaf, x509_user).has_value());
  mixed.remove(x509_user);
  EXPECT_TRUE(mixed.tree.check_new_leaf(basic_leaf, std::nullopt).has_value());
  // An x509 leaf now needs every member to support x509: the basic-only one does not.
  mixed.add(member_with("d2", {mls::CredentialType::basic}, false));
  EXPECT_EQ(mixed.tree.check_new_leaf(member_with("e", both, true).bundle.key_package.leaf_node, std::nullopt).error(),
            LeafNodeError::CredentialTypeUnsupported);
}

// Shared identities follow adds, updates, removals and imports, and x509
// members are compared on their certificates.
TEST(RatchetTree, SharedIdentitiesFollowTheTree) {
  TestGroup group = group_of(3);
  EXPECT_FALSE(group.tree.has_shared_identity());
  const LeafIndex twin = group.add(make_member("member 1"));
  EXPECT_TRUE(group.tree.has_shared_identity());
  auto imported = mls::RatchetTree::from_extension(extension_of(group.tree));
  ASSERT_TRUE(imported.has_value());
  EXPECT_TRUE(imported->has_shared_identity());
  group.remove(twin);
  EXPECT_FALSE(group.tree.has_shared_identity());

  // Member 1 takes member 2's identity, then gives it back.
  mls_test::Member taker = make_member("member 2");
  const mls::LeafNode& taken = taker.bundle.key_package.leaf_node;
  group.tree.update_leaf(LeafIndex{1}, taken, mls_test::verifying_key(taken));
  EXPECT_TRUE(group.tree.has_shared_identity());
  mls_test::Member back = make_member("member 1");
  const mls::LeafNode& returned = back.bundle.key_package.leaf_node;
  group.tree.update_leaf(LeafIndex{1}, returned, mls_test::verifying_key(returned));
  EXPECT_FALSE(group.tree.has_shared_identity());

  auto x509_member = [](std::vector<uint8_t> certificate) {
    auto signer = mls::SigningKey::generate();
    EXPECT_TRUE(signer.has_value());
    mls::KeyPackageOptions options = mls_test::key_package_options("x509");
    options.capabilities.credentials = {mls::CredentialType::x509};
    options.credential = mls::Credential{mls::X509Credential{{mls::Certificate{std::move(certificate)}}}};
    auto bundle = mls::create_key_package(*signer, options);
    EXPECT_TRUE(bundle.has_value());
    return mls_test::Member{std::move(signer).value(), std::move(bundle).value()};
  };
  TestGroup certified;
  certified.add(x509_member({1, 2, 3}));
  certified.add(x509_member({1, 2, 4}));
  EXPECT_FALSE(certified.tree.has_shared_identity());
  certified.add(x509_member({1, 2, 3}));
  EXPECT_TRUE(certified.tree.has_shared_identity());
}

}  // namespace
