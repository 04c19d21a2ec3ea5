/*
 * Translates errors of the crypto layer into this library's own. An authentication failure becomes
 * DecryptionFailed, and the failures grouped at the end of the switch collapse into
 * PrimitiveFailed, so callers cannot tell those apart.
 */
#include "mls/crypto_error.h"

namespace mls {

MlsCryptoError from_crypto(crypto::CryptoError error) {
  switch (error) {
    case crypto::CryptoError::RandomSourceFailed: return MlsCryptoError::RandomSourceFailed;
    case crypto::CryptoError::InvalidPrivateKey: return MlsCryptoError::InvalidPrivateKey;
    case crypto::CryptoError::InvalidPublicKey: return MlsCryptoError::InvalidPublicKey;
    case crypto::CryptoError::AuthenticationFailed: return MlsCryptoError::DecryptionFailed;
    case crypto::CryptoError::OutOfMemory:
    case crypto::CryptoError::InvalidKeyLength:
    case crypto::CryptoError::SigningFailed:
    case crypto::CryptoError::KeyAgreementFailed:
    case crypto::CryptoError::HashFailed:
    case crypto::CryptoError::MacFailed:
    case crypto::CryptoError::KeyDerivationFailed:
    case crypto::CryptoError::CipherFailed: return MlsCryptoError::PrimitiveFailed;
  }
  // Reached just for a value outside the listed enumerators; it keeps the function total without a
  // default case.
  return MlsCryptoError::PrimitiveFailed;
}

}  // namespace mls
