/*
 * Derives the key pairs on a committer's path from a chain of path secrets, and keeps the private
 * keys one member holds. The committer runs update_direct_path and then encrypt_update_path on the
 * changed tree. A receiver runs merge_update_path first and process second, because process
 * compares the keys it derives with the public keys in the tree. Both sides end with the same
 * commit secret, one derivation past the last step.
 */
#include "mls/treekem.h"

#include <algorithm>

namespace mls {

namespace {

constexpr std::string_view kUpdatePathLabel = "UpdatePathNode";

// The step of `steps` whose copath child holds `leaf`.
std::optional<size_t> step_above(std::span<const PathStep> steps, LeafIndex leaf) {
  // Subtrees of different copath children do not overlap, so the first match is the only one. The
  // committer's own leaf is under none of them.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (is_in_subtree(steps[i].copath_child, leaf)) return i;
  }
  return std::nullopt;
}

// False for a node without a key, and for a private key whose node has since been given another
// public key.
bool holds_key(const RatchetTree& tree, NodeIndex node, const HpkePrivateKey& key) {
  const HPKEPublicKey* public_key = tree.encryption_key(node);
  return public_key != nullptr && public_key->data == key.public_key();
}

}  // namespace

// The "path" label leads to the next step's secret, while "node" below leads to this step's key
// pair. With separate labels, a node's key does not reveal the secrets further up.
CryptoResult<base::SecretBytes> next_path_secret(base::ByteView path_secret) {
  return derive_secret(path_secret, "path");
}

CryptoResult<HpkePrivateKey> node_key_from_path_secret(base::ByteView path_secret) {
  const base::SecretBytes node_secret = TRY(derive_secret(path_secret, "node"));
  return HpkePrivateKey::derive(node_secret);
}

TreeKemPrivate::TreeKemPrivate(LeafIndex self, HpkePrivateKey leaf_key) : self_(self) {
  set_private_key(self.node(), std::move(leaf_key));
}

// Gives a new member the keys from the lowest node it shares with the committer up to the top of
// the path. path_secret must be the one for that node; derive_up checks each derived key against
// the tree. The commit secret that results is dropped.
TreeKemResult<void> TreeKemPrivate::join_path(const RatchetTree& tree, LeafIndex committer,
                                              base::ByteView path_secret) {
  if (committer == self_) return base::fail(TreeKemError::SenderIsSelf);
  if (tree.leaf_node(committer) == nullptr) return base::fail(TreeKemError::BlankLeaf);
  const std::vector<PathStep> steps = tree.filtered_direct_path(committer);
  const auto first = step_above(steps, self_);
  if (!first) return base::fail(TreeKemError::NotOnPath);
  TRY_VOID(derive_up(tree, steps, *first, base::to_secret(path_secret)));
  return {};
}

// The pointer belongs to the map entry: replacing or pruning the key can invalidate it.
const HpkePrivateKey* TreeKemPrivate::private_key(NodeIndex node) const {
  auto it = keys_.find(node);
  return it != keys_.end() ? it->second.get() : nullptr;
}

std::vector<NodeIndex> TreeKemPrivate::nodes() const {
  std::vector<NodeIndex> out;
  for (const auto& [node, key] : keys_) out.push_back(node);
  return out;
}

CryptoResult<void> TreeKemPrivate::set_path_secret(NodeIndex node, base::ByteView path_secret) {
  set_private_key(node, TRY(node_key_from_path_secret(path_secret)));
  return {};
}

void TreeKemPrivate::set_private_key(NodeIndex node, HpkePrivateKey key) {
  // Keys are shared and const, so copying a TreeKemPrivate, as process does, copies pointers and
  // not key material.
  keys_[node] = std::make_shared<const HpkePrivateKey>(std::move(key));
}

bool TreeKemPrivate::consistent(const RatchetTree& tree) const {
  return std::all_of(keys_.begin(), keys_.end(),
                     [&](const auto& entry) { return holds_key(tree, entry.first, *entry.second); });
}

void TreeKemPrivate::prune(const RatchetTree& tree) {
  std::erase_if(keys_, [&](const auto& entry) { return !holds_key(tree, entry.first, *entry.second); });
}

// With four steps and first = 1, it stores keys for steps 1, 2 and 3 and advances the secret three
// times. The value returned is thus one past the last step: the commit secret.
TreeKemResult<base::SecretBytes> TreeKemPrivate::derive_up(const RatchetTree& tree, std::span<const PathStep> steps,
                                                           size_t first, base::SecretBytes path_secret) {
  for (size_t i = first; i < steps.size(); ++i) {
    HpkePrivateKey key = TRY(node_key_from_path_secret(path_secret));
    // Checked before storing, so a key that does not match the tree is not kept.
    if (!holds_key(tree, steps[i].node, key)) return base::fail(TreeKemError::DerivedKeyMismatch);
    set_private_key(steps[i].node, std::move(key));
    path_secret = TRY(next_path_secret(path_secret));
  }
  return path_secret;
}

TreeKemResult<TreeKemPrivate::Processed> TreeKemPrivate::process(const RatchetTree& tree, LeafIndex sender,
                                                                 const UpdatePath& path, base::ByteView group_context,
                                                                 std::span<const LeafIndex> joiners) const {
  if (sender == self_) return base::fail(TreeKemError::SenderIsSelf);
  if (tree.leaf_node(sender) == nullptr || tree.leaf_node(self_) == nullptr) {
    return base::fail(TreeKemError::BlankLeaf);
  }
  const std::vector<PathStep> steps = tree.filtered_direct_path(sender);
  if (steps.size() != path.nodes.size()) return base::fail(TreeKemError::PathLengthMismatch);
  const auto step = step_above(steps, self_);
  if (!step) return base::fail(TreeKemError::NotOnPath);

  // The one node of the copath child's resolution whose key we hold.
  const std::vector<NodeIndex> recipients = tree.resolution(steps[*step].copath_child, joiners);
  // Ciphertext i is meant for recipient i, so both sides must resolve the same tree with the same
  // joiners. If ours is the second of three recipients, slot is 1 and ciphertexts[1] is opened.
  const auto& ciphertexts = path.nodes[*step].encrypted_path_secret;
  if (ciphertexts.size() != recipients.size()) return base::fail(TreeKemError::CiphertextCountMismatch);
  size_t slot = 0;
  const HpkePrivateKey* key = nullptr;
  for (; slot < recipients.size(); ++slot) {
    key = private_key(recipients[slot]);
    if (key != nullptr && holds_key(tree, recipients[slot], *key)) break;
  }
  // slot decides: after a loop without a match, key may still point to an outdated key.
  if (slot == recipients.size() || key == nullptr) return base::fail(TreeKemError::NoPrivateKey);
  const HPKECiphertext& sealed = ciphertexts[slot];
  base::SecretBytes path_secret =
      TRY(key->decrypt_with_label(kUpdatePathLabel, group_context, sealed.kem_output, sealed.ciphertext));

  // All changes go to a copy, so a failure leaves this object as it was. Pruning drops the old
  // keys of the nodes the commit replaced before derive_up adds the new ones.
  TreeKemPrivate next = *this;
  next.prune(tree);
  // derive_up takes its own copy of path_secret, as the original is returned as well.
  base::SecretBytes commit_secret = TRY(next.derive_up(tree, steps, *step, path_secret));
  return Processed{std::move(next), std::move(path_secret), steps[*step].node, std::move(commit_secret)};
}

// Null when the joiner is under none of the copath children. The pointer is valid as long as this
// PathUpdate.
const base::SecretBytes* PathUpdate::path_secret_for(LeafIndex joiner) const {
  const auto step = step_above(steps, joiner);
  return step ? &path_secrets[*step] : nullptr;
}

TreeKemResult<PathUpdate> update_direct_path(RatchetTree& tree, LeafIndex self, LeafNode leaf, const SigningKey& signer,
                                             base::ByteView group_id) {
  if (tree.leaf_node(self) == nullptr) return base::fail(TreeKemError::BlankLeaf);
  const std::vector<PathStep> steps = tree.filtered_direct_path(self);

  HpkePrivateKey leaf_key = TRY(HpkePrivateKey::generate());
  // Starts from the new leaf key alone; no key of the earlier state is carried over.
  TreeKemPrivate next(self, std::move(leaf_key));
  std::vector<base::SecretBytes> path_secrets;
  std::vector<HPKEPublicKey> public_keys;
  base::SecretBytes path_secret = TRY(random_secret(kHashSize));
  for (const PathStep& step : steps) {
    HpkePrivateKey key = TRY(node_key_from_path_secret(path_secret));
    public_keys.push_back(HPKEPublicKey{key.public_key()});
    next.set_private_key(step.node, std::move(key));
    // Derived before path_secret is moved into the list, which empties it.
    base::SecretBytes following = TRY(next_path_secret(path_secret));
    path_secrets.push_back(std::move(path_secret));
    path_secret = std::move(following);
  }
  // Without any steps this is the random starting secret itself.
  base::SecretBytes commit_secret = std::move(path_secret);

  // The path goes in before the leaf is signed: the leaf carries the parent hash that set_path
  // returns, and the signature has to cover it. From here on the tree is changed, so on an error
  // the caller must discard it.
  base::Bytes parent_hash = TRY(tree.set_path(self, public_keys));
  leaf.encryption_key = HPKEPublicKey{next.private_key(self.node())->public_key()};
  leaf.signature_key = SignaturePublicKey{signer.public_key()};
  leaf.source = CommitSource{std::move(parent_hash)};
  if (!sign_leaf_node(leaf, signer, group_id, self).has_value()) return base::fail(TreeKemError::SigningFailed);
  VerifyingKey verifying_key = TRY(tree.signature_key_for(self, signer.public_key()));
  tree.set_leaf(self, leaf, std::move(verifying_key));

  return PathUpdate{self, std::move(leaf), steps, std::move(path_secrets), std::move(commit_secret), std::move(next)};
}

TreeKemResult<UpdatePath> encrypt_update_path(const RatchetTree& tree, const PathUpdate& update,
                                              base::ByteView group_context, std::span<const LeafIndex> joiners) {
  UpdatePath path{update.leaf_node, {}};
  path.nodes.reserve(update.steps.size());
  // One label and context for every recipient: the EncryptContext is hashed once.
  const LabeledEncryption encryption = TRY(LabeledEncryption::create(kUpdatePathLabel, group_context));
  for (size_t i = 0; i < update.steps.size(); ++i) {
    // The dereference relies on update_direct_path having set a key on every step's node in this
    // same tree.
    UpdatePathNode node{*tree.encryption_key(update.steps[i].node), {}};
    for (NodeIndex recipient : tree.resolution(update.steps[i].copath_child, joiners)) {
      const EncryptionKey key = TRY(tree.parsed_encryption_key(recipient));
      node.encrypted_path_secret.push_back(TRY(encryption.encrypt(key, update.path_secrets[i])));
    }
    path.nodes.push_back(std::move(node));
  }
  return path;
}

TreeKemResult<void> merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                      VerifyingKey signature_key, std::span<const LeafIndex> joiners) {
  if (tree.leaf_node(sender) == nullptr) return base::fail(TreeKemError::BlankLeaf);
  const std::vector<PathStep> steps = tree.filtered_direct_path(sender);
  if (steps.size() != path.nodes.size()) return base::fail(TreeKemError::PathLengthMismatch);
  std::vector<HPKEPublicKey> keys;
  keys.reserve(path.nodes.size() + 1);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (path.nodes[i].encrypted_path_secret.size() != tree.resolution(steps[i].copath_child, joiners).size()) {
      return base::fail(TreeKemError::CiphertextCountMismatch);
    }
    keys.push_back(path.nodes[i].encryption_key);
  }
  // The leaf key joins the list only for the duplicate checks and is removed again before
  // set_path, which takes one key per step.
  keys.push_back(path.leaf_node.encryption_key);
  for (auto key = keys.begin(); key != keys.end(); ++key) {
    // The search covers only the keys before this one and returns key itself if none is equal. For
    // A, B, A the third finds the first and the path is refused.
    if (std::find(keys.begin(), key, *key) != key) return base::fail(TreeKemError::DuplicatePathKey);
  }
  // Must run before set_path, or the new keys would be found in the tree as their own duplicates.
  if (tree.has_any_encryption_key(keys)) return base::fail(TreeKemError::DuplicatePathKey);
  keys.pop_back();

  const base::Bytes parent_hash = TRY(tree.set_path(sender, keys));
  const auto* commit = std::get_if<CommitSource>(&path.leaf_node.source);
  // The leaf must commit to the parent hash just computed here. The path keys are already in the
  // tree at this point, so a caller has to discard the tree on this error.
  if (commit == nullptr || commit->parent_hash != parent_hash) return base::fail(TreeKemError::ParentHashMismatch);
  tree.set_leaf(sender, path.leaf_node, std::move(signature_key));
  return {};
}

}  // namespace mls
