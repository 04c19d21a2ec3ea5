// OpenSSL algorithms fetched once per process. A fetched algorithm is
// immutable and may be shared; fetching it again on every call costs a
// name lookup in the provider store, and the implicit fetch behind
// EVP_sha256() costs the same on every use.
#pragma once

#include <openssl/evp.h>

namespace crypto::ossl {

inline EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace crypto::ossl
