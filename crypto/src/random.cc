/*
 * Draws random bytes from OpenSSL into a caller's buffer or a new secret.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace quorlin::crypto {

Result<void> random_bytes(base::MutableByteView out) {
  if (out.empty()) return {};
  // The size test must run first, since the cast to int could change a larger length.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::fail(CryptoError::RandomSourceFailed);
  }
  return {};
}

Result<base::SecretBytes> random_secret(size_t size) {
  base::SecretBytes secret(size);
  TRY_VOID(random_bytes(secret));
  return secret;
}

}  // namespace quorlin::crypto
