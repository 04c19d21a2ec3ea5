// The encryptor of the local user's frames.
//
//   frame ─► process_frame (clear / encrypted bytes) ─► nonce_counter + 1
//         ─► key of the counter's generation (ratchet, only when it changes)
//         ─► seal ─► assemble body ‖ trailer
//         ─► H.264, H.265: a start code in an encrypted run? re-seal under
//            the next nonce, up to 10 attempts
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "quorlin/aes_gcm.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/frame_processors.h"
#include "quorlin/cryptor/hash_ratchet.h"
#include "quorlin/cryptor/media_types.h"
#include "quorlin/cryptor/processor_pool.h"

namespace quorlin::cryptor {

constexpr uint32_t kMaxEncryptionAttempts = 10;  // nonces tried per H.264 or H.265 frame
constexpr std::array<uint8_t, 3> kOpusSilenceFrame = {0xF8, 0xFF, 0xFE};

bool is_opus_silence_frame(base::ByteView frame);

// Counters of one media type; all wrap at 32 bits.
struct EncryptionStats {
  uint32_t successes = 0;     // protected frames returned
  uint32_t failures = 0;      // frames that ended in EncryptionFailed
  uint32_t duration = 0;      // microseconds spent encrypting, summed
  uint32_t attempts = 0;      // seals, one per nonce used
  uint32_t max_attempts = 0;  // highest attempt number any frame reached
  friend bool operator==(const EncryptionStats&, const EncryptionStats&) = default;
};

// The frame could not be protected (no key, unsupported codec or malformed
// frame, no room for the trailer, or a start code after every attempt).
DIAG_UNIT(EncryptionFailed);

class Encryptor {
 public:
  explicit Encryptor(std::shared_ptr<const Clock> clock);

  // The local user's ratchet of a new epoch: nonces and generation restart.
  void install_ratchet(HashRatchet ratchet);

  // The protected frame; the Opus silence frame comes back unchanged.
  base::Result<base::Bytes, EncryptionFailed> encrypt(MediaType media_type, Codec codec, base::ByteView frame);
  // The same, written into memory from `out`, which the frame is sealed
  // straight into; the result's length. A sink that provides no memory
  // fails the frame.
  base::Result<size_t, EncryptionFailed> encrypt(MediaType media_type, Codec codec, base::ByteView frame,
                                                 FrameSink& out);

  // None only for a value outside the MediaType enumeration.
  std::optional<EncryptionStats> stats(MediaType media_type) const { return stats_.find(media_type); }

  // Test hook: the next frame uses nonce `last_nonce` + 1.
  void set_nonce_counter_for_testing(uint32_t last_nonce) { nonce_counter_ = last_nonce; }

 private:
  // Makes the cipher of `generation` current; false when its key or cipher
  // is unavailable.
  bool select_generation(uint32_t generation);
  // Processes `frame`, then seals and assembles it into memory from `out`
  // under successive nonces until the result is sound; its length, or none
  // when the frame fails.
  std::optional<size_t> protect(OutgoingFrameProcessor& processor, Codec codec, base::ByteView frame,
                                EncryptionStats& stats, FrameSink& out);

  std::shared_ptr<const Clock> clock_;
  std::optional<HashRatchet> ratchet_;
  PerMediaType<EncryptionStats> stats_;
  std::optional<AesGcmCipher> cipher_;  // the cipher of current_generation_, when valid
  ProcessorPool<OutgoingFrameProcessor> processor_pool_;
  uint32_t current_generation_ = 0;
  uint32_t nonce_counter_ = 0;
};

}  // namespace quorlin::cryptor
