/*
 * Encrypts and decrypts with AES-128-GCM on one OpenSSL context that keeps the expanded key from
 * message to message. A message runs as begin (IV and AAD), update (data), then finish_seal or
 * finish_open (tag); seal and open run that sequence over one buffer in place. The context also
 * holds the progress of the current message, so two messages cannot be interleaved on one object.
 * The free functions at the end build a cipher for a single message and place the tag right after
 * the ciphertext.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <climits>

#include "openssl_handles.h"

namespace quorlin::crypto {

struct Aes128Gcm::State {
  ossl::CipherCtx ctx;
};

Aes128Gcm::Aes128Gcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because destroying or replacing state_ needs the complete State. A moved-from
// cipher has a null state_, which the other methods would dereference.
Aes128Gcm::Aes128Gcm(Aes128Gcm&&) noexcept = default;
Aes128Gcm& Aes128Gcm::operator=(Aes128Gcm&&) noexcept = default;
Aes128Gcm::~Aes128Gcm() = default;

Result<Aes128Gcm> Aes128Gcm::create(base::ByteView key) {
  // OpenSSL reads the key through a bare pointer without a length, so the size must be checked
  // first.
  if (key.size() != kKeySize) return base::fail(CryptoError::InvalidKeyLength);
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::fail(CryptoError::OutOfMemory);
  // The key schedule and GHASH subkey are computed here, once; later calls
  // only set the IV.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr, 1) != 1) {
    return base::fail(CryptoError::CipherFailed);
  }
  auto state = std::make_unique<State>();
  state->ctx = std::move(ctx);
  return Aes128Gcm(std::move(state));
}

namespace {

// Runs one GCM pass (direction `encrypt`) over aad and buffer, in place.
bool gcm_pass(EVP_CIPHER_CTX* ctx, int encrypt, base::ByteView iv, base::ByteView aad, base::MutableByteView buffer) {
  // The IV also goes to OpenSSL without its length, and the other sizes are narrowed to int below.
  if (iv.size() != Aes128Gcm::kIvSize || aad.size() > INT_MAX || buffer.size() > INT_MAX) return false;
  // Null cipher and key arguments keep those set in create; just the IV and the direction change.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), encrypt) != 1) return false;
  int len = 0;
  // A null output pointer marks the input as AAD, which GCM must absorb before any data.
  if (!aad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!buffer.empty() &&
      EVP_CipherUpdate(ctx, buffer.data(), &len, buffer.data(), static_cast<int>(buffer.size())) != 1) {
    return false;
  }
  return true;
}

}  // namespace

Result<void> Aes128Gcm::seal(base::ByteView iv, base::ByteView aad, base::MutableByteView buffer,
                             std::span<uint8_t, kTagSize> tag) {
  TRY_VOID(begin(iv, aad, true));
  TRY_VOID(update(buffer, buffer));
  return finish_seal(tag);
}

// A wrong tag gives false, not an error. Data is decrypted before the tag is checked, so the
// buffer may be used as plaintext only after true.
Result<bool> Aes128Gcm::open(base::ByteView iv, base::ByteView aad, base::MutableByteView buffer, base::ByteView tag) {
  // finish_open repeats this check, but by then the buffer would already be overwritten.
  if (tag.empty() || tag.size() > kTagSize) return base::fail(CryptoError::CipherFailed);
  TRY_VOID(begin(iv, aad, false));
  TRY_VOID(update(buffer, buffer));
  // OpenSSL compares the leading tag.size() bytes of the computed tag in
  // constant time (CRYPTO_memcmp).
  if (TRY(finish_open(tag))) return true;
  // Mismatch: the buffer now holds ciphertext XOR keystream. Counter mode is
  // its own inverse, so one more pass under the same IV restores the
  // ciphertext.
  if (!gcm_pass(state_->ctx.get(), 1, iv, {}, buffer)) return base::fail(CryptoError::CipherFailed);
  return false;
}

Result<void> Aes128Gcm::begin(base::ByteView iv, base::ByteView aad, bool encrypt) {
  if (!gcm_pass(state_->ctx.get(), encrypt ? 1 : 0, iv, aad, {})) return base::fail(CryptoError::CipherFailed);
  return {};
}

// May be called repeatedly for one message: GCM pads nothing, so each call writes exactly as many
// bytes as it reads and `len` needs no look.
Result<void> Aes128Gcm::update(base::ByteView in, base::MutableByteView out) {
  if (in.size() != out.size() || in.size() > INT_MAX) return base::fail(CryptoError::CipherFailed);
  int len = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(state_->ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1) {
    return base::fail(CryptoError::CipherFailed);
  }
  return {};
}

Result<void> Aes128Gcm::finish_seal(std::span<uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  int len = 0;
  // The tag exists only after the final call, which itself outputs no bytes, hence the null
  // pointer.
  if (EVP_CipherFinal_ex(ctx, nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
    return base::fail(CryptoError::CipherFailed);
  }
  return {};
}

Result<bool> Aes128Gcm::finish_open(base::ByteView tag) {
  if (tag.empty() || tag.size() > kTagSize) return base::fail(CryptoError::CipherFailed);
  EVP_CIPHER_CTX* ctx = state_->ctx.get();
  uint8_t expected[kTagSize];
  // The control call takes a non-const pointer, so it gets a copy. The expected tag must be set
  // before the final call, which does the comparison.
  std::copy(tag.begin(), tag.end(), expected);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), expected) != 1) {
    return base::fail(CryptoError::CipherFailed);
  }
  int len = 0;
  return EVP_CipherFinal_ex(ctx, nullptr, &len) == 1;
}

Result<base::Bytes> aes128gcm_seal(base::ByteView key, base::ByteView iv, base::ByteView aad,
                                   base::ByteView plaintext) {
  Aes128Gcm cipher = TRY(Aes128Gcm::create(key));
  base::Bytes out(plaintext.size() + Aes128Gcm::kTagSize);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  TRY_VOID(cipher.seal(iv, aad, base::MutableByteView(out.data(), plaintext.size()),
                       std::span<uint8_t, Aes128Gcm::kTagSize>(out.data() + plaintext.size(), Aes128Gcm::kTagSize)));
  return out;
}

Result<base::SecretBytes> aes128gcm_open(base::ByteView key, base::ByteView iv, base::ByteView aad,
                                         base::ByteView ciphertext_and_tag) {
  // Input too short to hold a tag counts as failed authentication; input of exactly kTagSize bytes
  // is an empty message.
  if (ciphertext_and_tag.size() < Aes128Gcm::kTagSize) return base::fail(CryptoError::AuthenticationFailed);
  Aes128Gcm cipher = TRY(Aes128Gcm::create(key));
  size_t size = ciphertext_and_tag.size() - Aes128Gcm::kTagSize;
  base::SecretBytes out(ciphertext_and_tag.begin(), ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(size));
  bool ok = TRY(cipher.open(iv, aad, out, ciphertext_and_tag.subspan(size)));
  if (!ok) return base::fail(CryptoError::AuthenticationFailed);
  return out;
}

}  // namespace quorlin::crypto
