#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>

#include "openssl_handles.h"

namespace crypto {

namespace {

// SHA-256 fetched once per process: EVP_sha256() would fetch it again on
// every digest, under the library's global lock.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Result<Digest> sha256(base::ByteView data) {
  const EVP_MD* md = sha256_algorithm();
  if (md == nullptr) return base::fail(CryptoError::HashFailed);
  Digest out;
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1 || size != kSha256Size) {
    return base::fail(CryptoError::HashFailed);
  }
  return out;
}

namespace {

EVP_MAC* hmac_algorithm() {
  // Fetched once per process; the fetched object is immutable and shared.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

struct HmacSha256::State {
  ossl::MacCtx ctx;
};

HmacSha256::HmacSha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

Result<HmacSha256> HmacSha256::create(base::ByteView key) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return base::fail(CryptoError::MacFailed);
  ossl::MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return base::fail(CryptoError::OutOfMemory);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC with an empty key is well defined; OpenSSL wants a non-null pointer.
  static const uint8_t kEmpty = 0;
  const uint8_t* key_data = key.empty() ? &kEmpty : key.data();
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1) {
    return base::fail(CryptoError::MacFailed);
  }
  auto state = std::make_unique<State>();
  state->ctx = std::move(ctx);
  return HmacSha256(std::move(state));
}

Result<Digest> HmacSha256::mac(std::initializer_list<base::ByteView> parts) {
  EVP_MAC_CTX* ctx = state_->ctx.get();
  // Re-initialising without a key restarts the MAC under the key already set.
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) return base::fail(CryptoError::MacFailed);
  for (base::ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) {
      return base::fail(CryptoError::MacFailed);
    }
  }
  Digest out;
  size_t size = 0;
  if (EVP_MAC_final(ctx, out.data(), &size, out.size()) != 1 || size != kSha256Size) {
    return base::fail(CryptoError::MacFailed);
  }
  return out;
}

Result<Digest> hmac_sha256(base::ByteView key, base::ByteView data) {
  HmacSha256 mac = TRY(HmacSha256::create(key));
  return mac.mac({data});
}

Result<base::SecretBytes> hkdf_extract(base::ByteView salt, base::ByteView ikm) {
  Digest prk = TRY(hmac_sha256(salt, ikm));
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

}  // namespace crypto
