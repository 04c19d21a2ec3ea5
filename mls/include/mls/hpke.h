// HPKE (RFC 9180), base mode, for the suite MLS ciphersuite 0x0002 uses:
// DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
//
//   sender                                    receiver
//   setup_base_s(pkR, info) -> enc, context   setup_base_r(enc, skR, info) -> context
//   context.seal(aad, pt) -> ct  --- enc, ct --->  context.open(aad, ct) -> pt
//   context.export_secret(ctx, L)      ==          context.export_secret(ctx, L)
//
// Keys travel as in RFC 9180 §7.1.1: public keys as 65-byte uncompressed
// points, private keys as 32-byte big-endian scalars.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "crypto/p256.h"
#include "mls/crypto_error.h"

namespace mls::hpke {

constexpr uint16_t kKemId = 0x0010;   // DHKEM(P-256, HKDF-SHA256)
constexpr uint16_t kKdfId = 0x0001;   // HKDF-SHA256
constexpr uint16_t kAeadId = 0x0001;  // AES-128-GCM
constexpr size_t kSecretSize = 32;    // Nsecret
constexpr size_t kEncSize = 65;       // Nenc
constexpr size_t kKeySize = 16;       // Nk
constexpr size_t kNonceSize = 12;     // Nn
constexpr size_t kHashSize = 32;      // Nh
constexpr size_t kTagSize = 16;       // Nt
// Export and the KDF allow at most 255 * Nh output bytes.
constexpr size_t kMaxExportSize = 255 * kHashSize;

struct KeyPair {
  base::SecretBytes private_key;
  base::Bytes public_key;
};

// A fresh key pair from the operating system's random source.
CryptoResult<KeyPair> generate_key_pair();

// RFC 9180 §7.1.3 DeriveKeyPair for P-256: candidates from the labelled
// expansion of `ikm`, top byte masked with 0xFF, the first one in [1, order).
CryptoResult<KeyPair> derive_key_pair(base::ByteView ikm);
// The same with the private key parsed as its candidate is checked: one
// scalar multiplication, where derive_key_pair and then parsing take two.
CryptoResult<crypto::P256ParsedKeyPair> derive_parsed_key_pair(base::ByteView ikm);

// The only input of the key schedule that depends on info (RFC 9180 §5.1):
// info_hash = LabeledExtract("", "info_hash", info). Hashed once, one info
// serves many recipients without being hashed again (a Welcome's
// GroupSecrets, whose info holds the whole encrypted GroupInfo).
struct InfoHash {
  base::SecretBytes value;
};
CryptoResult<InfoHash> hash_info(base::ByteView info);
// The same for an info given as the concatenation of `info` (at most five
// pieces), hashed without being copied.
CryptoResult<InfoHash> hash_info(std::initializer_list<base::ByteView> info);

// An encryption context after setup (RFC 9180 §5.2). Seal and open use the
// nonce base_nonce XOR sequence number; the number advances only on success.
class Context {
 public:
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;

  // Ciphertext with the 16-byte tag appended.
  CryptoResult<base::Bytes> seal(base::ByteView aad, base::ByteView plaintext);
  // DecryptionFailed when the tag does not verify.
  CryptoResult<base::SecretBytes> open(base::ByteView aad, base::ByteView ciphertext);
  // Export(exporter_context, L), L at most kMaxExportSize.
  CryptoResult<base::SecretBytes> export_secret(base::ByteView exporter_context, size_t length) const;

 private:
  friend CryptoResult<Context> key_schedule(base::ByteView shared_secret, const InfoHash& info);
  Context(crypto::Aes128Gcm aead, base::SecretBytes base_nonce, base::SecretBytes exporter_secret);
  CryptoResult<std::array<uint8_t, kNonceSize>> next_nonce() const;

  crypto::Aes128Gcm aead_;
  base::SecretBytes base_nonce_;
  base::SecretBytes exporter_secret_;
  uint64_t sequence_number_ = 0;
};

// RFC 9180 §5.1 KeySchedule in base mode (no PSK): the context of a shared secret.
CryptoResult<Context> key_schedule(base::ByteView shared_secret, base::ByteView info);
CryptoResult<Context> key_schedule(base::ByteView shared_secret, const InfoHash& info);

struct SenderContext {
  base::Bytes enc;  // the encapsulated key: the ephemeral public key
  Context context;
};

// SetupBaseS with a fresh ephemeral key.
CryptoResult<SenderContext> setup_base_s(base::ByteView recipient_public_key, base::ByteView info);
// SetupBaseS with the ephemeral key DeriveKeyPair(ikm_e), as RFC 9180's
// test vectors are built. Deterministic: only for known-answer tests.
CryptoResult<SenderContext> setup_base_s_derand(base::ByteView recipient_public_key, base::ByteView info,
                                                base::ByteView ikm_e);
// SetupBaseR. InvalidPublicKey when `enc` is not a valid point.
CryptoResult<Context> setup_base_r(base::ByteView enc, const crypto::P256PrivateKey& recipient_key,
                                   base::ByteView info);
CryptoResult<Context> setup_base_r(base::ByteView enc, const crypto::P256PrivateKey& recipient_key,
                                   const InfoHash& info);

// Single-shot encryption (RFC 9180 §6.1): SealBase / OpenBase.
struct Sealed {
  base::Bytes enc;
  base::Bytes ciphertext;
};
CryptoResult<Sealed> seal_base(base::ByteView recipient_public_key, base::ByteView info, base::ByteView aad,
                               base::ByteView plaintext);

// SealBase for the info that `info` is the hash of.
CryptoResult<Sealed> seal_base(base::ByteView recipient_public_key, const InfoHash& info, base::ByteView aad,
                               base::ByteView plaintext);
// The same to a recipient key parsed once (a tree node's encryption key):
// neither imported nor checked again.
CryptoResult<Sealed> seal_base(const crypto::P256PublicKey& recipient, const InfoHash& info, base::ByteView aad,
                               base::ByteView plaintext);
CryptoResult<base::SecretBytes> open_base(base::ByteView enc, const crypto::P256PrivateKey& recipient_key,
                                          base::ByteView info, base::ByteView aad, base::ByteView ciphertext);
// OpenBase for the info that `info` is the hash of.
CryptoResult<base::SecretBytes> open_base(base::ByteView enc, const crypto::P256PrivateKey& recipient_key,
                                          const InfoHash& info, base::ByteView aad, base::ByteView ciphertext);

}  // namespace mls::hpke
