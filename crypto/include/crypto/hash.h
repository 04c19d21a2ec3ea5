// SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 5869).
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "crypto/error.h"

namespace quorlin::crypto {

constexpr size_t kSha256Size = 32;
using Digest = std::array<uint8_t, kSha256Size>;

Result<Digest> sha256(base::ByteView data);

// SHA-256 of data given in pieces, on the stack: a message made of a few
// parts (a label, a length prefix, an encoding held elsewhere) is hashed
// without being copied into one buffer.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(base::ByteView data);
  // The digest of everything given; HashFailed if any step failed. Once only.
  Result<Digest> finish();

 private:
  // An OpenSSL SHA256_CTX (checked in hash.cc), kept opaque here.
  alignas(8) uint8_t state_[112];
  bool ok_ = true;
};

// An HMAC-SHA256 keyed once and reused for many messages: keying costs more
// than a short MAC, so hot paths keep one of these.
class HmacSha256 {
 public:
  static Result<HmacSha256> create(base::ByteView key);
  // Moving copies the keyed states and wipes the source's.
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  ~HmacSha256();

  // The MAC of the concatenation of `parts`.
  Result<Digest> mac(std::initializer_list<base::ByteView> parts);
  Result<Digest> mac(std::span<const base::ByteView> parts);

 private:
  HmacSha256() = default;
  // The key's inner and outer SHA256_CTX states (checked in hash.cc), held
  // in place: keying allocates nothing.
  alignas(8) uint8_t inner_[112];
  alignas(8) uint8_t outer_[112];
};

Result<Digest> hmac_sha256(base::ByteView key, base::ByteView data);

// HKDF-Extract(salt, ikm) = HMAC(salt, ikm).
Result<base::SecretBytes> hkdf_extract(base::ByteView salt, base::ByteView ikm);
// The same for an ikm given as the concatenation of `ikm_parts`.
Result<base::SecretBytes> hkdf_extract(base::ByteView salt, std::span<const base::ByteView> ikm_parts);

// HKDF-Expand(prk, info, length), length at most 255 * 32.
Result<base::SecretBytes> hkdf_expand(base::ByteView prk, base::ByteView info, size_t length);

// As hkdf_expand, with an HMAC already keyed with the PRK.
Result<base::SecretBytes> hkdf_expand(HmacSha256& prk, base::ByteView info, size_t length);

// PBKDF2-HMAC-SHA256 (RFC 8018) into `out`.
Result<void> pbkdf2_sha256(base::ByteView password, base::ByteView salt, uint32_t iterations,
                           base::MutableByteView out);

}  // namespace quorlin::crypto
