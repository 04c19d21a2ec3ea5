// The frame cipher: AES-128-GCM (NIST SP 800-38D) with a 96-bit IV built from
// the 32-bit frame nonce and the tag truncated to its first 64 bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "crypto/aead.h"

namespace quorlin {

constexpr size_t kFrameKeySize = crypto::Aes128Gcm::kKeySize;
constexpr size_t kTruncatedTagSize = 8;  // tag bytes carried in a protected frame

using FrameIv = std::array<uint8_t, crypto::Aes128Gcm::kIvSize>;
using FullTag = std::array<uint8_t, crypto::Aes128Gcm::kTagSize>;

// Bytes 0..7 zero, bytes 8..11 the frame nonce least significant byte first.
FrameIv make_frame_iv(uint32_t frame_nonce);

// The cipher of one key: key schedule and GHASH subkey computed once at
// creation, no state between calls.
class AesGcmCipher {
 public:
  // None unless `key` is exactly 16 bytes (or the library cannot set it up).
  static std::optional<AesGcmCipher> create(base::ByteView key);

  // Encrypts `buffer` in place; the tag covers `aad` and the ciphertext.
  // None only when the underlying library fails.
  std::optional<FullTag> seal(const FrameIv& iv, base::ByteView aad, base::MutableByteView buffer);

  // Compares the leading kTruncatedTagSize bytes of the computed tag with
  // `tag` in constant time; decrypts `buffer` in place only on a match. On a
  // mismatch the buffer still holds the ciphertext.
  bool open(const FrameIv& iv, base::ByteView aad, base::MutableByteView buffer,
            std::span<const uint8_t, kTruncatedTagSize> tag);

  // Piecewise, for bytes spread over several runs (crypto::Aes128Gcm::begin
  // describes the order); false only when the underlying library fails,
  // finish_open also on a tag mismatch, after which everything written must
  // be discarded.
  bool begin(const FrameIv& iv, base::ByteView aad, bool encrypt) { return gcm_.begin(iv, aad, encrypt).has_value(); }
  bool update(base::ByteView in, base::MutableByteView out) { return gcm_.update(in, out).has_value(); }
  std::optional<FullTag> finish_seal();
  bool finish_open(std::span<const uint8_t, kTruncatedTagSize> tag);

 private:
  explicit AesGcmCipher(crypto::Aes128Gcm gcm) : gcm_(std::move(gcm)) {}
  crypto::Aes128Gcm gcm_;
};

}  // namespace quorlin
