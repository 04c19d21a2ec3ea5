// The crypto provider of MLS ciphersuite 0x0002,
// MLS_128_DHKEMP256_AES128GCM_SHA256_P256 (RFC 9420 §5.1, §17.1):
//
//   Hash, MAC, KDF   SHA-256, HMAC-SHA256, HKDF-SHA256 (Nh = 32)
//   AEAD             AES-128-GCM (Nk = 16, Nn = 12)
//   HPKE             DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM
//   Signature        ECDSA P-256 with SHA-256, DER-encoded signatures
//
// with the labelled functions of RFC 9420 §5.1.2 to §5.1.4 and §8: every
// label gets the prefix "MLS 1.0 ".
//
// Parsed keys are kept in key objects (SigningKey, VerifyingKey,
// HpkePrivateKey, EncryptionKey) so that a key used many times is imported
// once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "crypto/p256.h"
#include "mls/crypto_error.h"
#include "mls/hpke.h"
#include "mls/wire_types.h"

namespace mls {

constexpr CipherSuiteId kCipherSuite = CipherSuiteId::mls_128_dhkemp256_aes128gcm_sha256_p256;
constexpr size_t kHashSize = 32;       // Hash output and KDF.Nh
constexpr size_t kAeadKeySize = 16;    // AEAD.Nk
constexpr size_t kAeadNonceSize = 12;  // AEAD.Nn
constexpr size_t kMaxKdfOutput = 255 * kHashSize;

CryptoResult<base::Bytes> hash(base::ByteView data);
CryptoResult<base::Bytes> mac(base::ByteView key, base::ByteView data);

CryptoResult<base::SecretBytes> kdf_extract(base::ByteView salt, base::ByteView ikm);
// OutputTooLong beyond kMaxKdfOutput.
CryptoResult<base::SecretBytes> kdf_expand(base::ByteView prk, base::ByteView info, size_t length);

// ExpandWithLabel(Secret, Label, Context, Length) =
//   KDF.Expand(Secret, KDFLabel{Length, "MLS 1.0 " + Label, Context}, Length)
CryptoResult<base::SecretBytes> expand_with_label(base::ByteView secret, std::string_view label, base::ByteView context,
                                                  size_t length);
// KDFLabel{Length, "MLS 1.0 " + Label, Context}, encoded: the info of ExpandWithLabel.
CryptoResult<base::Bytes> kdf_label(std::string_view label, base::ByteView context, size_t length);
// DeriveSecret(Secret, Label) = ExpandWithLabel(Secret, Label, "", KDF.Nh)
CryptoResult<base::SecretBytes> derive_secret(base::ByteView secret, std::string_view label);
// DeriveTreeSecret(Secret, Label, Generation, Length) =
//   ExpandWithLabel(Secret, Label, uint32 Generation, Length)
CryptoResult<base::SecretBytes> derive_tree_secret(base::ByteView secret, std::string_view label, uint32_t generation,
                                                   size_t length);

// RefHash(label, value) = Hash(RefHashInput{label, value}) (RFC 9420 §5.2);
// the label is used as given.
CryptoResult<base::Bytes> ref_hash(std::string_view label, base::ByteView value);
// RefHash("MLS 1.0 KeyPackage Reference", serialized KeyPackage)
CryptoResult<KeyPackageRef> make_key_package_ref(base::ByteView key_package);
// RefHash("MLS 1.0 Proposal Reference", serialized AuthenticatedContent)
CryptoResult<ProposalRef> make_proposal_ref(base::ByteView authenticated_content);

namespace detail {
// A P-256 private scalar together with its parsed form.
struct ParsedPrivateKey {
  static CryptoResult<ParsedPrivateKey> parse(base::ByteView scalar);
  static ParsedPrivateKey of(crypto::P256ParsedKeyPair pair);
  base::SecretBytes scalar;
  crypto::P256PrivateKey key;
};
}  // namespace detail

// A signature public key, parsed once (RFC 9420 §5.1.2 VerifyWithLabel).
// Copies share the parsed key.
class VerifyingKey {
 public:
  // InvalidPublicKey unless `public_key` is an uncompressed P-256 point.
  static CryptoResult<VerifyingKey> create(base::ByteView public_key);

  const base::Bytes& bytes() const;
  // Asks for the key's memory ahead of a verification (see P256PublicKey).
  void prefetch() const;
  // True when `signature` signs SignContent{"MLS 1.0 " + label, content}.
  bool verify_with_label(std::string_view label, base::ByteView content, base::ByteView signature) const;
  // The same for content given as the concatenation of `content`, hashed
  // in place.
  bool verify_with_label(std::string_view label, std::initializer_list<base::ByteView> content,
                         base::ByteView signature) const;

 private:
  explicit VerifyingKey(std::shared_ptr<const crypto::P256PublicKey> key) : key_(std::move(key)) {}
  std::shared_ptr<const crypto::P256PublicKey> key_;
};

// A signature private key, parsed once (RFC 9420 §5.1.2 SignWithLabel).
class SigningKey {
 public:
  static CryptoResult<SigningKey> generate();
  // InvalidPrivateKey unless `scalar` is a valid 32-byte P-256 scalar.
  static CryptoResult<SigningKey> create(base::ByteView scalar);

  // The 32-byte scalar, for storage; secret.
  const base::SecretBytes& private_key() const { return key_.scalar; }
  const base::Bytes& public_key() const { return key_.key.public_key(); }
  // A DER ECDSA signature of SignContent{"MLS 1.0 " + label, content}.
  CryptoResult<base::Bytes> sign_with_label(std::string_view label, base::ByteView content) const;

 private:
  explicit SigningKey(detail::ParsedPrivateKey key) : key_(std::move(key)) {}
  detail::ParsedPrivateKey key_;
};

// An HPKE public key, parsed once (a tree node's encryption key, which many
// commits encrypt to). Copies share the parsed key.
class EncryptionKey {
 public:
  // InvalidPublicKey unless `public_key` is an uncompressed P-256 point.
  static CryptoResult<EncryptionKey> create(base::ByteView public_key);

  const base::Bytes& bytes() const;
  const crypto::P256PublicKey& parsed() const { return *key_; }

 private:
  explicit EncryptionKey(std::shared_ptr<const crypto::P256PublicKey> key) : key_(std::move(key)) {}
  std::shared_ptr<const crypto::P256PublicKey> key_;
};

// EncryptWithLabel(PublicKey, Label, Context, Plaintext) =
//   SealBase(PublicKey, EncryptContext{"MLS 1.0 " + Label, Context}, "", Plaintext)
CryptoResult<HPKECiphertext> encrypt_with_label(base::ByteView public_key, std::string_view label,
                                                base::ByteView context, base::ByteView plaintext);

// EncryptWithLabel of one label and context to many recipients: the
// EncryptContext is hashed once, not once per recipient.
class LabeledEncryption {
 public:
  static CryptoResult<LabeledEncryption> create(std::string_view label, base::ByteView context);
  CryptoResult<HPKECiphertext> encrypt(base::ByteView public_key, base::ByteView plaintext) const;
  // To a parsed key: no import or point check per recipient.
  CryptoResult<HPKECiphertext> encrypt(const EncryptionKey& public_key, base::ByteView plaintext) const;

 private:
  explicit LabeledEncryption(hpke::InfoHash info) : info_(std::move(info)) {}
  hpke::InfoHash info_;
};

// An HPKE private key (the leaf and path keys of TreeKEM and key packages'
// init keys). Most of a member's path keys are derived, compared with the
// tree and never decrypted with, so the key is imported into its parsed
// form on its first decryption only, and kept for the next ones.
class HpkePrivateKey {
 public:
  static CryptoResult<HpkePrivateKey> generate();
  // KEM.DeriveKeyPair(ikm) (RFC 9180 §7.1.3).
  static CryptoResult<HpkePrivateKey> derive(base::ByteView ikm);
  // InvalidPrivateKey unless `scalar` is a valid 32-byte P-256 scalar.
  static CryptoResult<HpkePrivateKey> create(base::ByteView scalar);

  // The same key pair, without its parsed form (a key kept in a store and
  // taken into a group).
  HpkePrivateKey clone() const { return HpkePrivateKey(scalar_, public_key_); }

  // The 32-byte scalar (SerializePrivateKey), for storage; secret.
  const base::SecretBytes& private_key() const { return scalar_; }
  const base::Bytes& public_key() const { return public_key_; }

  // DecryptWithLabel(PrivateKey, Label, Context, KEMOutput, Ciphertext) =
  //   OpenBase(KEMOutput, PrivateKey, EncryptContext{"MLS 1.0 " + Label, Context}, "", Ciphertext)
  // DecryptionFailed when the ciphertext does not open.
  CryptoResult<base::SecretBytes> decrypt_with_label(std::string_view label, base::ByteView context,
                                                     base::ByteView kem_output, base::ByteView ciphertext) const;

 private:
  // The parsed form, made on first use. Keys are shared (TreeKemPrivate
  // copies share them) by the states of one group, all on one thread.
  struct Parsed {
    std::optional<crypto::P256PrivateKey> key;
  };

  HpkePrivateKey(base::SecretBytes scalar, base::Bytes public_key);
  CryptoResult<const crypto::P256PrivateKey*> parsed_key() const;

  base::SecretBytes scalar_;
  base::Bytes public_key_;
  std::unique_ptr<Parsed> parsed_;
};

// The CSPRNG: bytes from the operating system's random source.
CryptoResult<base::Bytes> random_bytes(size_t size);
CryptoResult<base::SecretBytes> random_secret(size_t size);

}  // namespace mls
