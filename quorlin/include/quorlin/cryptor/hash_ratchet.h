// The per-sender key ratchet: one AES-128 key per generation, all derived
// from the base secret exported for the sender at an epoch.
//
//   secret(0) = base secret
//   key(N)        = ExpandWithLabel(secret(N), "key",    N, 16)
//   secret(N + 1) = ExpandWithLabel(secret(N), "secret", N, 32)
//
// (RFC 9420 §9 DeriveTreeSecret with the generation as context.) The ratchet
// only moves forward; keys it derived stay cached until erased.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"

namespace quorlin::cryptor {

// One key generation spans 2^24 frame nonces; a frame nonce carries the low
// 8 bits of its generation in its top byte.
constexpr int kGenerationShift = 24;

// The smallest generation at or after the start of `reference`'s 256-block
// whose low byte is `top`, moving to the next block when `top` lies behind
// `reference`'s low byte.
constexpr uint32_t compute_wrapped_generation(uint32_t reference, uint8_t top) {
  uint32_t generation = reference & ~uint32_t{0xFF};
  if ((reference & 0xFF) > top) generation += 0x100;
  return generation | top;
}

// Generation and frame nonce as one 64-bit count for replay tracking.
constexpr uint64_t big_nonce(uint32_t generation, uint32_t frame_nonce) {
  return (uint64_t{generation} << kGenerationShift) | (frame_nonce & 0xFFFFFF);
}

DIAG_ENUM(RatchetError,
          KeyErased,          // the generation lies behind the ratchet and its key was erased
          DerivationFailed);  // label expansion failed

class HashRatchet {
 public:
  explicit HashRatchet(base::SecretBytes base_secret);

  // The key of `generation`, deriving (and caching) every generation up to
  // it. The view stays valid until that key is erased or the ratchet dropped.
  base::Result<base::ByteView, RatchetError> get_key(uint32_t generation);
  // Drops the cached key of `generation`, if any.
  void erase_key(uint32_t generation);

  uint64_t next_generation() const { return next_generation_; }
  size_t cached_key_count() const { return cache_.size(); }

 private:
  std::unordered_map<uint32_t, base::SecretBytes> cache_;
  // Kept in 64 bits so that deriving generation 2^32 - 1 ends the walk.
  uint64_t next_generation_ = 0;
  base::SecretBytes next_secret_;
};

}  // namespace quorlin::cryptor
