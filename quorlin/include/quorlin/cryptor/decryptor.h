// The decryptor of one other participant's frames.
//
//   frame ─► drop expired managers
//         ─► parse the trailer ─┬─ not protected: pass through inside the
//                               │  passthrough window, else fail
//                               └─ protected: each manager in turn, oldest
//                                  first, until one opens it
//                                  ─► interleave clear bytes and plaintext
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/cryptor_manager.h"
#include "quorlin/cryptor/frame_processors.h"
#include "quorlin/cryptor/hash_ratchet.h"
#include "quorlin/cryptor/media_types.h"
#include "quorlin/cryptor/processor_pool.h"

namespace quorlin::cryptor {

// How long a key state stays usable after a newer ratchet superseded it.
constexpr std::chrono::seconds kKeyTransitionWindow{10};
// Key states held per sender, the current one included. Under a membership
// change every 0.7 s the states superseded within the transition window still
// fit; beyond that the oldest go first, so that a burst of epochs cannot make
// every frame pay for a long queue.
constexpr size_t kMaxCryptorManagers = 16;

// Counters of one media type; all wrap at 32 bits.
struct DecryptionStats {
  uint32_t successes = 0;     // protected frames decrypted
  uint32_t failures = 0;      // frames that ended in DecryptionFailed
  uint32_t duration = 0;      // microseconds spent on protected frames, summed
  uint32_t attempts = 0;      // cryptor managers tried, summed over frames
  uint32_t passthroughs = 0;  // unencrypted frames passed through
  friend bool operator==(const DecryptionStats&, const DecryptionStats&) = default;
};

// An unprotected frame arrived outside the passthrough window.
DIAG_UNIT(UnencryptedWhenPassthroughDisabled);

// A protected frame that none of the held key states could open.
struct NoValidCryptorFound {
  MediaType media_type = MediaType::AUDIO;
  uint64_t encrypted_size = 0;  // received frame length
  uint64_t plaintext_size = 0;  // output buffer size (the received length)
  uint64_t manager_count = 0;   // managers held at the time
  DIAG_RECORD(NoValidCryptorFound, media_type, encrypted_size, plaintext_size, manager_count)
  friend bool operator==(const NoValidCryptorFound&, const NoValidCryptorFound&) = default;
};

using DecryptorError = std::variant<UnencryptedWhenPassthroughDisabled, NoValidCryptorFound>;

class Decryptor {
 public:
  // Nothing passes through until set_passthrough_mode allows it.
  explicit Decryptor(std::shared_ptr<const Clock> clock);

  // A new key state at the back. The state it supersedes expires `transition`
  // from now; states superseded earlier keep the expiry they were given.
  // Expired states are dropped, and the oldest beyond kMaxCryptorManagers.
  void install_ratchet(HashRatchet ratchet, Duration transition = kKeyTransitionWindow);

  // The plain frame; the Opus silence frame comes back unchanged.
  base::Result<base::Bytes, DecryptorError> decrypt(MediaType media_type, base::ByteView frame);
  // The same, written into memory from `out`, which the frame is opened
  // straight into; the result's length. A sink that provides no memory fails
  // the frame as if no key state could open it.
  base::Result<size_t, DecryptorError> decrypt(MediaType media_type, base::ByteView frame, FrameSink& out);

  // Enabled: unprotected frames pass without limit. Disabled: for at most
  // `transition_seconds` more, never extending an earlier limit.
  void set_passthrough_mode(bool enabled, uint32_t transition_seconds);
  bool can_passthrough() const;

  // None only for a value outside the MediaType enumeration.
  std::optional<DecryptionStats> stats(MediaType media_type) const { return stats_.find(media_type); }
  size_t manager_count() const { return managers_.size(); }

 private:
  void drop_expired_managers(EventTime& now);

  std::shared_ptr<const Clock> clock_;
  std::optional<TimePoint> passthrough_until_;  // none: no limit
  std::deque<CryptorManager> managers_;         // oldest at the front
  PerMediaType<DecryptionStats> stats_;
  ProcessorPool<IncomingFrameProcessor> processor_pool_;
};

}  // namespace quorlin::cryptor
