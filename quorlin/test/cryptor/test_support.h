// Shared pieces of the frame-protection tests.
#pragma once

#include <chrono>
#include <memory>

#include "base/bytes.h"
#include "clock.h"
#include "cryptor/hash_ratchet.h"

namespace quorlin::cryptor::testing {

// A 16-byte base secret, distinct per seed.
inline base::SecretBytes test_secret(uint8_t seed) {
  base::SecretBytes secret(16);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(seed * 31 + i);
  return secret;
}

inline HashRatchet test_ratchet(uint8_t seed) { return HashRatchet(test_secret(seed)); }

inline std::shared_ptr<ManualClock> manual_clock() { return std::make_shared<ManualClock>(); }

// A clock that moves forward by `step` every time it is read, so that every
// timed span has a known non-zero length.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  TimePoint now() const override {
    now_ += step_;
    return now_;
  }

 private:
  Duration step_;
  mutable TimePoint now_{};
};

}  // namespace quorlin::cryptor::testing
