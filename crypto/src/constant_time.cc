/*
 * Compares byte strings in time independent of their contents; unequal lengths return at once.
 */
#include "crypto/constant_time.h"

#include <openssl/crypto.h>

namespace quorlin::crypto {

bool constant_time_equal(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace quorlin::crypto
