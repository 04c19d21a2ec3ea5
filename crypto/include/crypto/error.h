// Errors of the cryptographic primitives. Every OpenSSL return value is
// checked and turned into one of these; nothing here throws.
#pragma once

#include "base/diag.h"
#include "base/result.h"

namespace quorlin::crypto {

DIAG_ENUM(CryptoError,
          RandomSourceFailed,     // the operating system's random source failed
          OutOfMemory,            // an allocation inside the library failed
          InvalidKeyLength,       // a key of the wrong size was given
          InvalidPrivateKey,      // not a valid P-256 scalar (zero, or not below the order)
          InvalidPublicKey,       // not a valid uncompressed P-256 point
          SigningFailed,          // ECDSA signing failed
          KeyAgreementFailed,     // ECDH failed
          HashFailed,             // a digest computation failed
          MacFailed,              // an HMAC computation failed
          KeyDerivationFailed,    // HKDF or PBKDF2 failed or was asked for too much output
          CipherFailed,           // the AEAD cipher failed (not an authentication failure)
          AuthenticationFailed);  // an AEAD tag did not verify

template <class T>
using Result = base::Result<T, CryptoError>;

}  // namespace quorlin::crypto
