#include "quorlin/cryptor/cryptor_manager.h"

namespace quorlin::cryptor {

CryptorManager::CryptorManager(HashRatchet ratchet, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), ratchet_(std::move(ratchet)), created_at_(clock_->now()) {}

bool ReplayWindow::is_fresh(uint64_t nonce) const {
  if (!newest_ || nonce > *newest_) return true;
  if (*newest_ - nonce > kReplayWindow) return false;
  return (seen_[word_of(nonce)] & bit_of(nonce)) == 0;
}

void ReplayWindow::record(uint64_t nonce) {
  if (newest_ && nonce > *newest_) {
    // The words between the old newest and the new one hold nonces a whole
    // ring below, long outside the window: they start again empty.
    const uint64_t passed = nonce / kWordBits - *newest_ / kWordBits;
    if (passed >= kWords) {
      seen_.fill(0);
    } else {
      for (uint64_t step = 1; step <= passed; ++step) seen_[word_of(*newest_ + step * kWordBits)] = 0;
    }
  }
  if (!newest_ || nonce > *newest_) newest_ = nonce;
  seen_[word_of(nonce)] |= bit_of(nonce);
}

void CryptorManager::drop_expired_generations(EventTime& now) {
  // Only ciphers given an expiry can expire; most frames find none.
  if (expiring_ciphers_ != 0) {
    expiring_ciphers_ -= std::erase_if(
        cryptors_, [&now](const auto& entry) { return entry.second.expiry && *entry.second.expiry < now(); });
  }
  // Generations below the confirmed newest whose ciphers are gone can never
  // be opened again: their keys are erased and the window moves up.
  while (oldest_generation_ < newest_generation_ && !cryptors_.contains(oldest_generation_)) {
    ratchet_.erase_key(oldest_generation_);
    ++oldest_generation_;
  }
}

bool CryptorManager::within_generation_bounds(uint32_t generation, EventTime& now) const {
  if (generation < oldest_generation_) return false;
  if (uint64_t{generation} > uint64_t{newest_generation_} + kGenerationLookahead) return false;
  // A sender at no more than 170 frames per second cannot have reached a
  // generation beyond (seconds since creation × 170) / 2^24; generation 0
  // is always within.
  if (generation == 0) return true;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - created_at_).count();
  const uint64_t seconds = age > 0 ? static_cast<uint64_t>(age) : 0;
  return generation <= (seconds * kMaxFramesPerSecond) >> kGenerationShift;
}

AesGcmCipher* CryptorManager::cipher_of(uint32_t generation, EventTime& now) {
  if (auto it = cryptors_.find(generation); it != cryptors_.end()) return &it->second.cipher;
  auto key = ratchet_.get_key(generation);
  if (!key.has_value()) return nullptr;
  std::optional<AesGcmCipher> cipher = AesGcmCipher::create(*key);
  if (!cipher) return nullptr;
  std::optional<TimePoint> expiry;
  if (generation < newest_generation_) expiry = now() + kOldGenerationCipherLifetime;
  auto it = cryptors_.emplace(generation, GenerationCipher{std::move(*cipher), expiry}).first;
  if (expiry) ++expiring_ciphers_;
  return &it->second.cipher;
}

void CryptorManager::record_success(uint32_t generation, uint64_t big, EventTime& now) {
  replay_window_.record(big);
  if (generation > newest_generation_ && cryptors_.contains(generation)) {
    newest_generation_ = generation;
    // Older generations stay open for a while, for frames still in flight.
    for (auto& [older, entry] : cryptors_) {
      if (older >= generation) continue;
      if (!entry.expiry) ++expiring_ciphers_;
      entry.expiry = now() + kOldGenerationCipherLifetime;
    }
  }
}

bool CryptorManager::try_decrypt(IncomingFrameProcessor& processor, base::MutableByteView out, EventTime& now) {
  const uint32_t nonce = processor.frame_nonce();
  const uint32_t generation =
      compute_wrapped_generation(oldest_generation_, static_cast<uint8_t>(nonce >> kGenerationShift));
  if (!replay_window_.is_fresh(big_nonce(generation, nonce))) return false;

  drop_expired_generations(now);
  if (!within_generation_bounds(generation, now)) return false;
  AesGcmCipher* cipher = cipher_of(generation, now);
  if (cipher == nullptr) return false;

  if (!processor.open_into(*cipher, out)) return false;
  record_success(generation, big_nonce(generation, nonce), now);
  return true;
}

}  // namespace quorlin::cryptor
