// The key state of one sender ratchet inside a decryptor: one cipher per key
// generation in use, the window of generations accepted, and a replay window
// over big nonces.
//
//   frame nonce ─► generation (compute_wrapped_generation from the oldest)
//               ─► replay check ─► generation window and lifetime bound
//               ─► cipher of the generation (derived once) ─► open
//               ─► record the nonce; confirm a newer generation
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "quorlin/aes_gcm.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/frame_processors.h"
#include "quorlin/cryptor/hash_ratchet.h"

namespace quorlin::cryptor {

constexpr uint32_t kGenerationLookahead = 250;  // generations beyond the newest accepted
constexpr uint64_t kMaxFramesPerSecond = 170;   // bounds the generations a sender can have used
constexpr uint64_t kReplayWindow = 1000;        // nonces below the newest that may still open once
constexpr std::chrono::seconds kOldGenerationCipherLifetime{10};

// Which big nonces of one key state have opened, in the style of RFC 4303's
// anti-replay window: the newest nonce and a bitmap of the kReplayWindow
// nonces just below it. Nothing below the window opens; inside it a nonce
// opens once, whatever the order of arrival, and that holds from the first
// frame on: the nonces below the first one opened count as not yet seen, as
// frames are handed over in completion order and audio and video share one
// counter. The bitmap is a ring of words indexed by nonce, so moving the
// window up only clears the words it passes: fixed memory, O(1) per frame.
class ReplayWindow {
 public:
  // Not opened yet and not below the window.
  bool is_fresh(uint64_t nonce) const;
  // Marks a fresh nonce as opened, moving the window up to it if it is newer.
  void record(uint64_t nonce);

 private:
  static constexpr uint64_t kWordBits = 64;
  // One word more than the window needs: the word holding the newest nonce is
  // cleared whole when the window enters it, so only (kWords - 1) words'
  // worth of nonces below the newest are always known.
  static constexpr uint64_t kWords = (kReplayWindow + kWordBits - 1) / kWordBits + 1;
  static_assert((kWords - 1) * kWordBits >= kReplayWindow);

  static size_t word_of(uint64_t nonce) { return static_cast<size_t>((nonce / kWordBits) % kWords); }
  static uint64_t bit_of(uint64_t nonce) { return uint64_t{1} << (nonce % kWordBits); }

  std::optional<uint64_t> newest_;  // none until the first nonce opens
  std::array<uint64_t, kWords> seen_{};
};

class CryptorManager {
 public:
  CryptorManager(HashRatchet ratchet, std::shared_ptr<const Clock> clock);

  // A newer ratchet took over: the manager expires at `expiry`. Only the
  // first call counts; later installations never extend the window.
  void supersede(TimePoint expiry) {
    if (!expiry_) expiry_ = expiry;
  }
  bool is_expired(TimePoint now) const { return expiry_ && *expiry_ < now; }
  // The same, reading the time only when an expiry is set.
  bool is_expired(EventTime& now) const { return expiry_ && *expiry_ < now(); }

  // One attempt on a parsed protected frame; on success `out`
  // (processor.plain_size() bytes) holds the plain frame. A refusal leaves
  // the nonce state as it was, and `out` holding nothing to keep.
  // `now` is the time the frame is taken as arriving, read only where a
  // check depends on it (an expiry set, a generation above 0, a newer
  // generation confirmed).
  bool try_decrypt(IncomingFrameProcessor& processor, base::MutableByteView out, EventTime& now);
  bool try_decrypt(IncomingFrameProcessor& processor, base::MutableByteView out, TimePoint now) {
    EventTime at(now);
    return try_decrypt(processor, out, at);
  }

  // Inspection for tests.
  uint32_t oldest_generation() const { return oldest_generation_; }
  uint32_t newest_generation() const { return newest_generation_; }
  size_t cipher_count() const { return cryptors_.size(); }

 private:
  struct GenerationCipher {
    AesGcmCipher cipher;
    std::optional<TimePoint> expiry;
  };

  void drop_expired_generations(EventTime& now);
  bool within_generation_bounds(uint32_t generation, EventTime& now) const;
  AesGcmCipher* cipher_of(uint32_t generation, EventTime& now);
  void record_success(uint32_t generation, uint64_t big, EventTime& now);

  std::shared_ptr<const Clock> clock_;
  HashRatchet ratchet_;
  TimePoint created_at_;
  std::optional<TimePoint> expiry_;
  ReplayWindow replay_window_;
  std::map<uint32_t, GenerationCipher> cryptors_;
  size_t expiring_ciphers_ = 0;  // entries of cryptors_ with an expiry
  uint32_t oldest_generation_ = 0;
  uint32_t newest_generation_ = 0;
};

}  // namespace quorlin::cryptor
