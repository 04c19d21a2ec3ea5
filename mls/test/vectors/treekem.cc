// treekem.json: for each case (ciphersuite 2; others fail) checks
//   leaves_private  each leaf's private state (encryption_priv, the keys
//                   derived from path_secrets) is consistent with
//                   ratchet_tree, and signature_priv is the leaf's signing key
//   update_paths    for each entry, sent by `sender`:
//     update_path      its leaf node is a valid commit leaf; merged into
//                      ratchet_tree it is parent-hash valid and the tree
//                      hash becomes tree_hash_after
//     path_secrets     every other leaf j with private state decrypts
//                      path_secrets[j] and derives commit_secret
//     commit_secret    as above
//   and a fresh UpdatePath from `sender` (its signature_priv, the provisional
//   GroupContext of group_id, epoch, confirmed_transcript_hash and the new
//   tree hash) merges in every other leaf's view to the sender's tree hash
//   and yields the sender's commit secret there.
#include <map>
#include <string>

#include "base/diag.h"
#include "mls/group_context.h"
#include "mls/leaf_node_ops.h"
#include "mls/ratchet_tree.h"
#include "mls/treekem.h"
#include "suite_cases.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using base::Bytes;
using mls_vectors::hex_field;

// Replays TreeKEM commits from the point of view of each leaf whose private keys are listed.
// check_case imports the ratchet tree, load_members builds a Member per listed leaf, and each
// update path entry is then tested twice: once with the given path and once with a path newly
// created by the same sender. Both start from the tree and private states of the case, which are
// never modified, because merging works on copies and processing returns a separate next state.
struct Member {
  mls::TreeKemPrivate state;
  mls::SigningKey signer;
};

// The messages passed to expect are built even when the check succeeds, so the error may be read
// only after testing that there is one.
template <class T>
std::string failure(const T& result) {
  return result.has_value() ? std::string() : diag::text(result.error());
}

// Holds references to the test and its Checker, so it must not outlive them. load_members has to
// succeed before the path checks run, since they rely on members being complete and matched to the
// tree.
struct Case {
  const nlohmann::json& test;
  mls_vectors::Checker& check;
  mls::RatchetTree tree;
  std::map<uint32_t, Member> members;

  // Encodes the provisional context under which path secrets are encrypted. The caller supplies
  // the hash of the tree after the merge, while the epoch is used exactly as listed, without
  // incrementing it. If encoding fails the result is empty bytes.
  Bytes group_context(const Bytes& tree_hash) const {
    mls::GroupContext context;
    context.cipher_suite = mls::kCipherSuite;
    context.group_id = hex_field(test, "group_id");
    context.epoch = test.at("epoch").get<uint64_t>();
    context.tree_hash = tree_hash;
    context.confirmed_transcript_hash = hex_field(test, "confirmed_transcript_hash");
    auto encoded = mls::tls::serialize(context);
    return encoded.has_value() ? *encoded : Bytes{};
  }

  // Returns at the first leaf whose keys do not parse; other mismatches are recorded and loading
  // continues. Either way check_case stops before a path is tested. Leaves carry an explicit index
  // and may be sparse, hence the map.
  void load_members() {
    for (const auto& leaf : test.at("leaves_private")) {
      const uint32_t index = leaf.at("index").get<uint32_t>();
      const std::string at = " of leaf " + std::to_string(index);
      auto leaf_key = mls::HpkePrivateKey::create(hex_field(leaf, "encryption_priv"));
      auto signer = mls::SigningKey::create(hex_field(leaf, "signature_priv"));
      check.expect(leaf_key.has_value() && signer.has_value(), "private keys parse" + at);
      if (!leaf_key.has_value() || !signer.has_value()) return;
      const mls::LeafNode* node = tree.leaf_node(mls::LeafIndex{index});
      check.expect(node != nullptr && node->signature_key.data == signer->public_key(),
                   "signature_priv matches the leaf" + at);
      mls::TreeKemPrivate state(mls::LeafIndex{index}, std::move(leaf_key).value());
      for (const auto& entry : leaf.at("path_secrets")) {
        auto set =
            state.set_path_secret(mls::NodeIndex{entry.at("node").get<uint32_t>()}, hex_field(entry, "path_secret"));
        check.expect(set.has_value(), "path secret derives a key" + at);
      }
      // Runs after all path secrets are set, so the keys derived from them are covered along with
      // the leaf key.
      check.expect(state.consistent(tree), "private state consistent with the tree" + at);
      members.emplace(index, Member{std::move(state), std::move(signer).value()});
    }
  }

  // Merges `path` from `sender` into a copy of the tree, after validating
  // its leaf node as a receiver does.
  std::optional<mls::RatchetTree> merged(uint32_t sender, const mls::UpdatePath& path, const std::string& what) {
    mls::LeafNodeRules rules;
    rules.source = mls::LeafNodeSource::commit;
    const Bytes group_id = hex_field(test, "group_id");
    rules.group_id = group_id;
    rules.leaf_index = mls::LeafIndex{sender};
    // Success yields the key that merge_update_path takes below, so merging depends on this
    // validation having passed.
    auto key = mls::validate_leaf_node(path.leaf_node, rules);
    check.expect(key.has_value(), what + ": leaf node valid: " + failure(key));
    if (!key.has_value()) return std::nullopt;
    // A failure here is only recorded; the merge is still attempted.
    check.expect(tree.check_new_leaf(path.leaf_node, mls::LeafIndex{sender}).has_value(),
                 what + ": leaf fits the group");
    // Merging into a copy leaves the original tree for the other receivers and for the next update
    // path.
    mls::RatchetTree copy = tree;
    auto merge = mls::merge_update_path(copy, mls::LeafIndex{sender}, path, std::move(key).value(), {});
    check.expect(merge.has_value(), what + ": merges (parent-hash valid): " + failure(merge));
    if (!merge.has_value()) return std::nullopt;
    return copy;
  }

  void check_given_path(const nlohmann::json& entry) {
    const uint32_t sender = entry.at("sender").get<uint32_t>();
    const std::string what = "update path from " + std::to_string(sender);
    auto path = mls::tls::deserialize<mls::UpdatePath>(hex_field(entry, "update_path"));
    check.expect(path.has_value(), what + ": decodes");
    if (!path.has_value()) return;
    auto after = merged(sender, *path, what);
    if (!after) return;
    auto hash = after->tree_hash();
    check.expect_bytes(hash.has_value() ? *hash : Bytes{}, hex_field(entry, "tree_hash_after"),
                       what + ": tree_hash_after");
    // The receivers need the context the sender encrypted under, which contains the hash of the
    // merged tree. That is why the merge and the hash come before any decryption.
    const Bytes context = group_context(hash.has_value() ? *hash : Bytes{});
    const auto& path_secrets = entry.at("path_secrets");
    for (const auto& [index, member] : members) {
      // The sender is skipped because a path carries its secrets encrypted to the other members.
      if (index == sender) continue;
      const std::string at = what + " at leaf " + std::to_string(index);
      auto processed = member.state.process(*after, mls::LeafIndex{sender}, *path, context, {});
      check.expect(processed.has_value(), at + ": processes: " + failure(processed));
      if (!processed.has_value()) continue;
      // path_secrets is indexed by leaf number, not by position among the members. Entries are
      // read only for receivers with private state, because converting a null to a string would
      // throw.
      check.expect_bytes(base::to_bytes(processed->path_secret), base::from_hex(path_secrets[index].get<std::string>()),
                         at + ": path secret");
      check.expect_bytes(base::to_bytes(processed->commit_secret), hex_field(entry, "commit_secret"),
                         at + ": commit secret");
      check.expect(processed->next.consistent(*after), at + ": next private state consistent");
    }
  }

  // A fresh path has no listed bytes to compare with, so the sender's own results serve as the
  // expected values. Order matters: update_direct_path changes sender_tree, the hash of that tree
  // goes into the context, and the path is encrypted under that context.
  void check_fresh_path(uint32_t sender) {
    const std::string what = "fresh update path from " + std::to_string(sender);
    auto member = members.find(sender);
    check.expect(member != members.end(), what + ": sender has private state");
    if (member == members.end()) return;
    mls::RatchetTree sender_tree = tree;
    const Bytes group_id = hex_field(test, "group_id");
    // Dereferencing the leaf relies on the lookup above: every member was matched to a non-null
    // leaf node in load_members, or the case would have stopped.
    auto update = mls::update_direct_path(sender_tree, mls::LeafIndex{sender}, *tree.leaf_node(mls::LeafIndex{sender}),
                                          member->second.signer, group_id);
    check.expect(update.has_value(), what + ": created: " + failure(update));
    if (!update.has_value()) return;
    auto sender_hash = sender_tree.tree_hash();
    check.expect(sender_hash.has_value(), what + ": tree hash");
    if (!sender_hash.has_value()) return;
    const Bytes context = group_context(*sender_hash);
    auto path = mls::encrypt_update_path(sender_tree, *update, context, {});
    check.expect(path.has_value(), what + ": encrypted: " + failure(path));
    if (!path.has_value()) return;
    check.expect(update->next.consistent(sender_tree), what + ": sender's next private state consistent");
    for (const auto& [index, receiver] : members) {
      if (index == sender) continue;
      const std::string at = what + " at leaf " + std::to_string(index);
      // Each receiver merges the path for itself, starting from the original tree, so agreement
      // with the sender is not assumed.
      auto after = merged(sender, *path, at);
      if (!after) continue;
      auto hash = after->tree_hash();
      check.expect(hash.has_value() && *hash == *sender_hash, at + ": same tree hash as the sender's");
      auto processed = receiver.state.process(*after, mls::LeafIndex{sender}, *path, context, {});
      check.expect(processed.has_value(), at + ": processes: " + failure(processed));
      if (!processed.has_value()) continue;
      check.expect(processed->commit_secret == update->commit_secret, at + ": same commit secret");
      // The expected secret is that of the lowest node above both leaves. In a full tree of four
      // leaves with sender 0, receiver 1 gets the secret of node 1 and receiver 2 that of the
      // root, node 3.
      const base::SecretBytes* expected = update->path_secret_for(mls::LeafIndex{index});
      check.expect(expected != nullptr && *expected == processed->path_secret, at + ": path secret of the common node");
    }
  }
};

void check_case(const nlohmann::json& test, mls_vectors::Checker& check) {
  auto extension = mls::tls::deserialize<mls::RatchetTreeExtension>(hex_field(test, "ratchet_tree"));
  check.expect(extension.has_value(), "ratchet_tree decodes");
  if (!extension.has_value()) return;
  auto tree = mls::RatchetTree::from_extension(std::move(extension).value());
  check.expect(tree.has_value(), "ratchet_tree imports: " + failure(tree));
  if (!tree.has_value()) return;
  Case c{test, check, std::move(tree).value(), {}};
  c.load_members();
  // Incomplete members would make the path checks misleading, and check_fresh_path dereferences
  // leaves that load_members has to have found.
  if (!check.passed()) return;
  for (const auto& entry : test.at("update_paths")) {
    c.check_given_path(entry);
    c.check_fresh_path(entry.at("sender").get<uint32_t>());
  }
}

std::vector<mls_vectors::CaseResult> run(const nlohmann::json& document) {
  return mls_vectors::run_suite_cases(document, check_case, [](const nlohmann::json&) { return std::string(); });
}

}  // namespace

MLS_VECTOR_HANDLER("treekem.json", run)
