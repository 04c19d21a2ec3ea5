#include "mls/ratchet_tree.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "crypto/hash.h"
#include "crypto/p256.h"

namespace mls {

struct RatchetTree::Entry {
  Entry(std::variant<LeafNode, ParentNode> value, base::Bytes encoding, std::optional<VerifyingKey> leaf_key)
      : node(std::move(value)), encoded(std::move(encoding)), signature_key(std::move(leaf_key)) {}

  std::variant<LeafNode, ParentNode> node;
  base::Bytes encoded;                        // the LeafNode or ParentNode encoding
  std::optional<VerifyingKey> signature_key;  // leaves only

  const HPKEPublicKey& encryption_key() const {
    return std::visit([](const auto& n) -> const HPKEPublicKey& { return n.encryption_key; }, node);
  }

  // encryption_key() parsed on first use and kept (for every copy of the
  // tree that shares the entry; a tree and its copies stay on one thread).
  CryptoResult<EncryptionKey> parsed_encryption_key() const {
    if (!parsed) parsed = TRY(EncryptionKey::create(encryption_key().data));
    return *parsed;
  }
  mutable std::optional<EncryptionKey> parsed;
};

namespace {

using Entry = RatchetTree::Entry;

constexpr uint8_t kLeafType = static_cast<uint8_t>(NodeType::leaf);
constexpr uint8_t kParentType = static_cast<uint8_t>(NodeType::parent);

// A node we hold always encodes: it was decoded from a message of bounded
// size, or built here from small parts. `room` is about its size, reserved
// so that the buffer is not regrown (and copied) field by field.
template <class T>
base::Bytes encode_node(const T& node, size_t room) {
  tls::Writer w;
  w.reserve(room);
  tls::encode(w, node);
  if (w.failed()) base::internal_fault("a tree node too large to encode");
  return w.take();
}

std::shared_ptr<const Entry> leaf_entry(LeafNode leaf, std::optional<VerifyingKey> key) {
  // The variable fields and, for the rest, room for a usual credential and capabilities.
  const size_t room = 192 + leaf.encryption_key.data.size() + leaf.signature_key.data.size() + leaf.signature.size();
  base::Bytes encoded = encode_node(leaf, room);
  return std::make_shared<const Entry>(std::move(leaf), std::move(encoded), std::move(key));
}

// A node with the encoding it was received in.
template <class T>
std::shared_ptr<const Entry> kept_entry(T node, base::ByteView encoding, std::optional<VerifyingKey> key) {
  return std::make_shared<const Entry>(std::move(node), base::Bytes(encoding.begin(), encoding.end()), std::move(key));
}

std::shared_ptr<const Entry> parent_entry(ParentNode parent) {
  const size_t room = 3 * base::kMaxVectorPrefixSize + parent.encryption_key.data.size() + parent.parent_hash.size() +
                      4 * parent.unmerged_leaves.size();
  base::Bytes encoded = encode_node(parent, room);
  return std::make_shared<const Entry>(std::move(parent), std::move(encoded), std::nullopt);
}

uint32_t key_hash(base::ByteView key) {
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  return static_cast<uint32_t>(std::hash<std::string_view>{}(bytes));
}

// The leaves under `node`: [first, first + count).
struct LeafRange {
  uint32_t first;
  uint32_t count;
  bool contains(uint32_t leaf) const { return leaf >= first && leaf - first < count; }
};

LeafRange leaves_under(NodeIndex node) {
  // In 64 bits: a node of level 32 (index 2^32 - 1) lies in no tree, but
  // its range must not shift out of 32 bits.
  const uint64_t span = uint64_t{1} << node.level();
  return {static_cast<uint32_t>((node.value - (span - 1)) / 2),
          static_cast<uint32_t>(std::min<uint64_t>(span, 1u << 31))};
}

bool any_in(std::span<const uint32_t> sorted_leaves, LeafRange range) {
  auto it = std::lower_bound(sorted_leaves.begin(), sorted_leaves.end(), range.first);
  return it != sorted_leaves.end() && range.contains(*it);
}

// The parent_hash field a node carries, if any.
const base::Bytes* carried_parent_hash(const Entry& entry) {
  if (const auto* parent = std::get_if<ParentNode>(&entry.node)) return &parent->parent_hash;
  if (const auto* commit = std::get_if<CommitSource>(&std::get<LeafNode>(entry.node).source)) {
    return &commit->parent_hash;
  }
  return nullptr;
}

// struct {
//     HPKEPublicKey encryption_key;
//     opaque parent_hash<V>;
//     opaque original_sibling_tree_hash<V>;
// } ParentHashInput;
CryptoResult<base::Bytes> hash_parent_input(const ParentNode& parent, base::ByteView sibling_hash) {
  // Hashed in pieces, each opaque<V> after its length prefix.
  crypto::Sha256 input;
  for (base::ByteView field :
       {base::ByteView(parent.encryption_key.data), base::ByteView(parent.parent_hash), sibling_hash}) {
    uint8_t prefix[base::kMaxVectorPrefixSize];
    const size_t prefix_size = base::vector_prefix(field.size(), prefix);
    if (prefix_size == 0) return base::fail(MlsCryptoError::InputTooLong);
    input.update(base::ByteView(prefix, prefix_size));
    input.update(field);
  }
  return base::to_bytes(TRY(lift(input.finish())));
}

// The cache lines of [data, data + size), asked for ahead of use. A large
// tree's nodes and their parts lie scattered through memory, and a pass
// over them waits on each one unless it asks for the next ones first.
void prefetch_lines(const void* data, size_t size) {
  constexpr size_t kLine = 64;
  const auto* bytes = static_cast<const char*>(data);
  for (size_t offset = 0; offset < size; offset += kLine) __builtin_prefetch(bytes + offset);
}

// What the checks of the leaf in `entry` read, asked for ahead of them.
void prefetch_leaf_checks(const Entry& entry) {
  const LeafNode& leaf = std::get<LeafNode>(entry.node);
  prefetch_lines(entry.encoded.data(), entry.encoded.size());
  prefetch_lines(leaf.signature.data(), leaf.signature.size());
  prefetch_lines(leaf.encryption_key.data.data(), leaf.encryption_key.data.size());
  prefetch_lines(leaf.signature_key.data.data(), leaf.signature_key.data.size());
  __builtin_prefetch(leaf.capabilities.credentials.data());
  __builtin_prefetch(leaf.capabilities.extensions.data());
  __builtin_prefetch(leaf.extensions.extensions.data());
  if (entry.signature_key) entry.signature_key->prefetch();
}

}  // namespace

bool is_in_subtree(NodeIndex node, LeafIndex leaf) { return leaves_under(node).contains(leaf.value); }

RatchetTree RatchetTree::with_leaf(LeafNode leaf, VerifyingKey signature_key) {
  RatchetTree tree;
  tree.resize(1);
  tree.set_node(NodeIndex{0}, leaf_entry(std::move(leaf), std::move(signature_key)));
  return tree;
}

namespace {

// The width of the full tree that a ratchet_tree extension's `count` nodes
// fill, once their shape is checked; `type_of(i)` is node i's type, nullopt
// for a blank.
template <class TypeOf>
TreeResult<uint32_t> full_width(size_t count, TypeOf type_of) {
  if (count == 0) return base::fail(TreeError::EmptyTree);
  if (!type_of(count - 1)) return base::fail(TreeError::TrailingBlank);
  if (count > node_width(LeafCount{kMaxTreeLeaves})) return base::fail(TreeError::TooManyNodes);
  for (size_t i = 0; i < count; ++i) {
    const std::optional<NodeType> type = type_of(i);
    if (type && *type != (i % 2 == 0 ? NodeType::leaf : NodeType::parent)) {
      return base::fail(TreeError::NodeTypeMismatch);
    }
  }
  // The smallest full tree holding every node.
  uint32_t leaves = 1;
  while (node_width(LeafCount{leaves}) < count) leaves *= 2;
  return node_width(LeafCount{leaves});
}

}  // namespace

TreeResult<RatchetTree> RatchetTree::from_extension(RatchetTreeExtension extension) {
  auto& nodes = extension.nodes;
  const uint32_t width = TRY(full_width(nodes.size(), [&](size_t i) -> std::optional<NodeType> {
    if (!nodes[i]) return std::nullopt;
    return nodes[i]->node_type();
  }));

  RatchetTree tree;
  tree.resize(width);
  size_t present = 0, members = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    present += nodes[i] ? 1 : 0;
    members += nodes[i] && i % 2 == 0 ? 1 : 0;
  }
  tree.keys_.encryption_keys.reserve(present);
  tree.keys_.signature_keys.reserve(members);
  tree.keys_.identities.reserve(members);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    if (auto* parent = std::get_if<ParentNode>(&nodes[i]->content)) {
      tree.set_node(NodeIndex{static_cast<uint32_t>(i)}, parent_entry(std::move(*parent)));
      continue;
    }
    auto& leaf = std::get<LeafNode>(nodes[i]->content);
    auto key = VerifyingKey::create(leaf.signature_key.data);
    if (!key.has_value())
      return base::fail(InvalidLeaf{static_cast<uint32_t>(i / 2), LeafNodeError::InvalidSignatureKey});
    tree.set_node(NodeIndex{static_cast<uint32_t>(i)}, leaf_entry(std::move(leaf), std::move(key).value()));
  }
  return tree;
}

TreeResult<RatchetTree> RatchetTree::from_extension(DecodedRatchetTree decoded) {
  RatchetTree tree = std::move(decoded.tree_);
  const auto& nodes = tree.nodes_;
  const uint32_t width = TRY(full_width(nodes.size(), [&](size_t i) -> std::optional<NodeType> {
    if (!nodes[i]) return std::nullopt;
    return std::holds_alternative<LeafNode>(nodes[i]->node) ? NodeType::leaf : NodeType::parent;
  }));
  if (decoded.invalid_key_leaf_) {
    return base::fail(InvalidLeaf{*decoded.invalid_key_leaf_, LeafNodeError::InvalidSignatureKey});
  }
  tree.resize(width);
  return tree;
}

tls::Result<DecodedRatchetTree> decode_ratchet_tree(base::ByteView data) {
  const size_t kMaxNodes = node_width(LeafCount{kMaxTreeLeaves});
  tls::Reader r(data);
  tls::Reader content = TRY(r.vector());
  DecodedRatchetTree out;
  RatchetTree& tree = out.tree_;
  while (!content.empty()) {
    if (tree.nodes_.size() == kMaxNodes) return base::fail(tls::CodecError::TreeTooLarge);
    // Each optional<Node>, read and charged as tls::decode reads and charges
    // a tls::HeapOptional<Node>.
    TRY_VOID(content.charge(sizeof(tls::HeapOptional<Node>)));
    const uint8_t present = TRY(content.u8());
    if (present > 1) return base::fail(tls::CodecError::InvalidOptionalFlag);
    const NodeIndex index{static_cast<uint32_t>(tree.nodes_.size())};
    if (present == 0) {
      tree.nodes_.emplace_back();
      continue;
    }
    TRY_VOID(content.charge(sizeof(Node)));
    const base::ByteView before = content.rest();
    Node node = TRY(Node::tls_decode(content));
    // The LeafNode or ParentNode encoding, after the node type.
    const base::ByteView encoding = before.subspan(1, before.size() - content.remaining() - 1);
    std::shared_ptr<const Entry> entry;
    if (auto* parent = std::get_if<ParentNode>(&node.content)) {
      entry = kept_entry(std::move(*parent), encoding, std::nullopt);
    } else {
      auto& leaf = std::get<LeafNode>(node.content);
      auto key = VerifyingKey::create(leaf.signature_key.data);
      std::optional<VerifyingKey> parsed;
      if (key.has_value()) {
        parsed.emplace(std::move(key).value());
      } else if (!out.invalid_key_leaf_) {
        out.invalid_key_leaf_ = index.value / 2;
      }
      entry = kept_entry(std::move(leaf), encoding, std::move(parsed));
    }
    tree.index(index, nullptr, entry.get());
    tree.nodes_.push_back(std::move(entry));
  }
  TRY_VOID(r.finish());
  return out;
}

TreeResult<base::Bytes> RatchetTree::encode() const {
  size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  tls::Writer w;
  w.vector([&](tls::Writer& out) {
    for (size_t i = 0; i < end; ++i) {
      if (!nodes_[i]) {
        out.u8(0);
        continue;
      }
      out.u8(1);
      out.u8(i % 2 == 0 ? kLeafType : kParentType);
      out.raw(nodes_[i]->encoded);
    }
  });
  if (w.failed()) return base::fail(TreeError::CannotEncode);
  return w.take();
}

const RatchetTree::Entry* RatchetTree::entry(NodeIndex node) const {
  return node.value < nodes_.size() ? nodes_[node.value].get() : nullptr;
}

bool RatchetTree::is_blank(NodeIndex node) const { return entry(node) == nullptr; }

const RatchetTree::Entry* RatchetTree::entry(LeafIndex leaf) const {
  // An index at or beyond the leaf count holds nothing (and has no node
  // index when it is 2^31 or more).
  return leaf.value < leaf_count().value ? nodes_[leaf.node().value].get() : nullptr;
}

const LeafNode* RatchetTree::leaf_node(LeafIndex leaf) const {
  const Entry* e = entry(leaf);
  return e != nullptr ? std::get_if<LeafNode>(&e->node) : nullptr;
}

const ParentNode* RatchetTree::parent_node(NodeIndex node) const {
  const Entry* e = entry(node);
  return e != nullptr ? std::get_if<ParentNode>(&e->node) : nullptr;
}

const HPKEPublicKey* RatchetTree::encryption_key(NodeIndex node) const {
  const Entry* e = entry(node);
  return e != nullptr ? &e->encryption_key() : nullptr;
}

CryptoResult<EncryptionKey> RatchetTree::parsed_encryption_key(NodeIndex node) const {
  const Entry* e = entry(node);
  if (e == nullptr) base::internal_fault("encryption key of a blank node");
  return e->parsed_encryption_key();
}

const VerifyingKey* RatchetTree::signature_key(LeafIndex leaf) const {
  const Entry* e = entry(leaf);
  return e != nullptr && e->signature_key ? &*e->signature_key : nullptr;
}

CryptoResult<VerifyingKey> RatchetTree::signature_key_for(LeafIndex leaf, base::ByteView key) const {
  const VerifyingKey* current = signature_key(leaf);
  if (current != nullptr && base::equal(current->bytes(), key)) return *current;
  return VerifyingKey::create(key);
}

std::vector<LeafIndex> RatchetTree::members() const {
  std::vector<LeafIndex> out;
  for (uint32_t i = 0; i < leaf_count().value; ++i) {
    if (nodes_[2 * i]) out.push_back(LeafIndex{i});
  }
  return out;
}

std::optional<LeafIndex> RatchetTree::find_leaf(const LeafNode& leaf) const {
  // Only a node holding the leaf's encryption key can hold the leaf: in a
  // valid tree one at most.
  const auto holders = encryption_key_holders(leaf.encryption_key.data);
  if (!holders) return std::nullopt;
  if (holders->count > 1) {
    for (LeafIndex member : members()) {
      if (*leaf_node(member) == leaf) return member;
    }
    return std::nullopt;
  }
  const Entry* e = entry(NodeIndex{holders->first});
  const auto* held = holders->first % 2 == 0 ? std::get_if<LeafNode>(&e->node) : nullptr;
  if (held == nullptr || !(*held == leaf)) return std::nullopt;
  return NodeIndex{holders->first}.leaf();
}

std::optional<detail::KeySlots::Holders> RatchetTree::encryption_key_holders(base::ByteView key) const {
  return keys_.encryption_keys.find(key_hash(key), [&](uint32_t node) {
    return nodes_[node] && base::equal(nodes_[node]->encryption_key().data, key);
  });
}

bool RatchetTree::parent_keys_are_points() const {
  for (uint32_t i = 1; i < nodes_.size(); i += 2) {
    // The entry four parents ahead, the key of the next one (its entry
    // asked for before).
    if (const Entry* later = entry(NodeIndex{i + 8})) __builtin_prefetch(later);
    if (const Entry* next = entry(NodeIndex{i + 2})) {
      const base::Bytes& key = next->encryption_key().data;
      prefetch_lines(key.data(), key.size());
    }
    const ParentNode* parent = parent_node(NodeIndex{i});
    if (parent != nullptr && !crypto::p256_is_public_key(parent->encryption_key.data)) return false;
  }
  return true;
}

void RatchetTree::resize(uint32_t width) {
  for (uint32_t i = width; i < nodes_.size(); ++i) index(NodeIndex{i}, nodes_[i].get(), nullptr);
  nodes_.resize(width);
  hashes_.resize(width);
  hash_state_.resize(width, kHashStale);
}

void RatchetTree::invalidate(NodeIndex node) {
  const NodeIndex top = root();
  // A hash is computed after those of the children, so the ancestors of a
  // stale node are stale already.
  while (hash_state_[node.value] == kHashFresh) {
    hash_state_[node.value] = kHashStale;
    if (node == top) return;
    node = node.parent(leaf_count());
  }
}

void RatchetTree::set_node(NodeIndex node, std::shared_ptr<const Entry> value) {
  if (node.value >= nodes_.size()) base::internal_fault("a change of a node outside the tree");
  index(node, nodes_[node.value].get(), value.get());
  nodes_[node.value] = std::move(value);
  invalidate(node);
}

bool RatchetTree::is_full() const {
  if (leaf_count().value < kMaxTreeLeaves) return false;
  for (uint32_t i = 0; i < leaf_count().value; ++i) {
    if (!nodes_[2 * i]) return false;
  }
  return true;
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf, VerifyingKey signature_key) {
  uint32_t index = 0;
  while (index < leaf_count().value && nodes_[2 * index]) ++index;
  if (index == leaf_count().value) {
    if (index >= kMaxTreeLeaves) base::internal_fault("a leaf added to a full tree");
    resize(nodes_.empty() ? 1 : 2 * width() + 1);
  }
  const LeafIndex added{index};
  set_node(added.node(), leaf_entry(std::move(leaf), std::move(signature_key)));
  for (NodeIndex node : direct_path(added.node(), leaf_count())) {
    const ParentNode* parent = parent_node(node);
    if (parent == nullptr) continue;
    ParentNode updated = *parent;
    auto& unmerged = updated.unmerged_leaves;
    unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), index), index);
    set_node(node, parent_entry(std::move(updated)));
  }
  return added;
}

void RatchetTree::set_leaf(LeafIndex leaf, LeafNode node, VerifyingKey signature_key) {
  set_node(leaf.node(), leaf_entry(std::move(node), std::move(signature_key)));
}

void RatchetTree::update_leaf(LeafIndex leaf, LeafNode node, VerifyingKey signature_key) {
  set_leaf(leaf, std::move(node), std::move(signature_key));
  blank_path(leaf);
}

void RatchetTree::remove_leaf(LeafIndex leaf) {
  set_node(leaf.node(), nullptr);
  blank_path(leaf);
  truncate();
}

void RatchetTree::blank_path(LeafIndex leaf) {
  for (NodeIndex node : direct_path(leaf.node(), leaf_count())) {
    if (nodes_[node.value]) set_node(node, nullptr);
  }
}

void RatchetTree::truncate() {
  while (leaf_count().value > 1) {
    const uint32_t half = leaf_count().value / 2;
    for (uint32_t i = half; i < leaf_count().value; ++i) {
      if (nodes_[2 * i]) return;
    }
    // The left half keeps its node indices, and with them its cached hashes.
    resize(node_width(LeafCount{half}));
  }
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex node, std::span<const LeafIndex> excluded) const {
  std::vector<NodeIndex> out;
  resolution_into(node, excluded, out);
  return out;
}

void RatchetTree::resolution_into(NodeIndex node, std::span<const LeafIndex> excluded,
                                  std::vector<NodeIndex>& out) const {
  auto is_excluded = [&](uint32_t leaf) {
    return std::any_of(excluded.begin(), excluded.end(), [&](LeafIndex e) { return e.value == leaf; });
  };
  auto walk = [&](auto&& self, NodeIndex n) -> void {
    if (const Entry* e = entry(n)) {
      if (n.is_leaf()) {
        if (!is_excluded(n.leaf().value)) out.push_back(n);
        return;
      }
      out.push_back(n);
      for (uint32_t leaf : std::get<ParentNode>(e->node).unmerged_leaves) {
        if (!is_excluded(leaf)) out.push_back(LeafIndex{leaf}.node());
      }
      return;
    }
    if (n.is_leaf()) return;
    self(self, n.left());
    self(self, n.right());
  };
  walk(walk, node);
}

std::vector<PathStep> RatchetTree::filtered_direct_path(LeafIndex leaf) const {
  // A resolution is empty exactly when the subtree holds no node at all.
  auto holds_node = [&](auto&& self, NodeIndex n) -> bool {
    if (nodes_[n.value]) return true;
    return !n.is_leaf() && (self(self, n.left()) || self(self, n.right()));
  };
  std::vector<PathStep> steps;
  NodeIndex child = leaf.node();
  for (NodeIndex node : direct_path(child, leaf_count())) {
    const NodeIndex copath_child = child.sibling(leaf_count());
    if (holds_node(holds_node, copath_child)) steps.push_back({node, copath_child});
    child = node;
  }
  return steps;
}

CryptoResult<RatchetTree::Hash> RatchetTree::cached_hash(NodeIndex node) const {
  if (hash_state_[node.value] == kHashFresh) return hashes_[node.value];
  const Entry* e = entry(node);
  const uint8_t present = e != nullptr ? 1 : 0;
  // Hashed in pieces on the stack: a node's kept encoding is not copied,
  // and a blank node (a tree padded to a power of two leaves may be mostly
  // blank) costs no allocation.
  crypto::Sha256 input;
  if (node.is_leaf()) {
    // Nodes are hashed about in index order (each subtree left to right):
    // the entries two leaves ahead and the encodings of those one leaf
    // ahead (their entries asked for before) are asked for now.
    for (uint32_t ahead : {node.value + 3, node.value + 4}) {
      if (const Entry* later = entry(NodeIndex{ahead})) __builtin_prefetch(later);
    }
    for (uint32_t ahead : {node.value + 1, node.value + 2}) {
      if (const Entry* next = entry(NodeIndex{ahead})) prefetch_lines(next->encoded.data(), next->encoded.size());
    }
    // struct { uint32 leaf_index; optional<LeafNode> leaf_node; } LeafNodeHashInput;
    const uint32_t leaf = node.leaf().value;
    const uint8_t head[] = {kLeafType,
                            static_cast<uint8_t>(leaf >> 24),
                            static_cast<uint8_t>(leaf >> 16),
                            static_cast<uint8_t>(leaf >> 8),
                            static_cast<uint8_t>(leaf),
                            present};
    input.update(head);
    if (e != nullptr) input.update(e->encoded);
  } else {
    // struct { optional<ParentNode> parent_node; opaque left_hash<V>; opaque right_hash<V>; } ParentNodeHashInput;
    const Hash left = TRY(cached_hash(node.left()));
    const Hash right = TRY(cached_hash(node.right()));
    const uint8_t head[] = {kParentType, present};
    const uint8_t hash_length[] = {static_cast<uint8_t>(kHashSize)};  // the one-byte length of a 32-byte vector
    input.update(head);
    if (e != nullptr) input.update(e->encoded);
    input.update(hash_length);
    input.update(left);
    input.update(hash_length);
    input.update(right);
  }
  const Hash digest = TRY(lift(input.finish()));
  hashes_[node.value] = digest;
  hash_state_[node.value] = kHashFresh;
  return digest;
}

CryptoResult<RatchetTree::Hash> RatchetTree::hash_excluding(NodeIndex node, std::span<const uint32_t> excluded) const {
  if (!any_in(excluded, leaves_under(node))) return cached_hash(node);
  tls::Writer w;
  if (node.is_leaf()) {
    // An excluded leaf counts as blank.
    w.u8(kLeafType);
    w.u32(node.leaf().value);
    w.u8(0);
    return lift(crypto::sha256(w.bytes()));
  }
  w.u8(kParentType);
  if (const ParentNode* parent = parent_node(node)) {
    ParentNode reduced = *parent;
    std::erase_if(reduced.unmerged_leaves,
                  [&](uint32_t leaf) { return std::binary_search(excluded.begin(), excluded.end(), leaf); });
    w.u8(1);
    w.raw(encode_node(reduced, 0));
  } else {
    w.u8(0);
  }
  const Hash left = TRY(hash_excluding(node.left(), excluded));
  const Hash right = TRY(hash_excluding(node.right(), excluded));
  w.opaque(left);
  w.opaque(right);
  return lift(crypto::sha256(w.bytes()));
}

CryptoResult<base::Bytes> RatchetTree::tree_hash() const { return tree_hash(root()); }

CryptoResult<base::Bytes> RatchetTree::tree_hash(NodeIndex node) const {
  if (node.value >= nodes_.size()) base::internal_fault("tree hash of a node outside the tree");
  return base::to_bytes(TRY(cached_hash(node)));
}

CryptoResult<base::Bytes> RatchetTree::parent_hash(const PathStep& step) const {
  const ParentNode* parent = parent_node(step.node);
  if (parent == nullptr) base::internal_fault("parent hash of a blank node");
  const Hash sibling = TRY(cached_hash(step.copath_child));
  return hash_parent_input(*parent, sibling);
}

CryptoResult<base::Bytes> RatchetTree::set_path(LeafIndex leaf, std::span<const HPKEPublicKey> keys) {
  const std::vector<PathStep> steps = filtered_direct_path(leaf);
  if (keys.size() != steps.size()) base::internal_fault("path keys do not match the filtered direct path");
  blank_path(leaf);
  // From the root down: each node carries the parent hash of the one above.
  base::Bytes above;
  for (size_t i = steps.size(); i-- > 0;) {
    set_node(steps[i].node, parent_entry(ParentNode{keys[i], std::move(above), {}}));
    above = TRY(parent_hash(steps[i]));
  }
  return above;
}

TreeResult<void> RatchetTree::verify_parent_hash(NodeIndex parent_index, std::vector<NodeIndex>& res) const {
  const ParentNode& parent = *parent_node(parent_index);
  int links = 0;
  for (const auto& [child, sibling] :
       {std::pair{parent_index.left(), parent_index.right()}, std::pair{parent_index.right(), parent_index.left()}}) {
    // The link holds when the child's resolution is the unmerged leaves of
    // `parent` under `child` plus one node, the one set together with
    // `parent`, that carries the parent hash of `parent` over `sibling`.
    // One sorted pass over both lists; the hash only for such a node.
    const LeafRange range = leaves_under(child);
    auto first = std::lower_bound(parent.unmerged_leaves.begin(), parent.unmerged_leaves.end(), range.first);
    auto last = first;
    while (last != parent.unmerged_leaves.end() && range.contains(*last)) ++last;
    res.clear();
    resolution_into(child, {}, res);
    if (res.size() != static_cast<size_t>(last - first) + 1) continue;
    std::sort(res.begin(), res.end());
    std::optional<NodeIndex> extra;
    bool matches = true;
    for (NodeIndex node : res) {
      if (first != last && node == LeafIndex{*first}.node()) {
        ++first;
      } else if (!extra) {
        extra = node;
      } else {
        matches = false;
        break;
      }
    }
    if (!matches || first != last || !extra) continue;
    const base::Bytes* carried = carried_parent_hash(*entry(*extra));
    if (carried == nullptr) continue;
    const Hash sibling_hash = TRY(hash_excluding(sibling, parent.unmerged_leaves));
    const base::Bytes expected = TRY(hash_parent_input(parent, sibling_hash));
    if (*carried == expected) ++links;
  }
  if (links != 1) return base::fail(TreeError::ParentHashInvalid);
  return {};
}

TreeResult<void> RatchetTree::verify_parent_hashes() const {
  std::vector<NodeIndex> resolution;  // of each child in turn
  for (uint32_t i = 1; i < nodes_.size(); i += 2) {
    // As in parent_keys_are_points: entries ahead, then what the next parent's check reads.
    if (const Entry* later = entry(NodeIndex{i + 8})) __builtin_prefetch(later);
    if (const auto* next = parent_node(NodeIndex{i + 2})) {
      prefetch_lines(next->encryption_key.data.data(), next->encryption_key.data.size());
      prefetch_lines(next->parent_hash.data(), next->parent_hash.size());
    }
    if (nodes_[i]) TRY_VOID(verify_parent_hash(NodeIndex{i}, resolution));
  }
  return {};
}

TreeResult<void> RatchetTree::verify_unmerged_leaves() const {
  for (uint32_t i = 1; i < nodes_.size(); i += 2) {
    const ParentNode* parent = parent_node(NodeIndex{i});
    if (parent == nullptr) continue;
    const auto& unmerged = parent->unmerged_leaves;
    if (std::adjacent_find(unmerged.begin(), unmerged.end(), std::greater_equal<>()) != unmerged.end()) {
      return base::fail(TreeError::UnsortedUnmergedLeaves);
    }
  }
  for (uint32_t i = 1; i < nodes_.size(); i += 2) {
    const NodeIndex node{i};
    const ParentNode* parent = parent_node(node);
    if (parent == nullptr) continue;
    const LeafRange range = leaves_under(node);
    for (uint32_t leaf : parent->unmerged_leaves) {
      if (!range.contains(leaf) || leaf >= leaf_count().value || !nodes_[2 * leaf]) {
        return base::fail(TreeError::InvalidUnmergedLeaf);
      }
      // Every non-blank node between the leaf and `node` lists it too.
      for (NodeIndex between = LeafIndex{leaf}.node().parent(leaf_count()); between != node;
           between = between.parent(leaf_count())) {
        const ParentNode* middle = parent_node(between);
        if (middle != nullptr &&
            !std::binary_search(middle->unmerged_leaves.begin(), middle->unmerged_leaves.end(), leaf)) {
          return base::fail(TreeError::InvalidUnmergedLeaf);
        }
      }
    }
  }
  return {};
}

template <class KeyOf>
bool RatchetTree::held_earlier(const detail::KeySlots& slots, NodeIndex node, base::ByteView key, KeyOf key_of) const {
  const auto holders = slots.find(
      key_hash(key), [&](uint32_t other) { return nodes_[other] && base::equal(*key_of(*nodes_[other]), key); });
  return holders && holders->first < node.value;
}

TreeResult<void> RatchetTree::verify_unique_encryption_keys() const {
  // The key index counts the nodes that share an encryption key.
  if (keys_.shared_encryption_keys > 0) return base::fail(TreeError::DuplicateEncryptionKey);
  return {};
}

TreeResult<void> RatchetTree::validate_leaves(const TreeValidationRules& rules) const {
  LeafNodeRules leaf_rules;
  leaf_rules.group_id = rules.group_id;
  leaf_rules.required_capabilities = rules.required_capabilities;
  leaf_rules.now = rules.now;
  // One pass, each leaf's checks while its node is at hand: the leaf
  // itself, then that it supports every credential type in use (those the
  // key index counts members by) and holds no signature key an earlier
  // leaf holds (searched only when the key index counts a shared one).
  for (uint32_t i = 0; i < leaf_count().value; ++i) {
    const LeafIndex leaf{i};
    const Entry* e = entry(leaf);
    if (e == nullptr) continue;
    // Two leaves ahead the entry, one leaf ahead what its checks read: this
    // leaf's signature check takes far longer than fetching them.
    if (const Entry* later = entry(LeafIndex{i + 2})) prefetch_lines(later, sizeof(Entry));
    if (const Entry* next = entry(LeafIndex{i + 1})) prefetch_leaf_checks(*next);
    const LeafNode& node = std::get<LeafNode>(e->node);
    leaf_rules.leaf_index = leaf;
    leaf_rules.encoding = e->encoded;
    auto checked = validate_leaf_node(node, *e->signature_key, leaf_rules);
    if (!checked.has_value()) return base::fail(InvalidLeaf{leaf.value, checked.error()});
    const auto& supported = node.capabilities.credentials;
    for (const auto& in_use : keys_.using_type) {
      if (std::find(supported.begin(), supported.end(), in_use.first) == supported.end()) {
        return base::fail(InvalidLeaf{leaf.value, LeafNodeError::MemberCredentialUnsupported});
      }
    }
    if (keys_.shared_signature_keys > 0 &&
        held_earlier(keys_.signature_keys, leaf.node(), node.signature_key.data,
                     [](const Entry& other) { return &std::get<LeafNode>(other.node).signature_key.data; })) {
      return base::fail(InvalidLeaf{leaf.value, LeafNodeError::DuplicateSignatureKey});
    }
  }
  return {};
}

TreeResult<void> RatchetTree::validate(const TreeValidationRules& rules) const {
  if (nodes_.empty()) return base::fail(TreeError::EmptyTree);
  const base::Bytes hash = TRY(tree_hash());
  if (!base::equal(hash, rules.tree_hash)) return base::fail(TreeError::TreeHashMismatch);
  TRY_VOID(verify_unmerged_leaves());
  TRY_VOID(verify_unique_encryption_keys());
  TRY_VOID(verify_parent_hashes());
  return validate_leaves(rules);
}

namespace detail {

void KeySlots::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.count == 0) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].count != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void KeySlots::reserve(size_t count) {
  if (!slots_.empty()) return;
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  slots_.assign(size, Slot{});
}

void KeySlots::add(uint32_t hash, uint32_t node) {
  if (2 * (size_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].count != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, node, 1};
  ++size_;
}

void KeySlots::remove(size_t i) {
  const size_t mask = slots_.size() - 1;
  // Moves back each later slot of the run that may sit at the freed one
  // (its home is not cyclically within (i, j]), so that no lookup stops early.
  for (size_t j = (i + 1) & mask; slots_[j].count != 0; j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    const bool stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = Slot{};
  --size_;
}

}  // namespace detail

namespace {

// The identity a credential asserts, whatever its type: a basic
// credential's identity, otherwise its encoded content (into `storage`).
base::ByteView asserted_identity(const Credential& credential, base::Bytes& storage) {
  if (const auto* basic = std::get_if<BasicCredential>(&credential.content)) return basic->identity;
  if (const auto* unknown = std::get_if<UnknownCredential>(&credential.content)) return unknown->content;
  // Certificates of a decoded message always encode.
  auto encoded = tls::serialize(std::get<X509Credential>(credential.content).certificates);
  storage = encoded.has_value() ? std::move(encoded).value() : base::Bytes{};
  return storage;
}

void count_type(std::vector<std::pair<CredentialType, uint32_t>>& counts, CredentialType type, int change) {
  auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == type; });
  if (found == counts.end()) found = counts.insert(counts.end(), {type, 0});
  found->second = static_cast<uint32_t>(static_cast<int64_t>(found->second) + change);
  if (found->second == 0) counts.erase(found);
}

uint32_t count_of(const std::vector<std::pair<CredentialType, uint32_t>>& counts, CredentialType type) {
  auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == type; });
  return found == counts.end() ? 0 : found->second;
}

bool supports(const LeafNode& leaf, CredentialType type) {
  const auto& supported = leaf.capabilities.credentials;
  return std::find(supported.begin(), supported.end(), type) != supported.end();
}

}  // namespace

void RatchetTree::index(NodeIndex node, const Entry* before, const Entry* after) {
  // Files (or unfiles) the node under `hash` in `slots`, counting in
  // `shared` the pairs of nodes whose keys are the same (`same(other)`).
  auto file_key = [&](detail::KeySlots& slots, uint32_t& shared, uint32_t hash, int change, auto&& same) {
    auto holds = [&](uint32_t other) { return nodes_[other] && same(*nodes_[other]); };
    if (change > 0) {
      shared += slots.insert(hash, node.value, holds);
      return;
    }
    shared -= slots.erase(hash, node.value, holds, [&]() -> uint32_t {
      for (uint32_t other = 0; other < nodes_.size(); ++other) {
        if (other != node.value && holds(other)) return other;
      }
      base::internal_fault("a key counted for more nodes than hold it");
    });
  };
  auto file = [&](const Entry& entry, int change) {
    const base::Bytes& encryption_key = entry.encryption_key().data;
    file_key(keys_.encryption_keys, keys_.shared_encryption_keys, key_hash(encryption_key), change,
             [&](const Entry& other) { return other.encryption_key().data == encryption_key; });
    const auto* leaf = std::get_if<LeafNode>(&entry.node);
    if (leaf == nullptr) return;
    file_key(keys_.signature_keys, keys_.shared_signature_keys, key_hash(leaf->signature_key.data), change,
             [&](const Entry& other) {
               const auto* other_leaf = std::get_if<LeafNode>(&other.node);
               return other_leaf != nullptr && other_leaf->signature_key == leaf->signature_key;
             });
    keys_.members = static_cast<uint32_t>(static_cast<int64_t>(keys_.members) + change);
    base::Bytes storage, other_storage;
    const base::ByteView identity = asserted_identity(leaf->credential, storage);
    file_key(keys_.identities, keys_.shared_identities, key_hash(identity), change, [&](const Entry& other) {
      const auto* other_leaf = std::get_if<LeafNode>(&other.node);
      return other_leaf != nullptr && base::equal(asserted_identity(other_leaf->credential, other_storage), identity);
    });
    count_type(keys_.using_type, leaf->credential.type(), change);
    // Each distinct type listed, once.
    const auto& listed = leaf->capabilities.credentials;
    for (auto type = listed.begin(); type != listed.end(); ++type) {
      if (std::find(listed.begin(), type, *type) == type) count_type(keys_.supporting_type, *type, change);
    }
  };
  if (before != nullptr) file(*before, -1);
  if (after != nullptr) file(*after, +1);
}

bool RatchetTree::new_leaf_fits(const LeafNode& leaf, std::optional<LeafIndex> replacing) const {
  if (has_encryption_key(leaf.encryption_key.data)) return false;
  const LeafNode* replaced = replacing ? leaf_node(*replacing) : nullptr;
  const auto holders = keys_.signature_keys.find(key_hash(leaf.signature_key.data), [&](uint32_t node) {
    const auto* other = nodes_[node] ? std::get_if<LeafNode>(&nodes_[node]->node) : nullptr;
    return other != nullptr && other->signature_key == leaf.signature_key;
  });
  // Held by a member other than the one replaced.
  const bool shared_signature_key =
      holders && (holders->count > 1 || !replacing || holders->first != replacing->node().value);
  if (shared_signature_key) return false;
  // Every other member supports the leaf's credential type...
  const CredentialType type = leaf.credential.type();
  const uint32_t others = keys_.members - (replaced != nullptr ? 1 : 0);
  const uint32_t others_supporting = count_of(keys_.supporting_type, type) - (replaced && supports(*replaced, type));
  if (others_supporting != others) return false;
  // ...and the leaf supports every type another member uses.
  for (const auto& [used, members] : keys_.using_type) {
    const uint32_t other_users = members - (replaced && replaced->credential.type() == used ? 1 : 0);
    if (other_users > 0 && !supports(leaf, used)) return false;
  }
  return true;
}

LeafNodeResult<void> RatchetTree::check_new_leaf(const LeafNode& leaf, std::optional<LeafIndex> replacing) const {
  if (new_leaf_fits(leaf, replacing)) return {};
  // The scan names the refusal the members give first, in leaf order.
  return check_new_leaf_by_scan(leaf, replacing);
}

LeafNodeResult<void> RatchetTree::check_new_leaf_by_scan(const LeafNode& leaf,
                                                         std::optional<LeafIndex> replacing) const {
  if (has_encryption_key(leaf.encryption_key.data)) return base::fail(LeafNodeError::DuplicateEncryptionKey);
  const CredentialType type = leaf.credential.type();
  for (LeafIndex member : members()) {
    if (replacing && member == *replacing) continue;
    const LeafNode& other = *leaf_node(member);
    if (other.signature_key == leaf.signature_key) return base::fail(LeafNodeError::DuplicateSignatureKey);
    if (!supports(other, type)) return base::fail(LeafNodeError::CredentialTypeUnsupported);
    if (!supports(leaf, other.credential.type())) return base::fail(LeafNodeError::MemberCredentialUnsupported);
  }
  return {};
}

bool RatchetTree::has_encryption_key(base::ByteView key) const { return encryption_key_holders(key).has_value(); }

bool RatchetTree::has_any_encryption_key(std::span<const HPKEPublicKey> keys) const {
  return std::any_of(keys.begin(), keys.end(), [&](const HPKEPublicKey& key) { return has_encryption_key(key.data); });
}

bool operator==(const RatchetTree& a, const RatchetTree& b) {
  return std::equal(a.nodes_.begin(), a.nodes_.end(), b.nodes_.begin(), b.nodes_.end(),
                    [](const auto& x, const auto& y) { return x == y || (x && y && x->node == y->node); });
}

}  // namespace mls
