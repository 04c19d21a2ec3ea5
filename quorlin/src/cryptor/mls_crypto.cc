/*
 * Derives secrets by HKDF-Expand, with a label, a generation number and the output length bound
 * into the info input, so that each combination yields its own secret.
 */
#include "quorlin/cryptor/mls_crypto.h"

namespace quorlin::cryptor {

base::Result<base::Bytes, KdfLabelTooLong> kdf_label(std::string_view label, uint32_t generation, uint16_t length) {
  // The generation goes in big-endian: 258 becomes 00 00 01 02.
  const uint8_t context[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                              static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return crypto::kdf_label(label, context, length);
}

base::Result<base::SecretBytes, ExpandError> expand_with_label(crypto::HmacSha256& prk, std::string_view label,
                                                               uint32_t generation, uint16_t length) {
  const base::Bytes info = TRY(kdf_label(label, generation, length));
  return TRY_WRAP(crypto::hkdf_expand(prk, info, length), HkdfExpandFailed);
}

base::Result<base::SecretBytes, ExpandError> expand_with_label(base::ByteView secret, std::string_view label,
                                                               uint32_t generation, uint16_t length) {
  // Keys the HMAC for a single derivation; to derive several values from one secret, create it
  // once and use the other overload.
  crypto::HmacSha256 prk = TRY_WRAP(crypto::HmacSha256::create(secret), HkdfExpandFailed);
  return expand_with_label(prk, label, generation, length);
}

}  // namespace quorlin::cryptor
