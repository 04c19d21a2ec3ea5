// The key state of one sender ratchet inside a decryptor: one cipher per key
// generation in use, the window of generations accepted, and a replay window
// over big nonces.
//
//   frame nonce ─► generation (compute_wrapped_generation from the oldest)
//               ─► replay check ─► generation window and lifetime bound
//               ─► cipher of the generation (derived once) ─► open
//               ─► record the nonce; confirm a newer generation
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "aes_gcm.h"
#include "clock.h"
#include "cryptor/frame_processors.h"
#include "cryptor/hash_ratchet.h"

namespace quorlin::cryptor {

constexpr uint32_t kGenerationLookahead = 250;  // generations beyond the newest accepted
constexpr uint64_t kMaxFramesPerSecond = 170;   // bounds the generations a sender can have used
constexpr uint64_t kReplayWindow = 1000;        // missing nonces kept below the newest
constexpr std::chrono::seconds kOldGenerationCipherLifetime{10};

class CryptorManager {
 public:
  CryptorManager(HashRatchet ratchet, std::shared_ptr<const Clock> clock);

  void set_expiry(TimePoint expiry) { expiry_ = expiry; }
  bool is_expired(TimePoint now) const { return expiry_ && *expiry_ < now; }

  // One attempt on a parsed protected frame; on success the processor's
  // encrypted bytes hold the plaintext. A refusal leaves them, and the nonce
  // state, as they were.
  bool try_decrypt(IncomingFrameProcessor& processor);

  // Inspection for tests.
  const std::deque<uint64_t>& missing_nonces() const { return missing_nonces_; }
  uint32_t oldest_generation() const { return oldest_generation_; }
  uint32_t newest_generation() const { return newest_generation_; }
  size_t cipher_count() const { return cryptors_.size(); }

 private:
  struct GenerationCipher {
    AesGcmCipher cipher;
    std::optional<TimePoint> expiry;
  };

  bool acceptable_nonce(uint64_t big) const;
  void drop_expired_generations(TimePoint now);
  bool within_generation_bounds(uint32_t generation, TimePoint now) const;
  AesGcmCipher* cipher_of(uint32_t generation, TimePoint now);
  void record_success(uint32_t generation, uint64_t big, TimePoint now);

  std::shared_ptr<const Clock> clock_;
  HashRatchet ratchet_;
  TimePoint created_at_;
  std::optional<TimePoint> expiry_;
  std::optional<uint64_t> newest_processed_nonce_;
  std::deque<uint64_t> missing_nonces_;  // ascending
  std::map<uint32_t, GenerationCipher> cryptors_;
  uint32_t oldest_generation_ = 0;
  uint32_t newest_generation_ = 0;
};

}  // namespace quorlin::cryptor
