// AES-128-GCM (NIST SP 800-38D) with a 96-bit IV.
#pragma once

#include <memory>
#include <span>

#include "base/bytes.h"
#include "crypto/error.h"

namespace quorlin::crypto {

// One key, expanded once. seal/open work in place and may be called any
// number of times; the object keeps no state between calls.
class Aes128Gcm {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kIvSize = 12;
  static constexpr size_t kTagSize = 16;

  static Result<Aes128Gcm> create(base::ByteView key);
  Aes128Gcm(Aes128Gcm&&) noexcept;
  Aes128Gcm& operator=(Aes128Gcm&&) noexcept;
  ~Aes128Gcm();

  // Encrypts `buffer` in place and writes the 16-byte tag over (aad, ciphertext).
  Result<void> seal(base::ByteView iv, base::ByteView aad, base::MutableByteView buffer,
                    std::span<uint8_t, kTagSize> tag);

  // Checks `tag` (1 to 16 bytes, compared in constant time with the leading
  // bytes of the computed tag). On a match the buffer is decrypted in place
  // and true returned; on a mismatch the buffer still holds the ciphertext
  // and false is returned.
  Result<bool> open(base::ByteView iv, base::ByteView aad, base::MutableByteView buffer, base::ByteView tag);

  // Piecewise form, for bytes that are not contiguous: begin, any number of
  // update calls, then finish_seal (after begin(iv, aad, true)) or
  // finish_open (after begin(iv, aad, false)). update transforms `in` into
  // `out` (of the same size; the same memory or not overlapping at all). After
  // a false finish_open everything written holds unauthenticated plaintext,
  // which the caller must discard.
  Result<void> begin(base::ByteView iv, base::ByteView aad, bool encrypt);
  Result<void> update(base::ByteView in, base::MutableByteView out);
  Result<void> finish_seal(std::span<uint8_t, kTagSize> tag);
  Result<bool> finish_open(base::ByteView tag);

 private:
  struct State;
  explicit Aes128Gcm(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One-shot forms with the tag appended to the ciphertext (as HPKE uses them).
Result<base::Bytes> aes128gcm_seal(base::ByteView key, base::ByteView iv, base::ByteView aad, base::ByteView plaintext);
// Fails with AuthenticationFailed when the tag does not verify.
Result<base::SecretBytes> aes128gcm_open(base::ByteView key, base::ByteView iv, base::ByteView aad,
                                         base::ByteView ciphertext_and_tag);

}  // namespace quorlin::crypto
