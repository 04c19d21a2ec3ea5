#include "crypto/p256.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <utility>

#include "algorithms.h"
#include "openssl_handles.h"

namespace crypto {

namespace {

constexpr char kGroupName[] = "prime256v1";

const EC_GROUP* p256_group() {
  // Built once per process and only read afterwards.
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

using EcdsaSig = std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// n / 2, rounded down, for the group order n: the largest low s.
const BIGNUM* half_order() {
  static const BIGNUM* const half = [] {
    BIGNUM* value = nullptr;
    const EC_GROUP* group = p256_group();
    if (group != nullptr) {
      value = BN_new();
      if (value != nullptr && BN_rshift1(value, EC_GROUP_get0_order(group)) != 1) {
        BN_free(value);
        value = nullptr;
      }
    }
    return value;
  }();
  return half;
}

// A DER ECDSA-Sig-Value exactly as encoded (no trailing bytes, canonical
// DER), or null.
EcdsaSig parse_signature(base::ByteView der) {
  const unsigned char* cursor = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  if (!sig || cursor != der.data() + der.size()) return nullptr;
  return sig;
}

// The signature with s replaced by n - s when s > n/2. Both verify alike;
// sending only the low form leaves no second valid encoding of our own
// signatures (what others hash into references and transcripts is what we
// sent).
Result<base::Bytes> with_low_s(base::Bytes der) {
  const BIGNUM* half = half_order();
  if (half == nullptr) return base::fail(CryptoError::OutOfMemory);
  EcdsaSig sig = parse_signature(der);
  if (!sig) return base::fail(CryptoError::SigningFailed);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  if (BN_cmp(s, half) <= 0) return der;
  ossl::Bignum low_r(BN_dup(r));
  ossl::Bignum low_s(BN_new());
  if (!low_r || !low_s || BN_sub(low_s.get(), EC_GROUP_get0_order(p256_group()), s) != 1) {
    return base::fail(CryptoError::OutOfMemory);
  }
  EcdsaSig low(ECDSA_SIG_new());
  if (!low || ECDSA_SIG_set0(low.get(), low_r.get(), low_s.get()) != 1) return base::fail(CryptoError::OutOfMemory);
  low_r.release();  // owned by `low` now
  low_s.release();
  const int size = i2d_ECDSA_SIG(low.get(), nullptr);
  if (size <= 0) return base::fail(CryptoError::SigningFailed);
  base::Bytes out(static_cast<size_t>(size));
  unsigned char* cursor = out.data();
  if (i2d_ECDSA_SIG(low.get(), &cursor) != size) return base::fail(CryptoError::SigningFailed);
  return out;
}

// Public point of a scalar, or InvalidPrivateKey.
Result<base::Bytes> public_point(base::ByteView scalar, ossl::Bignum& bn_out) {
  if (scalar.size() != kP256PrivateKeySize) return base::fail(CryptoError::InvalidPrivateKey);
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return base::fail(CryptoError::OutOfMemory);
  ossl::Bignum bn(BN_secure_new());
  ossl::BnCtx bn_ctx(BN_CTX_secure_new());
  if (!bn || !bn_ctx) return base::fail(CryptoError::OutOfMemory);
  if (BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), bn.get()) == nullptr) {
    return base::fail(CryptoError::OutOfMemory);
  }
  if (BN_is_zero(bn.get()) || BN_cmp(bn.get(), EC_GROUP_get0_order(group)) >= 0) {
    return base::fail(CryptoError::InvalidPrivateKey);
  }
  ossl::EcPoint point(EC_POINT_new(group));
  if (!point) return base::fail(CryptoError::OutOfMemory);
  if (EC_POINT_mul(group, point.get(), bn.get(), nullptr, nullptr, bn_ctx.get()) != 1) {
    return base::fail(CryptoError::InvalidPrivateKey);
  }
  base::Bytes out(kP256PublicKeySize);
  if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), bn_ctx.get()) !=
      kP256PublicKeySize) {
    return base::fail(CryptoError::InvalidPrivateKey);
  }
  bn_out = std::move(bn);
  return out;
}

// The curve's parameters as a key without a point, built once per process and
// only read afterwards. Copying it shares the ready-made group arithmetic
// (Montgomery constants, generator table) that building a key from the
// curve's name would set up again for every key.
const EVP_PKEY* p256_template() {
  static const EVP_PKEY* const key = [] {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
      return static_cast<EVP_PKEY*>(nullptr);
    }
    return raw;
  }();
  return key;
}

// A public key from an uncompressed point: a copy of the template with the
// point set. Setting the point refuses one off the curve.
Result<ossl::Pkey> public_pkey(base::ByteView point) {
  const EVP_PKEY* tmpl = p256_template();
  if (tmpl == nullptr) return base::fail(CryptoError::OutOfMemory);
  ossl::Pkey pkey(EVP_PKEY_dup(const_cast<EVP_PKEY*>(tmpl)));
  if (!pkey) return base::fail(CryptoError::OutOfMemory);
  if (EVP_PKEY_set1_encoded_public_key(pkey.get(), point.data(), point.size()) != 1) {
    return base::fail(CryptoError::InvalidPublicKey);
  }
  return pkey;
}

Result<ossl::Pkey> pkey_from_params(OSSL_PARAM_BLD* bld, int selection, CryptoError invalid) {
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx) return base::fail(CryptoError::OutOfMemory);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
    return base::fail(invalid);
  }
  return ossl::Pkey(raw);
}

// ECDH: the X coordinate of own * peer. `validate_peer` runs OpenSSL's full
// public-key check of `peer` first.
Result<base::SecretBytes> ecdh(EVP_PKEY* own, EVP_PKEY* peer, bool validate_peer) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx) return base::fail(CryptoError::OutOfMemory);
  size_t size = 0;
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, validate_peer ? 1 : 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1) {
    return base::fail(CryptoError::KeyAgreementFailed);
  }
  base::SecretBytes shared(size);
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1) return base::fail(CryptoError::KeyAgreementFailed);
  shared.resize(size);
  return shared;
}

// Rejection sampling of a scalar in [1, order): `make(scalar)` fails with
// InvalidPrivateKey for a scalar out of range, and another is drawn. The
// chance of a retry is below 2^-32, so the loop ends at once in practice.
template <class Make>
auto from_random_scalar(Make make) -> decltype(make(std::declval<base::SecretBytes&>())) {
  for (int tries = 0; tries < 64; ++tries) {
    base::SecretBytes scalar(kP256PrivateKeySize);
    if (RAND_priv_bytes(scalar.data(), static_cast<int>(scalar.size())) != 1)
      return base::fail(CryptoError::RandomSourceFailed);
    auto made = make(scalar);
    if (made.ok() || made.error() != CryptoError::InvalidPrivateKey) return made;
  }
  return base::fail(CryptoError::RandomSourceFailed);
}

}  // namespace

Result<base::Bytes> p256_public_key(base::ByteView scalar) {
  ossl::Bignum bn;
  return public_point(scalar, bn);
}

bool p256_is_low_s_signature(base::ByteView der_signature) {
  const BIGNUM* half = half_order();
  EcdsaSig sig = parse_signature(der_signature);
  if (half == nullptr || !sig) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return BN_cmp(s, half) <= 0;
}

bool p256_is_public_key(base::ByteView point) {
  if (point.size() != kP256PublicKeySize || point[0] != 0x04) return false;
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return false;
  ossl::EcPoint decoded(EC_POINT_new(group));
  // Decoding an uncompressed point sets its affine coordinates, which
  // refuses a point off the curve.
  return decoded && EC_POINT_oct2point(group, decoded.get(), point.data(), point.size(), nullptr) == 1;
}

struct P256PrivateKey::State {
  ossl::Pkey pkey;
  base::Bytes public_key;
};

Result<P256KeyPair> p256_generate() {
  return from_random_scalar([](base::SecretBytes& scalar) -> Result<P256KeyPair> {
    base::Bytes pub = TRY(p256_public_key(scalar));
    return P256KeyPair{std::move(scalar), std::move(pub)};
  });
}

Result<P256ParsedKeyPair> p256_generate_parsed() {
  // Generated from the template, so the new key shares its group set-up; the
  // scalar is drawn by OpenSSL from the private random source in [1, n).
  const EVP_PKEY* tmpl = p256_template();
  if (tmpl == nullptr) return base::fail(CryptoError::OutOfMemory);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(tmpl), nullptr));
  if (!ctx) return base::fail(CryptoError::OutOfMemory);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return base::fail(CryptoError::RandomSourceFailed);
  }
  ossl::Pkey pkey(raw);
  BIGNUM* raw_scalar = nullptr;
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_scalar) != 1) {
    return base::fail(CryptoError::OutOfMemory);
  }
  ossl::Bignum scalar_bn(raw_scalar);
  base::SecretBytes scalar(kP256PrivateKeySize);
  base::Bytes pub(kP256PublicKeySize);
  size_t pub_size = 0;
  if (BN_bn2binpad(scalar_bn.get(), scalar.data(), static_cast<int>(scalar.size())) != kP256PrivateKeySize ||
      EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), pub.size(),
                                      &pub_size) != 1 ||
      pub_size != kP256PublicKeySize || pub[0] != 0x04) {
    return base::fail(CryptoError::OutOfMemory);
  }
  auto state = std::make_unique<P256PrivateKey::State>();
  state->pkey = std::move(pkey);
  state->public_key = std::move(pub);
  return P256ParsedKeyPair{std::move(scalar), P256PrivateKey(std::move(state))};
}

P256PrivateKey::P256PrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;
P256PrivateKey::~P256PrivateKey() = default;

Result<P256PrivateKey> P256PrivateKey::create(base::ByteView scalar) {
  ossl::Bignum bn;
  base::Bytes pub = TRY(public_point(scalar, bn));
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return base::fail(CryptoError::OutOfMemory);
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1) {
    return base::fail(CryptoError::OutOfMemory);
  }
  ossl::Pkey pkey = TRY(pkey_from_params(bld.get(), EVP_PKEY_KEYPAIR, CryptoError::InvalidPrivateKey));
  auto state = std::make_unique<State>();
  state->pkey = std::move(pkey);
  state->public_key = std::move(pub);
  return P256PrivateKey(std::move(state));
}

const base::Bytes& P256PrivateKey::public_key() const { return state_->public_key; }

Result<base::Bytes> P256PrivateKey::sign(base::ByteView message) const {
  ossl::MdCtx md(EVP_MD_CTX_new());
  if (!md) return base::fail(CryptoError::OutOfMemory);
  size_t size = 0;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, state_->pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, message.data(), message.size()) != 1) {
    return base::fail(CryptoError::SigningFailed);
  }
  base::Bytes signature(size);
  if (EVP_DigestSign(md.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    return base::fail(CryptoError::SigningFailed);
  }
  signature.resize(size);
  return with_low_s(std::move(signature));
}

Result<base::SecretBytes> P256PrivateKey::agree(base::ByteView peer_public_key) const {
  if (peer_public_key.size() != kP256PublicKeySize || peer_public_key[0] != 0x04) {
    return base::fail(CryptoError::InvalidPublicKey);
  }
  ossl::Pkey peer_key = TRY(public_pkey(peer_public_key));
  return ecdh(state_->pkey.get(), peer_key.get(), true);
}

struct P256PublicKey::State {
  ossl::Pkey pkey;
  base::Bytes bytes;
  // Set up for verification on first use and reused after: the set-up
  // (algorithm lookup, context) costs about a tenth of a verification, and
  // most keys are checked once or never (encryption keys). Like every key
  // object here, a key is used by one thread at a time.
  ossl::PkeyCtx verifier;
};

Result<base::SecretBytes> P256PrivateKey::agree(const P256PublicKey& peer) const {
  // P256PublicKey::create accepted only a point on the curve, and with
  // cofactor 1 the full check (order * point) adds nothing but a scalar
  // multiplication.
  return ecdh(state_->pkey.get(), peer.state_->pkey.get(), false);
}

P256PublicKey::P256PublicKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
P256PublicKey::P256PublicKey(P256PublicKey&&) noexcept = default;
P256PublicKey& P256PublicKey::operator=(P256PublicKey&&) noexcept = default;
P256PublicKey::~P256PublicKey() = default;

Result<P256PublicKey> P256PublicKey::create(base::ByteView point) {
  if (point.size() != kP256PublicKeySize || point[0] != 0x04) return base::fail(CryptoError::InvalidPublicKey);
  ossl::Pkey pkey = TRY(public_pkey(point));
  auto state = std::make_unique<State>();
  state->pkey = std::move(pkey);
  state->bytes = base::Bytes(point.begin(), point.end());
  return P256PublicKey(std::move(state));
}

const base::Bytes& P256PublicKey::bytes() const { return state_->bytes; }

bool P256PublicKey::verify(base::ByteView message, base::ByteView der_signature) const {
  // The signature is over SHA-256(message): hashing here and verifying the
  // digest is what the one-shot digest-and-verify does inside, without
  // looking the digest up again on every call.
  EVP_MD* md = ossl::sha256_algorithm();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (md == nullptr || EVP_Digest(message.data(), message.size(), digest, &digest_size, md, nullptr) != 1) {
    return false;
  }
  if (!state_->verifier) {
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, state_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
    state_->verifier = std::move(ctx);
  }
  return EVP_PKEY_verify(state_->verifier.get(), der_signature.data(), der_signature.size(), digest, digest_size) == 1;
}

}  // namespace crypto
