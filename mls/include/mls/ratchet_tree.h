// The public ratchet tree of a group (RFC 9420 §4, §7).
//
//   ratchet_tree extension ──from_extension──> RatchetTree ──validate──> trusted
//        (shape, leaf keys parsed)            (§12.4.3.1: tree hash, parent
//                                              hashes, leaves, unmerged leaves,
//                                              key uniqueness)
//   its bytes ──decode_ratchet_tree──> DecodedRatchetTree ──from_extension──> RatchetTree
//        (one pass: nodes keep the bytes they came in)
//   proposals:  add_leaf / update_leaf / remove_leaf (blank + truncate)
//   UpdatePath: set_path (keys + parent hashes) then set_leaf (treekem.h)
//   group context: tree_hash()    Welcome: encode()
//
// Nodes are shared and never changed in place: copying a tree (to stage a
// commit) copies one pointer per node and the flat tree-hash cache, never a
// leaf or parent node. Each leaf keeps its parsed signature key and each node
// its encoding and, once encrypted to, its parsed encryption key. Tree hashes are cached per node; a change invalidates
// the hashes along the changed node's direct path only.
//
// A tree (including its hash cache) is used by one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/cipher_suite.h"
#include "mls/crypto_error.h"
#include "mls/extensions.h"
#include "mls/leaf_node.h"
#include "mls/leaf_node_ops.h"
#include "mls/tls_codec.h"
#include "mls/tree_math.h"
#include "mls/tree_node.h"

namespace mls {

DIAG_ENUM(TreeError,
          EmptyTree,               // a ratchet_tree extension without nodes
          TrailingBlank,           // a ratchet_tree extension whose last node is blank
          NodeTypeMismatch,        // a leaf node at a parent position or a parent node at a leaf's
          TooManyNodes,            // more nodes than a tree of kMaxTreeLeaves leaves has
          TreeHashMismatch,        // the tree hash differs from the group context's
          ParentHashInvalid,       // a non-blank parent node is not parent-hash valid (§7.9.2)
          UnsortedUnmergedLeaves,  // unmerged_leaves not in strictly increasing order
          InvalidUnmergedLeaf,     // an unmerged leaf that is blank, outside the parent's
                                   // subtree, or missing from a non-blank node in between
          DuplicateEncryptionKey,  // two nodes hold the same encryption key
          InvalidParentKey,        // a parent node's encryption_key is not a P-256 point
          CannotEncode);           // the tree is too large to encode

// A leaf of a received tree that fails leaf node validation.
struct InvalidLeaf {
  uint32_t leaf_index = 0;
  LeafNodeError error{};
  DIAG_RECORD(InvalidLeaf, leaf_index, error)
  friend bool operator==(const InvalidLeaf&, const InvalidLeaf&) = default;
};

using TreeFailure = std::variant<TreeError, InvalidLeaf, MlsCryptoError>;

template <class T>
using TreeResult = base::Result<T, TreeFailure>;

// What a received tree is checked against (RFC 9420 §12.4.3.1).
struct TreeValidationRules {
  base::ByteView group_id;   // signature context of update and commit leaves
  base::ByteView tree_hash;  // GroupInfo.group_context.tree_hash
  const RequiredCapabilitiesExtension* required_capabilities = nullptr;
  // Seconds since the Unix epoch: when set, key_package leaves must be
  // within their lifetime.
  std::optional<uint64_t> now;
};

// One node of a filtered direct path with its child on the copath.
struct PathStep {
  NodeIndex node;
  NodeIndex copath_child;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

// Whether `leaf` sits in the subtree under `node`.
bool is_in_subtree(NodeIndex node, LeafIndex leaf);

namespace detail {

// Keys by a 32-bit hash, open-addressed in one flat block: copying a tree
// copies it as one piece of memory. Each distinct key takes one slot, which
// records the lowest node holding it and how many nodes do, so that many
// nodes holding one key (a hostile tree may repeat a key on every node)
// cost what one does. `same(node)` tells whether `node` holds the key asked
// about; it is asked only of nodes filed under the same hash.
class KeySlots {
 public:
  struct Holders {
    uint32_t first;  // the lowest node holding the key
    uint32_t count;
  };
  template <class Same>
  std::optional<Holders> find(uint32_t hash, Same&& same) const {
    const size_t i = locate(hash, same);
    if (i == kNone) return std::nullopt;
    return Holders{slots_[i].first, slots_[i].count};
  }
  // Files `node` with its key; how many other nodes hold that key.
  template <class Same>
  uint32_t insert(uint32_t hash, uint32_t node, Same&& same) {
    const size_t i = locate(hash, same);
    if (i == kNone) {
      add(hash, node);
      return 0;
    }
    Slot& slot = slots_[i];
    slot.first = std::min(slot.first, node);
    return slot.count++;
  }
  // Unfiles `node`, filed with its key; how many other nodes still hold it.
  // `next_first()` is the lowest node but `node` holding the key, asked
  // only when `node` was the lowest of several.
  template <class Same, class NextFirst>
  uint32_t erase(uint32_t hash, uint32_t node, Same&& same, NextFirst&& next_first) {
    const size_t i = locate(hash, same);
    if (i == kNone) return 0;
    Slot& slot = slots_[i];
    if (--slot.count == 0) {
      remove(i);
      return 0;
    }
    if (slot.first == node) slot.first = next_first();
    return slot.count;
  }
  // Room for `count` keys in an empty index, so that filling it does not
  // grow it step by step.
  void reserve(size_t count);

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Slot {
    uint32_t hash = 0;
    uint32_t first = 0;
    uint32_t count = 0;  // 0: a free slot
  };
  template <class Same>
  size_t locate(uint32_t hash, Same& same) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].count != 0; i = (i + 1) & mask) {
      if (slots_[i].hash == hash && same(slots_[i].first)) return i;
    }
    return kNone;
  }
  void add(uint32_t hash, uint32_t node);
  void remove(size_t i);
  void grow();
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace detail

class DecodedRatchetTree;

class RatchetTree {
 public:
  // A tree without leaves.
  RatchetTree() = default;
  // A tree of one leaf: a new group's.
  static RatchetTree with_leaf(LeafNode leaf, VerifyingKey signature_key);
  // The tree of a ratchet_tree extension (RFC 9420 §12.4.3.3), extended
  // with blanks to a full tree. Checks its shape and parses the leaves'
  // signature keys; validate() checks the rest.
  static TreeResult<RatchetTree> from_extension(RatchetTreeExtension extension);
  // The same for a tree decoded by decode_ratchet_tree.
  static TreeResult<RatchetTree> from_extension(DecodedRatchetTree decoded);
  // The ratchet_tree extension's data (optional<Node> ratchet_tree<V>),
  // trailing blanks left out.
  TreeResult<base::Bytes> encode() const;

  LeafCount leaf_count() const { return {static_cast<uint32_t>((nodes_.size() + 1) / 2)}; }
  uint32_t width() const { return static_cast<uint32_t>(nodes_.size()); }
  NodeIndex root() const { return mls::root(leaf_count()); }

  bool is_blank(NodeIndex node) const;
  // Null for a blank node or a node of the other kind, and for a leaf index
  // at or beyond leaf_count().
  const LeafNode* leaf_node(LeafIndex leaf) const;
  const ParentNode* parent_node(NodeIndex node) const;
  const HPKEPublicKey* encryption_key(NodeIndex node) const;
  // The encryption key of the non-blank `node`, parsed on first use and
  // kept with the node (in every copy of the tree): the UpdatePaths of later
  // epochs encrypt to it without importing it again. Internal fault for a
  // blank node.
  CryptoResult<EncryptionKey> parsed_encryption_key(NodeIndex node) const;
  const VerifyingKey* signature_key(LeafIndex leaf) const;
  // `key` parsed for a new leaf node of `leaf`: the leaf's parsed signature
  // key when it is the same key (a member's new leaf nodes keep theirs).
  CryptoResult<VerifyingKey> signature_key_for(LeafIndex leaf, base::ByteView key) const;
  // The non-blank leaves, left to right.
  std::vector<LeafIndex> members() const;
  // The leaf holding exactly `leaf` (a joiner finds itself this way).
  std::optional<LeafIndex> find_leaf(const LeafNode& leaf) const;
  // True when every parent's encryption key is a P-256 point.
  bool parent_keys_are_points() const;

  // True when an Add would need more than kMaxTreeLeaves leaves.
  bool is_full() const;
  // RFC 9420 §12.1.1: `leaf` at the leftmost blank leaf (the tree extended
  // when there is none), listed as unmerged at every non-blank parent above.
  // Internal fault for a full tree.
  LeafIndex add_leaf(LeafNode leaf, VerifyingKey signature_key);
  // RFC 9420 §12.1.2: replaces the leaf and blanks its direct path.
  void update_leaf(LeafIndex leaf, LeafNode node, VerifyingKey signature_key);
  // RFC 9420 §12.1.3: blanks the leaf and its direct path, then truncates.
  void remove_leaf(LeafIndex leaf);
  // Replaces a leaf and nothing else (the sender's leaf of an UpdatePath).
  void set_leaf(LeafIndex leaf, LeafNode node, VerifyingKey signature_key);
  // Blanks the parents on the direct path of `leaf`.
  void blank_path(LeafIndex leaf);
  // Halves the tree while its right half holds no non-blank leaf.
  void truncate();

  // RFC 9420 §4.1.1, leaving out the leaves of `excluded` (the members
  // added by the commit at hand, §7.6).
  std::vector<NodeIndex> resolution(NodeIndex node, std::span<const LeafIndex> excluded = {}) const;
  // The direct path of `leaf` without the parents whose copath child has an
  // empty resolution, each with that copath child.
  std::vector<PathStep> filtered_direct_path(LeafIndex leaf) const;

  // RFC 9420 §7.8: the tree hash of the root, or of any node.
  CryptoResult<base::Bytes> tree_hash() const;
  CryptoResult<base::Bytes> tree_hash(NodeIndex node) const;

  // RFC 9420 §7.9: Hash(ParentHashInput) of the parent node `step.node`
  // with copath child `step.copath_child`, taking the sibling's current
  // tree hash (right when the node holds no unmerged leaves under it).
  CryptoResult<base::Bytes> parent_hash(const PathStep& step) const;

  // Applies new keys along the filtered direct path of `leaf` (RFC 9420
  // §7.5): blanks its direct path, sets one key per filtered step with no
  // unmerged leaves, and computes the parent hashes from the root down.
  // Returns the parent_hash the leaf's new LeafNode must carry. Internal
  // fault unless `keys` has one key per step of filtered_direct_path(leaf).
  CryptoResult<base::Bytes> set_path(LeafIndex leaf, std::span<const HPKEPublicKey> keys);

  // RFC 9420 §12.4.3.1: everything a joiner checks in a received tree.
  TreeResult<void> validate(const TreeValidationRules& rules) const;
  // RFC 9420 §7.9.2: every non-blank parent node is parent-hash valid
  // (part of validate()).
  TreeResult<void> verify_parent_hashes() const;

  // The checks of RFC 9420 §7.3 that involve the other members, for a leaf
  // about to enter the tree (an Add) or to replace the leaf `replacing`
  // (an Update, an UpdatePath): its signature key is unique among the other
  // members, its encryption key among all nodes (the replaced leaf's
  // included), every other member supports its credential type and it
  // supports every credential type another member uses.
  LeafNodeResult<void> check_new_leaf(const LeafNode& leaf, std::optional<LeafIndex> replacing) const;
  // True when two members assert the same identity: a basic credential's
  // identity, otherwise the credential's encoded content (the check of
  // groups that require unique identities).
  bool has_shared_identity() const { return keys_.shared_identities > 0; }
  // True when some node of the tree holds `key` as its encryption key.
  bool has_encryption_key(base::ByteView key) const;
  // True when some node of the tree holds one of `keys`: one pass over the
  // tree for all of them (an UpdatePath's keys).
  bool has_any_encryption_key(std::span<const HPKEPublicKey> keys) const;

  friend bool operator==(const RatchetTree& a, const RatchetTree& b);

  struct Entry;  // a non-blank node with its cached encoding and keys

 private:
  using Hash = std::array<uint8_t, kHashSize>;

  static constexpr uint8_t kHashStale = 0;
  static constexpr uint8_t kHashFresh = 1;

  friend tls::Result<DecodedRatchetTree> decode_ratchet_tree(base::ByteView data);

  const Entry* entry(NodeIndex node) const;
  const Entry* entry(LeafIndex leaf) const;
  void set_node(NodeIndex node, std::shared_ptr<const Entry> entry);
  void invalidate(NodeIndex node);
  void resize(uint32_t width);
  CryptoResult<Hash> cached_hash(NodeIndex node) const;
  CryptoResult<Hash> hash_excluding(NodeIndex node, std::span<const uint32_t> excluded) const;
  // `resolution` is room for a child's resolution, reused from node to node.
  TreeResult<void> verify_parent_hash(NodeIndex parent, std::vector<NodeIndex>& resolution) const;
  // resolution(), appended to `out`.
  void resolution_into(NodeIndex node, std::span<const LeafIndex> excluded, std::vector<NodeIndex>& out) const;
  TreeResult<void> verify_unmerged_leaves() const;
  TreeResult<void> verify_unique_encryption_keys() const;
  // The nodes holding encryption key `key`, from keys_.
  std::optional<detail::KeySlots::Holders> encryption_key_holders(base::ByteView key) const;
  // Whether a node before `node` is filed in `slots` (an index of keys_)
  // with `key`, which `key_of(entry)` gives for each node filed there.
  template <class KeyOf>
  bool held_earlier(const detail::KeySlots& slots, NodeIndex node, base::ByteView key, KeyOf key_of) const;
  TreeResult<void> validate_leaves(const TreeValidationRules& rules) const;

  // Keeps keys_ in step with a node's change from `before` to `after`.
  void index(NodeIndex node, const Entry* before, const Entry* after);
  // Whether check_new_leaf would refuse `leaf`, from keys_ alone.
  bool new_leaf_fits(const LeafNode& leaf, std::optional<LeafIndex> replacing) const;
  LeafNodeResult<void> check_new_leaf_by_scan(const LeafNode& leaf, std::optional<LeafIndex> replacing) const;

  // What the duplicate-key and credential checks of a new leaf need, kept
  // with every change of a node so that each check costs the same in any
  // size of tree.
  struct KeyIndex {
    detail::KeySlots encryption_keys;  // every non-blank node
    detail::KeySlots signature_keys;   // every non-blank leaf
    detail::KeySlots identities;       // every non-blank leaf
    uint32_t members = 0;
    uint32_t shared_identities = 0;       // pairs of members asserting one identity
    uint32_t shared_encryption_keys = 0;  // pairs of nodes holding one encryption key
    uint32_t shared_signature_keys = 0;   // pairs of members holding one signature key
    // Members by the credential type they use, and by each type they list
    // as supported (a type listed twice counts once).
    std::vector<std::pair<CredentialType, uint32_t>> using_type, supporting_type;
  };

  std::vector<std::shared_ptr<const Entry>> nodes_;  // null = blank
  KeyIndex keys_;
  mutable std::vector<Hash> hashes_;
  mutable std::vector<uint8_t> hash_state_;
};

// A ratchet_tree extension's data, decoded as tls::deserialize<RatchetTreeExtension>
// decodes it (with the same errors) but in one pass straight into the nodes
// of a tree: while each node's bytes are at hand it keeps them as its
// encoding, has its leaf's signature key parsed and its keys filed. For
// RatchetTree::from_extension, which checks the shape as for any extension.
class DecodedRatchetTree {
 private:
  friend class RatchetTree;
  friend tls::Result<DecodedRatchetTree> decode_ratchet_tree(base::ByteView data);
  RatchetTree tree_;                          // the nodes as they came, not yet extended to a full tree
  std::optional<uint32_t> invalid_key_leaf_;  // the first leaf whose signature key did not parse
};

tls::Result<DecodedRatchetTree> decode_ratchet_tree(base::ByteView data);

}  // namespace mls
