// Errors of the MLS cryptographic layer (cipher suite, HPKE, key schedule).
//
// The primitives of the crypto module report crypto::CryptoError; this layer
// reports MlsCryptoError, whose names say what went wrong at the MLS level.
#pragma once

#include "base/diag.h"
#include "base/result.h"
#include "crypto/error.h"
#include "mls/namespaces.h"

namespace mls {

DIAG_ENUM(MlsCryptoError,
          InvalidPrivateKey,    // a private key is not a valid P-256 scalar
          InvalidPublicKey,     // a public key is not an uncompressed P-256 point
          RandomSourceFailed,   // the operating system's random source failed
          DecryptionFailed,     // an AEAD tag did not verify (HPKE open, DecryptWithLabel)
          DeriveKeyPairFailed,  // RFC 9180 §7.1.3: no valid scalar among 256 candidates
          MessageLimitReached,  // an HPKE context has used up its sequence numbers
          OutputTooLong,        // a KDF output length beyond what the function allows
          InputTooLong,         // a label or context too long for a TLS vector (2^30 bytes)
          TooManyPsks,          // more PSKs than a uint16 PSKLabel count can carry
          PskNotFound,          // a PSK named in a PreSharedKeyID is not known here
          PrimitiveFailed);     // the crypto library failed (allocation, internal error)

template <class T>
using CryptoResult = base::Result<T, MlsCryptoError>;

// The MLS-level name of a primitive's failure.
MlsCryptoError from_crypto(crypto::CryptoError error);

// A primitive's result with its error renamed by from_crypto.
template <class T>
CryptoResult<T> lift(crypto::Result<T>&& result) {
  if (!result.has_value()) return base::fail(from_crypto(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace mls
