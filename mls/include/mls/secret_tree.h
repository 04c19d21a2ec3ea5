// The secret tree and sender ratchets of RFC 9420 §9, and the sender-data
// key and nonce of §6.3.2.
//
//   encryption_secret at the root
//          |  ExpandWithLabel(., "tree", "left" / "right", Nh) down to each leaf
//          V
//   leaf secret --"handshake"--> handshake ratchet  (proposals, commits)
//               --"application"--> application ratchet (application data)
//
//   ratchet_secret_[j] --"key", j--> key_[j]     (AEAD.Nk)
//                      --"nonce", j--> nonce_[j] (AEAD.Nn)
//                      --"secret", j--> ratchet_secret_[j+1]
//
// Deletion (RFC 9420 §9.2): a node's secret is wiped as soon as its children's
// secrets are derived, a leaf's once its two ratchets are started, a ratchet
// secret once the next one is derived, and a key and nonce once they are
// handed out. Keys of skipped generations are kept for late messages, up to
// out_of_order_tolerance generations behind the newest one handed out.
//
// A received message's key is first found (SecretTree::find) without any
// change to the tree, and consumed only once the message has opened and
// proven authentic: a forged message burns no generation and skips none.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/crypto_error.h"
#include "mls/tree_math.h"
#include "mls/wire_types.h"

namespace mls {

DIAG_ENUM(SecretTreeError,
          LeafOutOfRange,         // the leaf index is not below the tree's leaf count
          GenerationTooOld,       // more than out_of_order_tolerance behind the newest generation
          GenerationTooFarAhead,  // more than maximum_forward_distance past the next generation
          GenerationConsumed,     // that generation's key has already been handed out
          RatchetExhausted,       // all 2^32 generations of the ratchet are used up
          DerivationFailed);      // the crypto library failed while deriving

template <class T>
using SecretTreeResult = base::Result<T, SecretTreeError>;

struct SenderRatchetConfig {
  // Keys of generations this far behind the newest one stay available.
  uint32_t out_of_order_tolerance = 5;
  // How far past the next expected generation a message may jump.
  uint32_t maximum_forward_distance = 1000;
};

// The AEAD key and nonce of one ratchet generation.
struct RatchetKey {
  uint32_t generation = 0;
  base::SecretBytes key;    // AEAD.Nk bytes
  base::SecretBytes nonce;  // AEAD.Nn bytes
};

// One sender ratchet (handshake or application) of one leaf.
class HashRatchet {
 public:
  HashRatchet(base::SecretBytes secret, SenderRatchetConfig config) : secret_(std::move(secret)), config_(config) {}

  // The key of the next generation, for encrypting. RatchetExhausted after
  // generation 2^32 - 1.
  SecretTreeResult<RatchetKey> next();
  // The key of `generation`, for decrypting a received message. Each
  // generation is handed out once; a repeated one is GenerationConsumed.
  SecretTreeResult<RatchetKey> get(uint32_t generation);
  // As get, on a copy: the key and the ratchet that handing it out leaves;
  // this one is unchanged.
  SecretTreeResult<std::pair<RatchetKey, HashRatchet>> peek(uint32_t generation) const;

 private:
  // Derives the key of generation next_generation_ and advances the secret.
  SecretTreeResult<RatchetKey> advance();

  base::SecretBytes secret_;      // ratchet_secret_[next_generation_]
  uint64_t next_generation_ = 0;  // 2^32 once exhausted
  std::map<uint32_t, RatchetKey> skipped_;
  SenderRatchetConfig config_;
};

enum class RatchetType { handshake, application };

// Proposals and commits use the handshake ratchet, application data the application one.
RatchetType ratchet_type(ContentType content_type);

// The key of a received generation, found but not yet consumed, with the
// sender's ratchet as consuming it leaves it.
struct FoundKey {
  LeafIndex sender;
  RatchetType type = RatchetType::handshake;
  RatchetKey key;
  HashRatchet next;
};

class SecretTree {
 public:
  // `leaves` must be at least one.
  SecretTree(base::SecretBytes encryption_secret, LeafCount leaves, SenderRatchetConfig config = {});

  LeafCount leaves() const { return leaves_; }

  // HashRatchet::next / get of `sender`'s ratchet of the given type.
  SecretTreeResult<RatchetKey> next(LeafIndex sender, RatchetType type);
  SecretTreeResult<RatchetKey> get(LeafIndex sender, RatchetType type, uint32_t generation);

  // get in two steps: find changes nothing; consume hands the key out,
  // leaving the sender's ratchet as `found.next`. Between the two, the
  // tree must not change.
  SecretTreeResult<FoundKey> find(LeafIndex sender, RatchetType type, uint32_t generation) const;
  SecretTreeResult<void> consume(FoundKey found);

 private:
  struct LeafRatchets {
    HashRatchet handshake;
    HashRatchet application;
  };
  template <class Ratchets>
  static auto& of_type(Ratchets& ratchets, RatchetType type) {
    return type == RatchetType::handshake ? ratchets.handshake : ratchets.application;
  }
  SecretTreeResult<HashRatchet*> ratchet(LeafIndex sender, RatchetType type);
  // The lowest node from `leaf` up whose secret is still there.
  NodeIndex lowest_secret(LeafIndex leaf) const;
  // The ratchets of a leaf not started yet, derived without storing anything.
  SecretTreeResult<LeafRatchets> derive_ratchets(LeafIndex leaf) const;
  // Starts the ratchets of `leaf`, deriving the secrets on its path.
  SecretTreeResult<LeafRatchets*> start_ratchets(LeafIndex leaf);

  LeafCount leaves_;
  SenderRatchetConfig config_;
  std::vector<base::SecretBytes> node_secrets_;  // empty: not derived yet, or consumed
  std::map<uint32_t, LeafRatchets> ratchets_;    // by leaf index, once started
};

// RFC 9420 §6.3.2: the key and nonce that encrypt a PrivateMessage's sender
// data, from the first KDF.Nh bytes of its ciphertext (all of it when shorter).
struct SenderDataKeyNonce {
  base::SecretBytes key;    // ExpandWithLabel(sender_data_secret, "key", sample, AEAD.Nk)
  base::SecretBytes nonce;  // ExpandWithLabel(sender_data_secret, "nonce", sample, AEAD.Nn)
};
CryptoResult<SenderDataKeyNonce> sender_data_key_nonce(base::ByteView sender_data_secret, base::ByteView ciphertext);

}  // namespace mls
