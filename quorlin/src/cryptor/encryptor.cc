#include "cryptor/encryptor.h"

#include <algorithm>
#include <chrono>

#include "cryptor/codec_utils.h"

namespace quorlin::cryptor {

bool is_opus_silence_frame(base::ByteView frame) { return base::equal(frame, kOpusSilenceFrame); }

Encryptor::Encryptor(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

void Encryptor::install_ratchet(HashRatchet ratchet) {
  ratchet_.emplace(std::move(ratchet));
  current_generation_ = 0;
  nonce_counter_ = 0;
  cipher_.reset();
}

base::Result<base::Bytes, EncryptionFailed> Encryptor::encrypt(MediaType media_type, Codec codec,
                                                               base::ByteView frame) {
  if (is_opus_silence_frame(frame)) return base::Bytes(frame.begin(), frame.end());
  EncryptionStats& stats = stats_[media_type];
  if (!ratchet_) {
    ++stats.failures;
    return base::fail(EncryptionFailed{});
  }
  base::Bytes output;

  const TimePoint start = clock_->now();
  bool protected_frame = false;
  {
    auto processor = processor_pool_.take();
    protected_frame = protect(*processor, codec, frame, stats, output);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - start);
  stats.duration += static_cast<uint32_t>(elapsed.count());

  if (!protected_frame) {
    ++stats.failures;
    return base::fail(EncryptionFailed{});
  }
  ++stats.successes;
  return output;
}

bool Encryptor::select_generation(uint32_t generation) {
  if (cipher_ && generation == current_generation_) return true;
  current_generation_ = generation;
  cipher_.reset();
  auto key = ratchet_->get_key(generation);
  if (!key.ok()) return false;
  cipher_ = AesGcmCipher::create(*key);
  return cipher_.has_value();
}

bool Encryptor::protect(OutgoingFrameProcessor& processor, Codec codec, base::ByteView frame, EncryptionStats& stats,
                        base::Bytes& output) {
  size_t room = 0;
  for (uint32_t attempt = 1;; ++attempt) {
    // Sealing works in place on the processor's encrypted bytes, so every
    // attempt (a retry is rare) starts again from codec processing.
    processor.reset(codec, frame.size());
    if (!process_frame(processor, codec, frame).ok()) return false;
    if (attempt == 1) {
      // Room for the body (which start-code normalisation may make longer
      // than the frame) and the trailer under any nonce, reserved once:
      // attempts assemble into it and the host receives it as it is. Only a
      // trailer over 255 bytes fails assembly.
      room = processor.max_protected_size();
      output.reserve(room);
    }

    ++nonce_counter_;  // wraps from 0xFFFFFFFF to 0; the generation then moves to the next 256-block
    const auto top = static_cast<uint8_t>(nonce_counter_ >> kGenerationShift);
    if (!select_generation(compute_wrapped_generation(current_generation_, top))) return false;

    const auto tag = cipher_->seal(make_frame_iv(nonce_counter_), processor.unencrypted_bytes(),
                                   processor.mutable_encrypted_bytes());
    if (!tag) return false;
    ++stats.attempts;
    stats.max_attempts = std::max(stats.max_attempts, attempt);

    TruncatedTag truncated;
    std::copy_n(tag->begin(), truncated.size(), truncated.begin());
    if (!processor.assemble(nonce_counter_, truncated, room, output)) return false;
    // A start code inside ciphertext or trailer would split the frame on the
    // media path, and ciphertext ending a NAL unit in 00 would lose that
    // byte there: try again under the next nonce.
    if (is_annex_b(processor.codec()) && encrypted_sections_break_nal_units(output, processor.unencrypted_ranges())) {
      if (attempt < kMaxEncryptionAttempts) continue;
      return false;
    }
    return true;
  }
}

}  // namespace quorlin::cryptor
