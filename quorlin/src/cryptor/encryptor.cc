#include "quorlin/cryptor/encryptor.h"

#include <algorithm>
#include <chrono>

#include "quorlin/cryptor/codec_utils.h"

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
  base::Bytes output;
  BytesSink sink(output);
  TRY_VOID(encrypt(media_type, codec, frame, sink));
  return output;
}

base::Result<size_t, EncryptionFailed> Encryptor::encrypt(MediaType media_type, Codec codec, base::ByteView frame,
                                                          FrameSink& out) {
  if (is_opus_silence_frame(frame)) {
    const auto room = out.room(frame.size());
    if (!room) return base::fail(EncryptionFailed{});
    std::copy(frame.begin(), frame.end(), room->begin());
    return frame.size();
  }
  EncryptionStats& stats = stats_[media_type];
  if (!ratchet_) {
    ++stats.failures;
    return base::fail(EncryptionFailed{});
  }

  const SpanStart start = clock_->span_start();
  std::optional<size_t> size;
  {
    auto processor = processor_pool_.take();
    size = protect(*processor, codec, frame, stats, out);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_->span_since(start));
  stats.duration += static_cast<uint32_t>(elapsed.count());

  if (!size) {
    ++stats.failures;
    return base::fail(EncryptionFailed{});
  }
  ++stats.successes;
  return *size;
}

bool Encryptor::select_generation(uint32_t generation) {
  if (cipher_ && generation == current_generation_) return true;
  current_generation_ = generation;
  cipher_.reset();
  auto key = ratchet_->get_key(generation);
  if (!key.has_value()) return false;
  cipher_ = AesGcmCipher::create(*key);
  return cipher_.has_value();
}

std::optional<size_t> Encryptor::protect(OutgoingFrameProcessor& processor, Codec codec, base::ByteView frame,
                                         EncryptionStats& stats, FrameSink& out) {
  // The processor keeps the plaintext: every attempt (a retry is rare) seals
  // it again from there.
  processor.reset(codec, frame.size());
  if (!process_frame(processor, codec, frame).has_value()) return std::nullopt;
  for (uint32_t attempt = 1;; ++attempt) {
    ++nonce_counter_;  // wraps from 0xFFFFFFFF to 0; the generation then moves to the next 256-block
    const auto top = static_cast<uint8_t>(nonce_counter_ >> kGenerationShift);
    if (!select_generation(compute_wrapped_generation(current_generation_, top))) return std::nullopt;

    // The nonce is used: an attempt, even when the trailer under it (over
    // 255 bytes) fails assembly.
    ++stats.attempts;
    stats.max_attempts = std::max(stats.max_attempts, attempt);
    const std::optional<size_t> size = processor.protected_size(nonce_counter_);
    if (!size) return std::nullopt;
    const std::optional<base::MutableByteView> room = out.room(*size);
    if (!room || room->size() != *size) return std::nullopt;
    if (!processor.seal_into(*cipher_, nonce_counter_, *room)) return std::nullopt;

    // A start code inside ciphertext or trailer would split the frame on the
    // media path, and ciphertext ending a NAL unit in 00 would lose that
    // byte there: try again under the next nonce.
    if (is_annex_b(processor.codec()) && encrypted_sections_break_nal_units(*room, processor.unencrypted_ranges())) {
      if (attempt < kMaxEncryptionAttempts) continue;
      return std::nullopt;
    }
    return size;
  }
}

}  // namespace quorlin::cryptor
