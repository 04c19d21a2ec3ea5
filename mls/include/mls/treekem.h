// TreeKEM (RFC 9420 §7.4 to §7.6): path secrets along a filtered direct
// path, the node key pairs derived from them, and the UpdatePath that
// carries them to the group.
//
//   committer                                   other member
//   update_direct_path(tree)                    merge_update_path(tree, path)
//     fresh leaf key, path_secret[0] random       keys set, parent hashes
//     path_secret[n+1] = DeriveSecret(., "path")  recomputed, leaf's checked
//     node key = DeriveKeyPair(                 (caller: provisional context
//       DeriveSecret(path_secret, "node"))         from tree.tree_hash())
//     parent hashes, new leaf signed            TreeKemPrivate::process
//   (caller: provisional context                  one ciphertext opened,
//      from tree.tree_hash())                     secrets derived upward,
//   encrypt_update_path(context, joiners)         keys checked against path
//     EncryptWithLabel("UpdatePathNode")
//   commit_secret = path_secret[n+1]   ==       commit_secret
//   path_secret_for(joiner) ──Welcome──>        joiner: TreeKemPrivate::join_path
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/cipher_suite.h"
#include "mls/commit.h"
#include "mls/crypto_error.h"
#include "mls/leaf_node_ops.h"
#include "mls/ratchet_tree.h"
#include "mls/tree_math.h"

namespace mls {

DIAG_ENUM(TreeKemError,
          BlankLeaf,                // the sender's or our own leaf is blank
          SenderIsSelf,             // an UpdatePath of ours processed as another member's
          PathLengthMismatch,       // UpdatePath nodes differ in number from the filtered direct path
          CiphertextCountMismatch,  // ciphertexts differ in number from the copath resolution
          DuplicatePathKey,         // a key of the UpdatePath is already in the tree
          ParentHashMismatch,       // the new leaf's parent_hash is not the path's
          NoPrivateKey,             // we hold no private key for any node the secret is sent to
          DerivedKeyMismatch,       // a key derived from a path secret differs from the tree's
          NotOnPath,                // a node outside the committer's filtered direct path
          SigningFailed);           // the new leaf node could not be signed

using TreeKemFailure = std::variant<TreeKemError, MlsCryptoError>;

template <class T>
using TreeKemResult = base::Result<T, TreeKemFailure>;

// DeriveSecret(path_secret, "path"): the path secret of the next node up.
CryptoResult<base::SecretBytes> next_path_secret(base::ByteView path_secret);
// DeriveKeyPair(DeriveSecret(path_secret, "node")): a node's key pair.
CryptoResult<HpkePrivateKey> node_key_from_path_secret(base::ByteView path_secret);

// The private keys a member holds: its leaf's and those of the nodes of its
// direct path it knows (RFC 9420 §4.2). Copies share the keys.
class TreeKemPrivate {
 public:
  TreeKemPrivate(LeafIndex self, HpkePrivateKey leaf_key);

  // A joiner's keys from its Welcome's path secret (RFC 9420 §12.4.3.1):
  // those of the common ancestor of self() and `committer` and upward
  // along the committer's filtered direct path, each checked against the
  // tree's.
  TreeKemResult<void> join_path(const RatchetTree& tree, LeafIndex committer, base::ByteView path_secret);

  LeafIndex self() const { return self_; }
  // The private key of `node`, or null when we hold none.
  const HpkePrivateKey* private_key(NodeIndex node) const;
  // The nodes we hold keys for, leaf first, upward.
  std::vector<NodeIndex> nodes() const;

  // The key of `node` derived from `path_secret` (from storage, or a test
  // vector's private state).
  CryptoResult<void> set_path_secret(NodeIndex node, base::ByteView path_secret);
  // A key of `node` kept in storage.
  void set_private_key(NodeIndex node, HpkePrivateKey key);

  // True when every key we hold belongs to a non-blank node of `tree` with
  // the matching public key.
  bool consistent(const RatchetTree& tree) const;
  // Forgets the keys of nodes that `tree` no longer holds (blanked,
  // replaced, or cut off by truncation).
  void prune(const RatchetTree& tree);

  struct Processed;
  // RFC 9420 §7.6: the path secret meant for us in `path` (already merged
  // into `tree`), decrypted with the key of the one resolution node we
  // hold, derived up the committer's filtered direct path. `group_context`
  // is the serialized provisional GroupContext; `joiners` the leaves the
  // same commit added. The current state is not changed: the result holds
  // the next one.
  TreeKemResult<Processed> process(const RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                   base::ByteView group_context, std::span<const LeafIndex> joiners) const;

 private:
  // Keys derived from `path_secret` at `steps[first]` and upward, checked
  // against the tree. Returns the commit secret.
  TreeKemResult<base::SecretBytes> derive_up(const RatchetTree& tree, std::span<const PathStep> steps, size_t first,
                                             base::SecretBytes path_secret);

  LeafIndex self_;
  std::map<NodeIndex, std::shared_ptr<const HpkePrivateKey>> keys_;
};

struct TreeKemPrivate::Processed {
  TreeKemPrivate next;
  base::SecretBytes path_secret;    // the one decrypted
  NodeIndex path_secret_node;       // the node it belongs to
  base::SecretBytes commit_secret;  // path_secret[n+1]
};

// A committer's refreshed path, before its path secrets are encrypted.
struct PathUpdate {
  LeafIndex self;
  LeafNode leaf_node;                           // commit source, signed, already in the tree
  std::vector<PathStep> steps;                  // the filtered direct path
  std::vector<base::SecretBytes> path_secrets;  // one per step
  base::SecretBytes commit_secret;
  TreeKemPrivate next;  // our keys once the commit is merged

  // The path secret of the lowest step above `joiner` (its common ancestor
  // with us): the GroupSecrets.path_secret of its Welcome. Null when
  // `joiner` is ourselves or outside the tree.
  const base::SecretBytes* path_secret_for(LeafIndex joiner) const;
};

// RFC 9420 §7.4, §7.5: refreshes the path of `self` in `tree` (already
// holding the commit's proposals): blanks its direct path, fresh keys on
// its filtered direct path with parent hashes, and a new leaf node from
// `leaf` (credential, capabilities, extensions, signature key) with a fresh
// encryption key, source commit, signed by `signer` for `group_id`.
TreeKemResult<PathUpdate> update_direct_path(RatchetTree& tree, LeafIndex self, LeafNode leaf, const SigningKey& signer,
                                             base::ByteView group_id);

// RFC 9420 §7.6: the UpdatePath of `update`, each path secret encrypted to
// the resolution of its copath child without `joiners`. `group_context` is
// the serialized provisional GroupContext, whose tree hash is `tree`'s.
TreeKemResult<UpdatePath> encrypt_update_path(const RatchetTree& tree, const PathUpdate& update,
                                              base::ByteView group_context, std::span<const LeafIndex> joiners);

// RFC 9420 §7.5, §7.6, §12.4.2: merges another member's UpdatePath into
// `tree` (holding the commit's proposals, `joiners` the leaves they added):
// no key of the path already in the tree or twice in the path, one node per
// filtered step with one ciphertext per resolution node, keys and parent
// hashes set, the leaf's parent_hash checked, the leaf replaced. The caller
// has validated `path.leaf_node` (validate_leaf_node with source commit,
// check_new_leaf) and passes its parsed signature key. On failure `tree` may
// be part-way changed: merge into the staged copy of a commit.
TreeKemResult<void> merge_update_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                                      VerifyingKey signature_key, std::span<const LeafIndex> joiners);

}  // namespace mls
