/*
 * Derives per-message keys and nonces from one encryption secret, using a binary tree of secrets
 * whose leaves each feed a handshake and an application ratchet. A leaf's ratchets start lazily:
 * the first next, get or consume for it splits secrets down its path, erases the spent ones and
 * stores the ratchets, which then serve later calls. There are two ways to take a key: next and
 * get change the tree at once, while find works on copies and returns a FoundKey that changes the
 * tree when passed to consume. Sender data keys come from a separate secret and touch none of this
 * state.
 */
#include "mls/secret_tree.h"

#include <algorithm>
#include <optional>

#include "mls/cipher_suite.h"

namespace mls {

namespace {

using base::SecretBytes;

// One past the largest 32-bit generation, so the counter can rest at this value to mark a ratchet
// whose last generation, 2^32 - 1, has been used.
constexpr uint64_t kGenerationCount = uint64_t{1} << 32;

// Releases a secret at once; the wiping allocator clears the memory.
void erase_secret(SecretBytes& secret) { SecretBytes().swap(secret); }

// Folds every crypto error into DerivationFailed, which lets TRY pass it on from functions that
// return a SecretTreeResult.
template <class T>
SecretTreeResult<T> derived(CryptoResult<T>&& result) {
  if (!result.has_value()) return base::fail(SecretTreeError::DerivationFailed);
  return std::move(result).value();
}

}  // namespace

SecretTreeResult<RatchetKey> HashRatchet::advance() {
  if (next_generation_ >= kGenerationCount) return base::fail(SecretTreeError::RatchetExhausted);
  const auto generation = static_cast<uint32_t>(next_generation_);
  RatchetKey out;
  out.generation = generation;
  out.key = TRY(derived(derive_tree_secret(secret_, "key", generation, kAeadKeySize)));
  out.nonce = TRY(derived(derive_tree_secret(secret_, "nonce", generation, kAeadNonceSize)));
  // Replaced last, because the key and nonce of this generation come from the old secret. If a
  // derivation fails, TRY returns before the secret or counter has changed.
  secret_ = TRY(derived(derive_tree_secret(secret_, "secret", generation, kHashSize)));
  ++next_generation_;
  return out;
}

SecretTreeResult<RatchetKey> HashRatchet::next() { return advance(); }

// Runs get on a copy, so this ratchet stays as it was on success and on failure. The copy is
// returned as the state to adopt once the key counts as used.
SecretTreeResult<std::pair<RatchetKey, HashRatchet>> HashRatchet::peek(uint32_t generation) const {
  HashRatchet after = *this;
  RatchetKey key = TRY(after.get(generation));
  return std::pair<RatchetKey, HashRatchet>(std::move(key), std::move(after));
}

SecretTreeResult<RatchetKey> HashRatchet::get(uint32_t generation) {
  if (generation < next_generation_) {
    // Cannot wrap: generation is below next_generation_, which is therefore at least 1.
    const uint64_t newest = next_generation_ - 1;
    if (newest - generation > config_.out_of_order_tolerance) return base::fail(SecretTreeError::GenerationTooOld);
    auto it = skipped_.find(generation);
    if (it == skipped_.end()) return base::fail(SecretTreeError::GenerationConsumed);
    // Moving the key out and dropping its entry means a second request for the same generation
    // ends in GenerationConsumed.
    RatchetKey out = std::move(it->second);
    skipped_.erase(it);
    return out;
  }
  // Checked before any derivation, so a refused request leaves the ratchet unmoved and a large
  // generation cannot cause unbounded work.
  if (generation - next_generation_ > config_.maximum_forward_distance) {
    return base::fail(SecretTreeError::GenerationTooFarAhead);
  }
  // With next_generation_ at 5, a tolerance of 2 and a request for 9, this derives 5 to 8 and
  // stores 7 and 8. The final advance returns 9 and leaves the counter at 10.
  while (next_generation_ < generation) {
    RatchetKey skipped = TRY(advance());
    if (generation - skipped.generation <= config_.out_of_order_tolerance) {
      skipped_.emplace(skipped.generation, std::move(skipped));
    }
  }
  // Keys that fall out of the window behind the new newest generation go.
  std::erase_if(skipped_, [&](const auto& entry) { return generation - entry.first > config_.out_of_order_tolerance; });
  return advance();
}

RatchetType ratchet_type(ContentType content_type) {
  return content_type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

SecretTree::SecretTree(SecretBytes encryption_secret, LeafCount leaves, SenderRatchetConfig config)
    : leaves_(leaves), config_(config) {
  if (leaves.value == 0) base::internal_fault("secret tree without leaves");
  // Paths run through the full tree around the leaves, whose width is
  // 2 * root + 1 also when the leaf count is not a power of two.
  const NodeIndex top = root(leaves);
  node_secrets_.resize(2 * size_t{top.value} + 1);
  node_secrets_[top.value] = std::move(encryption_secret);
}

// Finds the nearest node at or above the leaf that still holds a secret; an empty entry has been
// split already or not yet filled. Callers must first check that the leaf has no ratchets, since
// starting them erases its whole path and the search would end in the fault.
NodeIndex SecretTree::lowest_secret(LeafIndex leaf) const {
  const NodeIndex target = leaf.node();
  if (!node_secrets_[target.value].empty()) return target;
  const auto path = direct_path(target, leaves_);
  auto found = std::find_if(path.begin(), path.end(),
                            [&](NodeIndex ancestor) { return !node_secrets_[ancestor.value].empty(); });
  if (found == path.end()) base::internal_fault("secret tree path without a secret for an unstarted leaf");
  return *found;
}

// Walks the same path as start_ratchets but on a copied secret, deriving just the child towards
// the leaf and storing nothing, so the tree can stay const.
SecretTreeResult<SecretTree::LeafRatchets> SecretTree::derive_ratchets(LeafIndex leaf) const {
  const NodeIndex target = leaf.node();
  NodeIndex node = lowest_secret(leaf);
  SecretBytes secret = node_secrets_[node.value];
  while (node != target) {
    const bool left = target < node;
    secret = TRY(derived(expand_with_label(secret, "tree", base::view(left ? "left" : "right"), kHashSize)));
    node = left ? node.left() : node.right();
  }
  SecretBytes handshake = TRY(derived(expand_with_label(secret, "handshake", {}, kHashSize)));
  SecretBytes application = TRY(derived(expand_with_label(secret, "application", {}, kHashSize)));
  return LeafRatchets{HashRatchet(std::move(handshake), config_), HashRatchet(std::move(application), config_)};
}

SecretTreeResult<SecretTree::LeafRatchets*> SecretTree::start_ratchets(LeafIndex leaf) {
  const NodeIndex target = leaf.node();
  NodeIndex node = lowest_secret(leaf);
  // Both children are stored before the parent is erased, as the sibling subtree has no other
  // source once the parent is gone. In a fresh tree of four leaves, starting leaf 2 (node 4) goes
  // from node 3 to 5 to 4, leaving secrets at node 1 for leaves 0 and 1 and at node 6 for leaf 3.
  while (node != target) {
    const NodeIndex left = node.left();
    const NodeIndex right = node.right();
    SecretBytes& secret = node_secrets_[node.value];
    node_secrets_[left.value] = TRY(derived(expand_with_label(secret, "tree", base::view("left"), kHashSize)));
    node_secrets_[right.value] = TRY(derived(expand_with_label(secret, "tree", base::view("right"), kHashSize)));
    erase_secret(secret);
    node = target < node ? left : right;
  }
  SecretBytes& leaf_secret = node_secrets_[target.value];
  SecretBytes handshake = TRY(derived(expand_with_label(leaf_secret, "handshake", {}, kHashSize)));
  SecretBytes application = TRY(derived(expand_with_label(leaf_secret, "application", {}, kHashSize)));
  erase_secret(leaf_secret);
  auto [it, inserted] = ratchets_.emplace(leaf.value, LeafRatchets{HashRatchet(std::move(handshake), config_),
                                                                   HashRatchet(std::move(application), config_)});
  return &it->second;
}

SecretTreeResult<HashRatchet*> SecretTree::ratchet(LeafIndex sender, RatchetType type) {
  // Must precede the lookup and start_ratchets, which index node_secrets_ by leaf without a bounds
  // check of their own.
  if (sender.value >= leaves_.value) return base::fail(SecretTreeError::LeafOutOfRange);
  auto it = ratchets_.find(sender.value);
  LeafRatchets* ratchets = it != ratchets_.end() ? &it->second : TRY(start_ratchets(sender));
  return &of_type(*ratchets, type);
}

SecretTreeResult<RatchetKey> SecretTree::next(LeafIndex sender, RatchetType type) {
  HashRatchet* r = TRY(ratchet(sender, type));
  return r->next();
}

SecretTreeResult<RatchetKey> SecretTree::get(LeafIndex sender, RatchetType type, uint32_t generation) {
  HashRatchet* r = TRY(ratchet(sender, type));
  return r->get(generation);
}

SecretTreeResult<FoundKey> SecretTree::find(LeafIndex sender, RatchetType type, uint32_t generation) const {
  if (sender.value >= leaves_.value) return base::fail(SecretTreeError::LeafOutOfRange);
  std::optional<LeafRatchets> fresh;
  const LeafRatchets* ratchets = nullptr;
  if (auto it = ratchets_.find(sender.value); it != ratchets_.end()) {
    ratchets = &it->second;
  } else {
    // An unstarted leaf gets temporary ratchets here. They die with this call, and peek hands back
    // its own copy of the one used.
    fresh.emplace(TRY(derive_ratchets(sender)));
    ratchets = &*fresh;
  }
  auto [key, next] = TRY(of_type(*ratchets, type).peek(generation));
  return FoundKey{sender, type, std::move(key), std::move(next)};
}

SecretTreeResult<void> SecretTree::consume(FoundKey found) {
  // Also starts the leaf if find had worked from temporary ratchets, which erases the path secrets
  // those keys could be derived from again. The ratchet it yields is then replaced by the advanced
  // one.
  HashRatchet* ratchet = TRY(this->ratchet(found.sender, found.type));
  *ratchet = std::move(found.next);
  return {};
}

CryptoResult<SenderDataKeyNonce> sender_data_key_nonce(base::ByteView sender_data_secret, base::ByteView ciphertext) {
  // Clamped because first needs a length within the view; a ciphertext shorter than kHashSize is
  // used whole.
  const base::ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  SenderDataKeyNonce out;
  out.key = TRY(expand_with_label(sender_data_secret, "key", sample, kAeadKeySize));
  out.nonce = TRY(expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceSize));
  return out;
}

}  // namespace mls
