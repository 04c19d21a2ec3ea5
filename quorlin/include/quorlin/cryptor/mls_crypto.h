// ExpandWithLabel of RFC 9420 §8 over HKDF-SHA256 (RFC 5869), as the key
// ratchet uses it: the context is always a 4-byte big-endian generation.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "crypto/error.h"
#include "crypto/hash.h"
#include "crypto/kdf_label.h"

namespace quorlin::cryptor {

// The label or context is too long for a variable-length vector (RFC 9420 §2.1.2).
using crypto::KdfLabelTooLong;
// HMAC-SHA256 failed.
DIAG_WRAP(HkdfExpandFailed, crypto::CryptoError);
using ExpandError = std::variant<KdfLabelTooLong, HkdfExpandFailed>;

// The serialized KDFLabel of RFC 9420 §8 (crypto::kdf_label) whose context
// is the 4-byte big-endian generation.
base::Result<base::Bytes, KdfLabelTooLong> kdf_label(std::string_view label, uint32_t generation, uint16_t length);

// HKDF-Expand(secret, KDFLabel, length) with `prk` already keyed with the secret.
base::Result<base::SecretBytes, ExpandError> expand_with_label(crypto::HmacSha256& prk, std::string_view label,
                                                               uint32_t generation, uint16_t length);

// The same, keying an HMAC with `secret` (any length) first.
base::Result<base::SecretBytes, ExpandError> expand_with_label(base::ByteView secret, std::string_view label,
                                                               uint32_t generation, uint16_t length);

}  // namespace quorlin::cryptor
