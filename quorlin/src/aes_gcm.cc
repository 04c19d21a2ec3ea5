/*
 * Wraps an AES-128-GCM object so that its failures reach callers as an empty optional or false,
 * without the reason. seal and open handle a whole buffer in one call, while finish_seal and
 * finish_open take no data and only yield or check a tag.
 */
#include "quorlin/aes_gcm.h"

namespace quorlin {

// The nonce goes into bytes 8 to 11, least significant first, and the rest stay zero: 0x01020304
// ends the IV with 04 03 02 01.
FrameIv make_frame_iv(uint32_t frame_nonce) {
  FrameIv iv{};
  iv[8] = static_cast<uint8_t>(frame_nonce);
  iv[9] = static_cast<uint8_t>(frame_nonce >> 8);
  iv[10] = static_cast<uint8_t>(frame_nonce >> 16);
  iv[11] = static_cast<uint8_t>(frame_nonce >> 24);
  return iv;
}

std::optional<AesGcmCipher> AesGcmCipher::create(base::ByteView key) {
  auto gcm = crypto::Aes128Gcm::create(key);
  if (!gcm.has_value()) return std::nullopt;
  return AesGcmCipher(std::move(gcm).value());
}

std::optional<FullTag> AesGcmCipher::seal(const FrameIv& iv, base::ByteView aad, base::MutableByteView buffer) {
  FullTag tag;
  if (!gcm_.seal(iv, aad, buffer, tag).has_value()) return std::nullopt;
  return tag;
}

bool AesGcmCipher::open(const FrameIv& iv, base::ByteView aad, base::MutableByteView buffer,
                        std::span<const uint8_t, kTruncatedTagSize> tag) {
  // crypto::Aes128Gcm compares truncated tags with CRYPTO_memcmp: every byte
  // pair is examined and the decision taken once at the end.
  auto opened = gcm_.open(iv, aad, buffer, tag);
  // A failed call and a tag mismatch both give false.
  return opened.has_value() && opened.value();
}

std::optional<FullTag> AesGcmCipher::finish_seal() {
  FullTag tag;
  if (!gcm_.finish_seal(tag).has_value()) return std::nullopt;
  return tag;
}

bool AesGcmCipher::finish_open(std::span<const uint8_t, kTruncatedTagSize> tag) {
  auto opened = gcm_.finish_open(tag);
  return opened.has_value() && opened.value();
}

}  // namespace quorlin
