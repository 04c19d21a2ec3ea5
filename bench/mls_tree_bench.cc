// Ratchet tree and TreeKEM costs in groups of 10, 100 and 1000 members whose
// parent nodes were all set by earlier commits.
//
//   PathChangeTreeHash   new keys on leaf 0's path, parent hashes, tree hash
//                        (the cached hashes of the rest of the tree reused)
//   UpdatePathCreate     stage a copy of the tree, refresh leaf 0's path,
//                        tree hash, encrypt the path secrets
//   UpdatePathProcess    at leaf 1: stage a copy, validate the new leaf,
//                        merge the path, tree hash, decrypt and derive the
//                        keys up to the root
//   ImportAndValidate    a joiner's ratchet_tree: import and validate every
//                        node (each leaf signature checked once, on the
//                        calling thread)
//   VerifyParentHashes   the parent-hash check of a joined tree
//   VerifyParentHashesHostile  the same check of a hostile tree: only the
//                        root is set, and every leaf under its left child
//                        carries the parent hash that the root expects
//
// Read each operation's 1000-member time against its 10-member time in the
// same run: the growth is the figure, not the absolute value. The hostile
// check grows with the number of leaves (1024 to 65536: 64 times the leaves,
// about as many times the time), not with its square.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "mls/key_package_ops.h"
#include "mls/ratchet_tree.h"
#include "mls/treekem.h"

namespace base = ::quorlin::base;

namespace {

using mls::LeafIndex;

const base::Bytes kGroupId(16, 0x42);

template <class T>
T must(T&& result) {
  if (!result.has_value()) base::internal_fault("benchmark setup failed");
  return std::forward<T>(result);
}

// Stands for the serialized provisional GroupContext.
base::Bytes context_of(const mls::RatchetTree& tree) {
  base::Bytes context = kGroupId;
  const base::Bytes hash = must(tree.tree_hash()).value();
  context.insert(context.end(), hash.begin(), hash.end());
  return context;
}

struct Group {
  mls::RatchetTree tree;
  std::vector<mls::SigningKey> signers;
  std::optional<mls::TreeKemPrivate> receiver;  // leaf 1
  mls::UpdatePath path;                         // from leaf 0
  base::Bytes path_context;
};

std::unique_ptr<Group> build_group(uint32_t members) {
  auto group = std::make_unique<Group>();
  mls::KeyPackageOptions options;
  options.capabilities.versions = {mls::ProtocolVersion::mls10};
  options.capabilities.cipher_suites = {mls::kCipherSuite};
  options.capabilities.credentials = {mls::CredentialType::basic};
  options.lifetime = {0, ~uint64_t{0}};
  for (uint32_t i = 0; i < members; ++i) {
    mls::SigningKey signer = must(mls::SigningKey::generate()).value();
    options.credential = mls::Credential::basic(base::u64_be(i));
    mls::KeyPackageBundle bundle = must(mls::create_key_package(signer, options)).value();
    const mls::LeafNode& leaf = bundle.key_package.leaf_node;
    const LeafIndex index =
        group->tree.add_leaf(leaf, must(mls::VerifyingKey::create(leaf.signature_key.data)).value());
    if (index == LeafIndex{1}) group->receiver.emplace(index, std::move(bundle.encryption_key));
    group->signers.push_back(std::move(signer));
  }
  // Commits from every other leaf set every parent node.
  for (uint32_t i = 0; i < members; i += 2) {
    const LeafIndex leaf{i};
    const auto update =
        must(mls::update_direct_path(group->tree, leaf, *group->tree.leaf_node(leaf), group->signers[i], kGroupId));
    benchmark::DoNotOptimize(update);
  }
  mls::RatchetTree sender_tree = group->tree;
  const auto update = must(mls::update_direct_path(sender_tree, LeafIndex{0}, *sender_tree.leaf_node(LeafIndex{0}),
                                                   group->signers[0], kGroupId));
  group->path_context = context_of(sender_tree);
  group->path = must(mls::encrypt_update_path(sender_tree, *update, group->path_context, {})).value();
  return group;
}

const Group& group_of(uint32_t members) {
  static std::map<uint32_t, std::unique_ptr<Group>> groups;
  auto& group = groups[members];
  if (!group) group = build_group(members);
  return *group;
}

void BM_PathChangeTreeHash(benchmark::State& state) {
  const Group& group = group_of(static_cast<uint32_t>(state.range(0)));
  mls::RatchetTree tree = group.tree;
  const size_t steps = tree.filtered_direct_path(LeafIndex{0}).size();
  // Two sets of distinct keys, alternated so that every round changes the path.
  std::vector<mls::HPKEPublicKey> keys[2];
  for (uint8_t set = 0; set < 2; ++set) {
    for (size_t i = 0; i < steps; ++i) {
      base::Bytes key(65, static_cast<uint8_t>(i));
      key[0] = 0x04;
      key[1] = set;
      keys[set].push_back({key});
    }
  }
  size_t round = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.set_path(LeafIndex{0}, keys[round++ % 2]));
    benchmark::DoNotOptimize(tree.tree_hash());
  }
}

void BM_UpdatePathCreate(benchmark::State& state) {
  const Group& group = group_of(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    mls::RatchetTree staged = group.tree;
    auto update =
        mls::update_direct_path(staged, LeafIndex{0}, *group.tree.leaf_node(LeafIndex{0}), group.signers[0], kGroupId);
    if (!update.has_value()) state.SkipWithError("update_direct_path failed");
    auto path = mls::encrypt_update_path(staged, *update, context_of(staged), {});
    if (!path.has_value()) state.SkipWithError("encrypt_update_path failed");
    benchmark::DoNotOptimize(path);
  }
}

void BM_UpdatePathProcess(benchmark::State& state) {
  const Group& group = group_of(static_cast<uint32_t>(state.range(0)));
  mls::LeafNodeRules rules;
  rules.source = mls::LeafNodeSource::commit;
  rules.group_id = kGroupId;
  rules.leaf_index = LeafIndex{0};
  for (auto _ : state) {
    mls::RatchetTree staged = group.tree;
    auto key = mls::validate_leaf_node(group.path.leaf_node, rules);
    if (!key.has_value() || !staged.check_new_leaf(group.path.leaf_node, LeafIndex{0}).has_value()) {
      state.SkipWithError("leaf node refused");
      break;
    }
    if (!mls::merge_update_path(staged, LeafIndex{0}, group.path, std::move(key).value(), {}).has_value()) {
      state.SkipWithError("merge failed");
      break;
    }
    auto processed = group.receiver->process(staged, LeafIndex{0}, group.path, context_of(staged), {});
    if (!processed.has_value()) state.SkipWithError("process failed");
    benchmark::DoNotOptimize(processed);
  }
}

void BM_ImportAndValidate(benchmark::State& state) {
  const Group& group = group_of(static_cast<uint32_t>(state.range(0)));
  const base::Bytes encoded = must(group.tree.encode()).value();
  const base::Bytes hash = must(group.tree.tree_hash()).value();
  mls::TreeValidationRules rules;
  rules.group_id = kGroupId;
  rules.tree_hash = hash;
  for (auto _ : state) {
    auto extension = mls::tls::deserialize<mls::RatchetTreeExtension>(encoded);
    auto tree = mls::RatchetTree::from_extension(std::move(extension).value());
    if (!tree.has_value() || !tree->validate(rules).has_value()) state.SkipWithError("tree refused");
    benchmark::DoNotOptimize(tree);
  }
}

void BM_VerifyParentHashes(benchmark::State& state) {
  const Group& group = group_of(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    if (!group.tree.verify_parent_hashes().has_value()) state.SkipWithError("parent hashes refused");
  }
}

// `leaves` (a power of two) leaves under one set root; those under its left child carry the
// parent hash the root expects of that child.
mls::RatchetTree hostile_tree(uint32_t leaves) {
  const mls::SigningKey key = must(mls::SigningKey::generate()).value();
  auto build = [&](const base::Bytes& carried) {
    mls::RatchetTreeExtension extension;
    extension.nodes.resize(2 * leaves - 1);
    for (uint32_t i = 0; i < leaves; ++i) {
      mls::LeafNode leaf;
      leaf.encryption_key.data = base::Bytes(65, 4);
      leaf.encryption_key.data[1] = static_cast<uint8_t>(i);
      leaf.encryption_key.data[2] = static_cast<uint8_t>(i >> 8);
      leaf.signature_key.data = key.public_key();
      leaf.credential = mls::Credential::basic(base::Bytes{1});
      leaf.source = mls::CommitSource{i < leaves / 2 ? carried : base::Bytes{}};
      extension.nodes[2 * i] = mls::Node{std::move(leaf)};
    }
    extension.nodes[leaves - 1] = mls::Node{mls::ParentNode{{base::Bytes(65, 9)}, {}, {}}};
    return must(mls::RatchetTree::from_extension(std::move(extension))).value();
  };
  const mls::RatchetTree probe = build({});
  const mls::NodeIndex root = probe.root();
  return build(must(probe.parent_hash({root, root.right()})).value());
}

void BM_VerifyParentHashesHostile(benchmark::State& state) {
  static std::map<int64_t, mls::RatchetTree> trees;
  auto it = trees.find(state.range(0));
  if (it == trees.end()) it = trees.emplace(state.range(0), hostile_tree(static_cast<uint32_t>(state.range(0)))).first;
  const mls::RatchetTree& tree = it->second;
  for (auto _ : state) {
    // The tree hash once (as a joiner's validation computes it first), then the check.
    benchmark::DoNotOptimize(tree.tree_hash());
    if (tree.verify_parent_hashes().has_value()) state.SkipWithError("hostile tree accepted");
  }
}

BENCHMARK(BM_PathChangeTreeHash)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatePathCreate)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdatePathProcess)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImportAndValidate)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyParentHashes)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyParentHashesHostile)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
