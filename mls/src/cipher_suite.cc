/*
 * Builds the labelled operations of MLS (hashes, key derivation, signatures, HPKE) on SHA-256,
 * HKDF and P-256. Inputs are framed as TLS-encoded structures first, and failures of the lower
 * layer pass through lift into CryptoResult. Signing encodes its SignContent whole while verifying
 * hashes the same bytes piece by piece, so the two must change together. In the same way
 * encryption and decryption share encrypt_context_hash. Public keys are parsed once on creation,
 * whereas an HPKE private key is parsed on first use.
 */
#include "mls/cipher_suite.h"

#include "crypto/hash.h"
#include "crypto/kdf_label.h"
#include "crypto/random.h"
#include "mls/tls_codec.h"

namespace mls {

namespace {

using base::ByteView;
using base::SecretBytes;

// Joins prefix and label without a separator, as the prefix ends in its own space: "Welcome" gives
// 8 + 7 = 15 bytes. The inner copy returns the position after the prefix, where the label goes.
base::Bytes mls_label(std::string_view label) {
  constexpr std::string_view prefix = crypto::kMlsLabelPrefix;
  base::Bytes out(prefix.size() + label.size());
  std::copy(label.begin(), label.end(), std::copy(prefix.begin(), prefix.end(), out.begin()));
  return out;
}

// struct {
//     opaque label<V>;
//     opaque value<V>;
// } RefHashInput;
struct RefHashInput {
  base::Bytes label;
  base::Bytes value;
  TLS_FIELDS(label, value)
};

// struct {
//     opaque label<V>;
//     opaque content<V>;
// } SignContent;
struct SignContent {
  base::Bytes label;
  base::Bytes content;
  TLS_FIELDS(label, content)
};

// Only inputs of 2^30 bytes or more fail to encode.
template <class T>
CryptoResult<base::Bytes> encode_input(const T& value) {
  auto bytes = tls::serialize(value);
  if (!bytes.has_value()) return base::fail(MlsCryptoError::InputTooLong);
  return std::move(bytes).value();
}

// Copies the content into the structure. VerifyingKey::verify_with_label must hash exactly the
// bytes produced here.
CryptoResult<base::Bytes> sign_content(std::string_view label, ByteView content) {
  return encode_input(SignContent{mls_label(label), base::to_bytes(content)});
}

// struct {
//     opaque label<V>;
//     opaque context<V>;
// } EncryptContext;
//
// The hash of EncryptContext{"MLS 1.0 " + label, context} as an HPKE info,
// hashed in two pieces: the label and the context's length prefix, then the
// context in place (a Welcome's is the whole encrypted GroupInfo).
CryptoResult<hpke::InfoHash> encrypt_context_hash(std::string_view label, ByteView context) {
  tls::Writer head;
  head.opaque(mls_label(label));
  uint8_t prefix[base::kMaxVectorPrefixSize];
  const size_t prefix_size = base::vector_prefix(context.size(), prefix);
  // A zero prefix size means the context is too long for a vector, so one test covers an oversized
  // context and a failed label write.
  if (prefix_size == 0 || head.failed()) return base::fail(MlsCryptoError::InputTooLong);
  // Written raw, since these bytes are themselves the length prefix; opaque would put a second
  // length in front.
  head.raw(ByteView(prefix, prefix_size));
  return hpke::hash_info({head.bytes(), context});
}

// Hashes the length prefix of an opaque<V> of `length` bytes; false when
// no prefix can carry it.
bool hash_vector_prefix(crypto::Sha256& hash, size_t length) {
  uint8_t prefix[base::kMaxVectorPrefixSize];
  const size_t size = base::vector_prefix(length, prefix);
  // With size 0 this adds nothing to the hash, so a caller must give up on false: the digest would
  // lack a length.
  hash.update(ByteView(prefix, size));
  return size != 0;
}

}  // namespace

CryptoResult<base::Bytes> hash(ByteView data) {
  const crypto::Digest digest = TRY(lift(crypto::sha256(data)));
  return base::to_bytes(digest);
}

CryptoResult<base::Bytes> mac(ByteView key, ByteView data) {
  const crypto::Digest digest = TRY(lift(crypto::hmac_sha256(key, data)));
  return base::to_bytes(digest);
}

CryptoResult<SecretBytes> kdf_extract(ByteView salt, ByteView ikm) { return lift(crypto::hkdf_extract(salt, ikm)); }

CryptoResult<SecretBytes> kdf_expand(ByteView prk, ByteView info, size_t length) {
  if (length > kMaxKdfOutput) return base::fail(MlsCryptoError::OutputTooLong);
  return lift(crypto::hkdf_expand(prk, info, length));
}

CryptoResult<base::Bytes> kdf_label(std::string_view label, ByteView context, size_t length) {
  // Needs a length that fits in 16 bits, as the cast keeps only the low ones: 65536 would be
  // encoded as 0. expand_with_label checks its length before it calls.
  auto info = crypto::kdf_label(label, context, static_cast<uint16_t>(length));
  if (!info.has_value()) return base::fail(MlsCryptoError::InputTooLong);
  return std::move(info).value();
}

CryptoResult<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context, size_t length) {
  // Checked before the label is built, so that kdf_label narrows a length already within the
  // limit.
  if (length > kMaxKdfOutput) return base::fail(MlsCryptoError::OutputTooLong);
  const base::Bytes info = TRY(kdf_label(label, context, length));
  return kdf_expand(secret, info, length);
}

CryptoResult<SecretBytes> derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashSize);
}

CryptoResult<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                             size_t length) {
  // The context is the generation as four big-endian bytes, so generation 5 becomes 00 00 00 05
  // and each generation yields its own secret.
  tls::Writer context;
  context.u32(generation);
  return expand_with_label(secret, label, context.bytes(), length);
}

// Takes the label complete, unlike the signing and encryption helpers. Passing it through
// mls_label would double the "MLS 1.0 " prefix and change every reference.
CryptoResult<base::Bytes> ref_hash(std::string_view label, ByteView value) {
  const base::Bytes input = TRY(encode_input(RefHashInput{base::to_bytes(label), base::to_bytes(value)}));
  return hash(input);
}

// Expects the encoded KeyPackage, not a hash of it. Both sides must hash identical bytes for a
// Welcome entry to be found.
CryptoResult<KeyPackageRef> make_key_package_ref(ByteView key_package) {
  return KeyPackageRef{TRY(ref_hash("MLS 1.0 KeyPackage Reference", key_package))};
}

CryptoResult<ProposalRef> make_proposal_ref(ByteView authenticated_content) {
  return ProposalRef{TRY(ref_hash("MLS 1.0 Proposal Reference", authenticated_content))};
}

namespace detail {

// Keeps the scalar beside the parsed key. A scalar that P-256 refuses fails here, before a copy of
// it is made.
CryptoResult<ParsedPrivateKey> ParsedPrivateKey::parse(ByteView scalar) {
  crypto::P256PrivateKey key = TRY(lift(crypto::P256PrivateKey::create(scalar)));
  return ParsedPrivateKey{base::to_secret(scalar), std::move(key)};
}

ParsedPrivateKey ParsedPrivateKey::of(crypto::P256ParsedKeyPair pair) {
  return ParsedPrivateKey{std::move(pair.private_key), std::move(pair.key)};
}

}  // namespace detail

// The parsed key is immutable and held by shared_ptr, so copies of a VerifyingKey can share it
// without parsing again.
CryptoResult<VerifyingKey> VerifyingKey::create(ByteView public_key) {
  crypto::P256PublicKey key = TRY(lift(crypto::P256PublicKey::create(public_key)));
  return VerifyingKey(std::make_shared<const crypto::P256PublicKey>(std::move(key)));
}

const base::Bytes& VerifyingKey::bytes() const { return key_->bytes(); }
void VerifyingKey::prefetch() const { key_->prefetch(); }

bool VerifyingKey::verify_with_label(std::string_view label, ByteView content, ByteView signature) const {
  return verify_with_label(label, std::initializer_list<ByteView>{content}, signature);
}

// The parts count as one content, with a single length prefix for their sum: parts of 3 and 5
// bytes verify like one content of 8 bytes. A length that can't be encoded or a failed hash gives
// false, the same answer as a wrong signature.
bool VerifyingKey::verify_with_label(std::string_view label, std::initializer_list<ByteView> content,
                                     ByteView signature) const {
  // SignContent hashed as it is encoded, without building it.
  constexpr std::string_view prefix = crypto::kMlsLabelPrefix;
  size_t content_size = 0;
  // The total is needed before any part is hashed, because the length prefix comes first in the
  // encoding.
  for (ByteView part : content) content_size += part.size();
  crypto::Sha256 hash;
  if (!hash_vector_prefix(hash, prefix.size() + label.size())) return false;
  hash.update(base::view(prefix));
  hash.update(base::view(label));
  if (!hash_vector_prefix(hash, content_size)) return false;
  for (ByteView part : content) hash.update(part);
  const auto digest = hash.finish();
  return digest.has_value() && key_->verify_digest(*digest, signature);
}

CryptoResult<SigningKey> SigningKey::generate() {
  return SigningKey(detail::ParsedPrivateKey::of(TRY(lift(crypto::p256_generate_parsed()))));
}

CryptoResult<SigningKey> SigningKey::create(ByteView scalar) {
  return SigningKey(TRY(detail::ParsedPrivateKey::parse(scalar)));
}

CryptoResult<base::Bytes> SigningKey::sign_with_label(std::string_view label, ByteView content) const {
  const base::Bytes message = TRY(sign_content(label, content));
  return lift(key_.key.sign(message));
}

CryptoResult<EncryptionKey> EncryptionKey::create(ByteView public_key) {
  crypto::P256PublicKey key = TRY(lift(crypto::P256PublicKey::create(public_key)));
  return EncryptionKey(std::make_shared<const crypto::P256PublicKey>(std::move(key)));
}

const base::Bytes& EncryptionKey::bytes() const { return key_->bytes(); }

// Hashes the context on each call. For several recipients of one context, create a
// LabeledEncryption once and call encrypt on it.
CryptoResult<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                                ByteView plaintext) {
  return TRY(LabeledEncryption::create(label, context)).encrypt(public_key, plaintext);
}

CryptoResult<LabeledEncryption> LabeledEncryption::create(std::string_view label, ByteView context) {
  return LabeledEncryption(TRY(encrypt_context_hash(label, context)));
}

CryptoResult<HPKECiphertext> LabeledEncryption::encrypt(ByteView public_key, ByteView plaintext) const {
  // The empty third argument must match the one decrypt_with_label gives open_base, or the
  // ciphertext won't open.
  hpke::Sealed sealed = TRY(hpke::seal_base(public_key, info_, {}, plaintext));
  return HPKECiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

CryptoResult<HPKECiphertext> LabeledEncryption::encrypt(const EncryptionKey& public_key, ByteView plaintext) const {
  hpke::Sealed sealed = TRY(hpke::seal_base(public_key.parsed(), info_, {}, plaintext));
  return HPKECiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

// The public key must belong to the scalar, since parsed_key later hands both to P-256 as a pair.
// The parsed form starts empty.
HpkePrivateKey::HpkePrivateKey(SecretBytes scalar, base::Bytes public_key)
    : scalar_(std::move(scalar)), public_key_(std::move(public_key)), parsed_(std::make_unique<Parsed>()) {}

CryptoResult<HpkePrivateKey> HpkePrivateKey::generate() {
  crypto::P256KeyPair pair = TRY(lift(crypto::p256_generate()));
  return HpkePrivateKey(std::move(pair.private_key), std::move(pair.public_key));
}

CryptoResult<HpkePrivateKey> HpkePrivateKey::derive(ByteView ikm) {
  hpke::KeyPair pair = TRY(hpke::derive_key_pair(ikm));
  return HpkePrivateKey(std::move(pair.private_key), std::move(pair.public_key));
}

CryptoResult<HpkePrivateKey> HpkePrivateKey::create(ByteView scalar) {
  base::Bytes public_key = TRY(lift(crypto::p256_public_key(scalar)));
  return HpkePrivateKey(base::to_secret(scalar), std::move(public_key));
}

// Parses on the first call and returns the stored key afterwards. The pointer refers into parsed_,
// so it must not outlive that object. A failed parse stores nothing, and the next call tries
// again.
CryptoResult<const crypto::P256PrivateKey*> HpkePrivateKey::parsed_key() const {
  // Its public key was computed from the scalar when the pair was made.
  if (!parsed_->key) parsed_->key = TRY(lift(crypto::P256PrivateKey::create(scalar_, public_key_)));
  return &*parsed_->key;
}

// The label and context must equal those used to encrypt: they enter the HPKE info, and any
// difference makes opening fail.
CryptoResult<SecretBytes> HpkePrivateKey::decrypt_with_label(std::string_view label, ByteView context,
                                                             ByteView kem_output, ByteView ciphertext) const {
  const crypto::P256PrivateKey* key = TRY(parsed_key());
  const hpke::InfoHash info = TRY(encrypt_context_hash(label, context));
  return hpke::open_base(kem_output, *key, info, {}, ciphertext);
}

CryptoResult<base::Bytes> random_bytes(size_t size) {
  base::Bytes out(size);
  // On failure the error is returned and the buffer dropped, so a caller can't take unfilled bytes
  // for random ones.
  TRY_VOID(lift(crypto::random_bytes(out)));
  return out;
}

CryptoResult<SecretBytes> random_secret(size_t size) { return lift(crypto::random_secret(size)); }

}  // namespace mls
