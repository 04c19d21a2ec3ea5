/*
 * Derives one frame key per generation from a chain of secrets, each step replacing the secret it
 * used. get_key moves the chain forward on demand and caches the keys; erase_key drops them for
 * good, as the chain cannot go back.
 */
#include "quorlin/cryptor/hash_ratchet.h"

#include "crypto/hash.h"
#include "quorlin/aes_gcm.h"
#include "quorlin/cryptor/mls_crypto.h"

namespace quorlin::cryptor {

namespace {
constexpr uint16_t kSecretSize = 32;
}  // namespace

HashRatchet::HashRatchet(base::SecretBytes base_secret) : next_secret_(std::move(base_secret)) {}

base::Result<base::ByteView, RatchetError> HashRatchet::get_key(uint32_t generation) {
  if (auto it = cache_.find(generation); it != cache_.end()) return base::ByteView(it->second);
  if (generation < next_generation_) return base::fail(RatchetError::KeyErased);
  // Skipped generations are cached too: with next_generation_ at 2, asking for 4 derives 2, 3 and
  // 4.
  while (next_generation_ <= generation) {
    const auto current = static_cast<uint32_t>(next_generation_);
    auto prk = crypto::HmacSha256::create(next_secret_);
    if (!prk.has_value()) return base::fail(RatchetError::DerivationFailed);
    auto key = expand_with_label(*prk, "key", current, kFrameKeySize);
    if (!key.has_value()) return base::fail(RatchetError::DerivationFailed);
    auto secret = expand_with_label(*prk, "secret", current, kSecretSize);
    if (!secret.has_value()) return base::fail(RatchetError::DerivationFailed);
    // The state changes only after both derivations succeed, so a failed step can be tried again.
    next_secret_ = std::move(secret).value();  // the old secret is wiped on release
    cache_.insert_or_assign(current, std::move(key).value());
    ++next_generation_;
  }
  return base::ByteView(cache_.find(generation)->second);
}

void HashRatchet::erase_key(uint32_t generation) { cache_.erase(generation); }

}  // namespace quorlin::cryptor
