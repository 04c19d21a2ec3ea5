// Shared pieces of the frame-protection tests.
#pragma once

#include <chrono>
#include <memory>

#include "base/bytes.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/encryptor.h"
#include "quorlin/cryptor/hash_ratchet.h"

namespace base = ::quorlin::base;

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

// An Opus frame sealed by the sender of `seed` under `frame_nonce`, with the
// generation the nonce's top byte names (a fresh encryptor starts at
// generation 0).
inline base::Bytes sealed_frame(uint8_t seed, uint32_t frame_nonce,
                                const base::Bytes& payload = base::Bytes{0x10, 0x20, 0x30}) {
  Encryptor encryptor(std::make_shared<ManualClock>());
  encryptor.install_ratchet(test_ratchet(seed));
  encryptor.set_nonce_counter_for_testing(frame_nonce - 1);
  return encryptor.encrypt(MediaType::AUDIO, Codec::OPUS, payload).value();
}

}  // namespace quorlin::cryptor::testing
