#include "crypto/hash.h"

// SHA256_Init and its siblings are deprecated in OpenSSL 3 in favour of EVP
// contexts, which allocate on every digest and on every copy of a keyed
// state (see HmacSha256::State).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

namespace quorlin::crypto {

Result<Digest> sha256(base::ByteView data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

// On the stack: no context to allocate for a short input.
Sha256::Sha256() {
  static_assert(sizeof(SHA256_CTX) == 112 && alignof(SHA256_CTX) <= 8, "Sha256::state_ holds a SHA256_CTX");
  ok_ = SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)) == 1;
}

Sha256::~Sha256() { OPENSSL_cleanse(state_, sizeof state_); }

void Sha256::update(base::ByteView data) {
  if (!data.empty()) ok_ = ok_ && SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size()) == 1;
}

Result<Digest> Sha256::finish() {
  Digest out;
  ok_ = ok_ && SHA256_Final(out.data(), reinterpret_cast<SHA256_CTX*>(state_)) == 1;
  if (!ok_) return base::fail(CryptoError::HashFailed);
  return out;
}

// HMAC over SHA-256 states: the key's inner and outer pads are compressed
// once, and each MAC starts from copies of those two states. The low-level
// digest calls copy a state by value, where EVP contexts of this OpenSSL
// allocate on every copy and every reset; a MAC of a few dozen bytes costs
// two compressions and no allocation.
namespace {
SHA256_CTX& ctx_of(uint8_t* state) { return *reinterpret_cast<SHA256_CTX*>(state); }
}  // namespace

HmacSha256::HmacSha256(HmacSha256&& other) noexcept { *this = std::move(other); }

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
  if (this != &other) {
    std::memcpy(inner_, other.inner_, sizeof inner_);
    std::memcpy(outer_, other.outer_, sizeof outer_);
    OPENSSL_cleanse(other.inner_, sizeof other.inner_);
    OPENSSL_cleanse(other.outer_, sizeof other.outer_);
  }
  return *this;
}

HmacSha256::~HmacSha256() {
  OPENSSL_cleanse(inner_, sizeof inner_);
  OPENSSL_cleanse(outer_, sizeof outer_);
}

Result<HmacSha256> HmacSha256::create(base::ByteView key) {
  static_assert(sizeof(SHA256_CTX) == sizeof(HmacSha256::inner_) && alignof(SHA256_CTX) <= 8,
                "HmacSha256 holds two SHA256_CTX");
  constexpr size_t kBlockSize = SHA256_CBLOCK;
  // RFC 2104: a key longer than a block is replaced by its hash; the key is
  // padded with zeros to a block.
  std::array<uint8_t, kBlockSize> block{};
  if (key.size() > kBlockSize) {
    const Digest hashed = TRY(sha256(key));
    std::copy(hashed.begin(), hashed.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  HmacSha256 hmac;
  bool ok = SHA256_Init(&ctx_of(hmac.inner_)) == 1 && SHA256_Init(&ctx_of(hmac.outer_)) == 1;
  for (uint8_t& byte : block) byte ^= 0x36;
  ok = ok && SHA256_Update(&ctx_of(hmac.inner_), block.data(), block.size()) == 1;
  for (uint8_t& byte : block) byte ^= 0x36 ^ 0x5c;
  ok = ok && SHA256_Update(&ctx_of(hmac.outer_), block.data(), block.size()) == 1;
  OPENSSL_cleanse(block.data(), block.size());
  if (!ok) return base::fail(CryptoError::MacFailed);
  return hmac;
}

Result<Digest> HmacSha256::mac(std::initializer_list<base::ByteView> parts) {
  return mac(std::span<const base::ByteView>(parts.begin(), parts.size()));
}

Result<Digest> HmacSha256::mac(std::span<const base::ByteView> parts) {
  SHA256_CTX ctx = ctx_of(inner_);
  bool ok = true;
  for (base::ByteView part : parts) {
    if (!part.empty()) ok = ok && SHA256_Update(&ctx, part.data(), part.size()) == 1;
  }
  Digest inner;
  ok = ok && SHA256_Final(inner.data(), &ctx) == 1;
  ctx = ctx_of(outer_);
  Digest out;
  ok = ok && SHA256_Update(&ctx, inner.data(), inner.size()) == 1 && SHA256_Final(out.data(), &ctx) == 1;
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(inner.data(), inner.size());
  if (!ok) return base::fail(CryptoError::MacFailed);
  return out;
}

Result<Digest> hmac_sha256(base::ByteView key, base::ByteView data) {
  HmacSha256 mac = TRY(HmacSha256::create(key));
  return mac.mac({data});
}

Result<base::SecretBytes> hkdf_extract(base::ByteView salt, base::ByteView ikm) {
  return hkdf_extract(salt, std::span<const base::ByteView>(&ikm, 1));
}

Result<base::SecretBytes> hkdf_extract(base::ByteView salt, std::span<const base::ByteView> ikm_parts) {
  HmacSha256 mac = TRY(HmacSha256::create(salt));
  Digest prk = TRY(mac.mac(ikm_parts));
  base::SecretBytes out(prk.begin(), prk.end());
  base::secure_wipe(prk.data(), prk.size());
  return out;
}

Result<base::SecretBytes> hkdf_expand(HmacSha256& prk, base::ByteView info, size_t length) {
  if (length > 255 * kSha256Size) return base::fail(CryptoError::KeyDerivationFailed);
  base::SecretBytes out;
  out.reserve(length);
  Digest block{};
  size_t block_size = 0;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    const uint8_t counter_byte[1] = {counter};
    block = TRY(prk.mac({base::ByteView(block.data(), block_size), info, counter_byte}));
    block_size = block.size();
    size_t take = std::min(length - out.size(), block.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  base::secure_wipe(block.data(), block.size());
  return out;
}

Result<base::SecretBytes> hkdf_expand(base::ByteView prk, base::ByteView info, size_t length) {
  HmacSha256 mac = TRY(HmacSha256::create(prk));
  return hkdf_expand(mac, info, length);
}

Result<void> pbkdf2_sha256(base::ByteView password, base::ByteView salt, uint32_t iterations,
                           base::MutableByteView out) {
  if (password.size() > INT_MAX || salt.size() > INT_MAX || out.size() > INT_MAX || iterations == 0 ||
      iterations > INT_MAX) {
    return base::fail(CryptoError::KeyDerivationFailed);
  }
  static const uint8_t kEmpty = 0;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &kEmpty : password.data()),
                        static_cast<int>(password.size()), salt.empty() ? &kEmpty : salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return base::fail(CryptoError::KeyDerivationFailed);
  }
  return {};
}

}  // namespace quorlin::crypto
