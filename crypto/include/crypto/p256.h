// NIST P-256: key generation, ECDSA with SHA-256 (DER signatures) and ECDH.
// Private keys are 32-byte big-endian scalars, public keys 65-byte
// uncompressed SEC1 points (0x04 || X || Y).
#pragma once

#include <memory>

#include "base/bytes.h"
#include "crypto/error.h"
#include "crypto/hash.h"

namespace quorlin::crypto {

constexpr size_t kP256PrivateKeySize = 32;
constexpr size_t kP256PublicKeySize = 65;

struct P256KeyPair {
  base::SecretBytes private_key;
  base::Bytes public_key;
};

// A new key pair from the operating system's random source.
Result<P256KeyPair> p256_generate();

class P256PublicKey;
struct P256ParsedKeyPair;

// A parsed private key, kept so that repeated use costs no re-import.
class P256PrivateKey {
 public:
  // InvalidPrivateKey unless `scalar` is 32 bytes, non-zero and below the order.
  static Result<P256PrivateKey> create(base::ByteView scalar);
  // The same for a stored key pair whose public key was computed from the
  // scalar before (p256_public_key, p256_generate): the point is decoded
  // instead of computed again, a tenth of the cost. The caller vouches that
  // the two belong together; a point off the curve is still refused
  // (InvalidPublicKey).
  static Result<P256PrivateKey> create(base::ByteView scalar, base::ByteView public_key);
  P256PrivateKey(P256PrivateKey&&) noexcept;
  P256PrivateKey& operator=(P256PrivateKey&&) noexcept;
  ~P256PrivateKey();

  const base::Bytes& public_key() const;
  // ECDSA over SHA-256(message), DER-encoded, always in its low-s form
  // (s <= n/2).
  Result<base::Bytes> sign(base::ByteView message) const;
  // ECDH: the 32-byte X coordinate of the shared point.
  Result<base::SecretBytes> agree(base::ByteView peer_public_key) const;
  // ECDH with a parsed peer key: neither imported nor checked again (its
  // point was checked to lie on the curve when it was parsed, and every
  // such point of P-256 has the group's prime order).
  Result<base::SecretBytes> agree(const P256PublicKey& peer) const;

 private:
  // Builds the key it generates without a second import.
  friend Result<P256ParsedKeyPair> p256_generate_parsed();
  struct State;
  explicit P256PrivateKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A parsed public key.
class P256PublicKey {
 public:
  // InvalidPublicKey unless `point` is an uncompressed point on the curve.
  static Result<P256PublicKey> create(base::ByteView point);
  P256PublicKey(P256PublicKey&&) noexcept;
  P256PublicKey& operator=(P256PublicKey&&) noexcept;
  ~P256PublicKey();

  const base::Bytes& bytes() const;
  // Asks for the parsed point's memory ahead of a verification with it:
  // one over many keys (a received tree's leaves) otherwise waits on each.
  void prefetch() const;
  // True only for a valid DER ECDSA signature of SHA-256(message). Both
  // forms of s verify: other implementations send high-s signatures as
  // often as low-s ones, and the signatures of the published MLS test
  // vectors come in both forms.
  bool verify(base::ByteView message, base::ByteView der_signature) const;
  // The same for a message hashed already (SHA-256, possibly in parts).
  bool verify_digest(const Digest& digest, base::ByteView der_signature) const;

 private:
  friend class P256PrivateKey;
  struct State;
  explicit P256PublicKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A new key pair whose private key is parsed already: p256_generate then
// P256PrivateKey::create with one scalar multiplication instead of two (an
// HPKE sender's ephemeral key).
struct P256ParsedKeyPair {
  base::SecretBytes private_key;
  P256PrivateKey key;
};
Result<P256ParsedKeyPair> p256_generate_parsed();

// The public key of a private scalar (InvalidPrivateKey for a bad scalar).
Result<base::Bytes> p256_public_key(base::ByteView scalar);

// True for a DER ECDSA signature whose s is at most n/2 (the low-s form);
// false for the high form or bytes that are no DER ECDSA-Sig-Value.
bool p256_is_low_s_signature(base::ByteView der_signature);

// True when `point` is a public key P256PublicKey::create accepts (an
// uncompressed point on the curve), checked without building a key: for a
// key that is validated but not used.
bool p256_is_public_key(base::ByteView point);

}  // namespace quorlin::crypto
