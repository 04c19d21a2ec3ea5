#include "crypto/p256.h"

// EC_KEY and the ECDSA and ECDH functions on it are deprecated in OpenSSL 3
// in favour of EVP keys; see new_ec_key for why keys here are EC_KEYs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <climits>
#include <utility>

#include "crypto/hash.h"
#include "openssl_handles.h"
#include "p256_field.h"

namespace quorlin::crypto {

namespace ossl {
using EcKey = std::unique_ptr<EC_KEY, Deleter<EC_KEY, EC_KEY_free>>;
}  // namespace ossl

namespace {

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
  (void)low_r.release();  // owned by `low` now
  (void)low_s.release();
  const int size = i2d_ECDSA_SIG(low.get(), nullptr);
  if (size <= 0) return base::fail(CryptoError::SigningFailed);
  base::Bytes out(static_cast<size_t>(size));
  unsigned char* cursor = out.data();
  if (i2d_ECDSA_SIG(low.get(), &cursor) != size) return base::fail(CryptoError::SigningFailed);
  return out;
}

// A 32-byte scalar in [1, order) in secure memory, or InvalidPrivateKey.
Result<ossl::Bignum> parse_scalar(base::ByteView scalar) {
  if (scalar.size() != kP256PrivateKeySize) return base::fail(CryptoError::InvalidPrivateKey);
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return base::fail(CryptoError::OutOfMemory);
  ossl::Bignum bn(BN_secure_new());
  if (!bn || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), bn.get()) == nullptr) {
    return base::fail(CryptoError::OutOfMemory);
  }
  if (BN_is_zero(bn.get()) || BN_cmp(bn.get(), EC_GROUP_get0_order(group)) >= 0) {
    return base::fail(CryptoError::InvalidPrivateKey);
  }
  return bn;
}

// The public point of a scalar, or InvalidPrivateKey; the scalar as a
// BIGNUM and the point in `bn_out` and `point_out`.
Result<base::Bytes> public_point(base::ByteView scalar, ossl::Bignum& bn_out, ossl::EcPoint* point_out) {
  ossl::Bignum bn = TRY(parse_scalar(scalar));
  const EC_GROUP* group = p256_group();
  ossl::BnCtx bn_ctx(BN_CTX_secure_new());
  if (!bn_ctx) return base::fail(CryptoError::OutOfMemory);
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
  if (point_out != nullptr) *point_out = std::move(point);
  return out;
}

// Keys are EC_KEYs on a copy of the shared group, used through the EC
// functions directly. OpenSSL 3's EVP layer runs these same functions
// (its EC provider verifies with ECDSA_verify and derives with
// ECDH_compute_key on an EC_KEY) but first copies every key into the
// provider through a parameter export and import with name lookups, and
// needs a context per key and operation: about a third of a verification
// for a key verified once, as each leaf key of a joined tree is.
Result<ossl::EcKey> new_ec_key() {
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return base::fail(CryptoError::OutOfMemory);
  ossl::EcKey key(EC_KEY_new());
  // Copying the group shares its ready-made arithmetic (Montgomery
  // constants, generator table) that building it by name would set up again.
  if (!key || EC_KEY_set_group(key.get(), group) != 1) return base::fail(CryptoError::OutOfMemory);
  return key;
}

// A point on the curve from its uncompressed encoding, or InvalidPublicKey.
Result<ossl::EcPoint> decode_point(base::ByteView point) {
  if (point.size() != kP256PublicKeySize || point[0] != 0x04) return base::fail(CryptoError::InvalidPublicKey);
  const EC_GROUP* group = p256_group();
  if (group == nullptr) return base::fail(CryptoError::OutOfMemory);
  ossl::EcPoint decoded(EC_POINT_new(group));
  // The thread's context for public values: without one, each decoding
  // allocates a context and its numbers afresh.
  thread_local const ossl::BnCtx public_ctx(BN_CTX_new());
  if (!decoded || !public_ctx) return base::fail(CryptoError::OutOfMemory);
  // Decoding sets the affine coordinates, which refuses a point off the curve.
  if (EC_POINT_oct2point(group, decoded.get(), point.data(), point.size(), public_ctx.get()) != 1) {
    return base::fail(CryptoError::InvalidPublicKey);
  }
  return decoded;
}

// The key a thread verifies with: a public key is only its point, set here
// for each verification, since building a key per public key copies the
// curve's group (a third of the cost of parsing a key). Nothing else uses
// it, and it holds nothing secret.
EC_KEY* thread_verifier() {
  thread_local const ossl::EcKey key = [] {
    auto made = new_ec_key();
    return made.has_value() ? std::move(made).value() : ossl::EcKey();
  }();
  return key.get();
}

// ECDH: the X coordinate of own * peer, where `peer` is on the curve.
Result<base::SecretBytes> ecdh(const EC_KEY* own, const EC_POINT* peer) {
  base::SecretBytes shared(kP256PrivateKeySize);
  if (ECDH_compute_key(shared.data(), shared.size(), peer, own, nullptr) != static_cast<int>(shared.size())) {
    return base::fail(CryptoError::KeyAgreementFailed);
  }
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
    if (made.has_value() || made.error() != CryptoError::InvalidPrivateKey) return made;
  }
  return base::fail(CryptoError::RandomSourceFailed);
}

}  // namespace

Result<base::Bytes> p256_public_key(base::ByteView scalar) {
  ossl::Bignum bn;
  return public_point(scalar, bn, nullptr);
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
  return p256_field::on_curve(point.data() + 1, point.data() + 1 + 32);
}

struct P256PrivateKey::State {
  ossl::EcKey key;
  base::Bytes public_key;
};

Result<P256KeyPair> p256_generate() {
  return from_random_scalar([](base::SecretBytes& scalar) -> Result<P256KeyPair> {
    base::Bytes pub = TRY(p256_public_key(scalar));
    return P256KeyPair{std::move(scalar), std::move(pub)};
  });
}

Result<P256ParsedKeyPair> p256_generate_parsed() {
  // The scalar is drawn by OpenSSL from the private random source in [1, n).
  ossl::EcKey key = TRY(new_ec_key());
  if (EC_KEY_generate_key(key.get()) != 1) return base::fail(CryptoError::RandomSourceFailed);
  base::SecretBytes scalar(kP256PrivateKeySize);
  base::Bytes pub(kP256PublicKeySize);
  if (BN_bn2binpad(EC_KEY_get0_private_key(key.get()), scalar.data(), static_cast<int>(scalar.size())) !=
          kP256PrivateKeySize ||
      EC_POINT_point2oct(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()), POINT_CONVERSION_UNCOMPRESSED,
                         pub.data(), pub.size(), nullptr) != kP256PublicKeySize) {
    return base::fail(CryptoError::OutOfMemory);
  }
  auto state = std::make_unique<P256PrivateKey::State>();
  state->key = std::move(key);
  state->public_key = std::move(pub);
  return P256ParsedKeyPair{std::move(scalar), P256PrivateKey(std::move(state))};
}

P256PrivateKey::P256PrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;
P256PrivateKey::~P256PrivateKey() = default;

Result<P256PrivateKey> P256PrivateKey::create(base::ByteView scalar) {
  ossl::Bignum bn;
  ossl::EcPoint point;
  base::Bytes pub = TRY(public_point(scalar, bn, &point));
  ossl::EcKey key = TRY(new_ec_key());
  // Both copy their argument (the private key into secure memory, flagged
  // for constant-time use).
  if (EC_KEY_set_private_key(key.get(), bn.get()) != 1 || EC_KEY_set_public_key(key.get(), point.get()) != 1) {
    return base::fail(CryptoError::OutOfMemory);
  }
  auto state = std::make_unique<State>();
  state->key = std::move(key);
  state->public_key = std::move(pub);
  return P256PrivateKey(std::move(state));
}

Result<P256PrivateKey> P256PrivateKey::create(base::ByteView scalar, base::ByteView public_key) {
  const ossl::Bignum bn = TRY(parse_scalar(scalar));
  // Signing and ECDH use the scalar alone: the point is only checked, not
  // decoded into the key.
  if (!p256_is_public_key(public_key)) return base::fail(CryptoError::InvalidPublicKey);
  ossl::EcKey key = TRY(new_ec_key());
  if (EC_KEY_set_private_key(key.get(), bn.get()) != 1) return base::fail(CryptoError::OutOfMemory);
  auto state = std::make_unique<State>();
  state->key = std::move(key);
  state->public_key = base::Bytes(public_key.begin(), public_key.end());
  return P256PrivateKey(std::move(state));
}

const base::Bytes& P256PrivateKey::public_key() const { return state_->public_key; }

Result<base::Bytes> P256PrivateKey::sign(base::ByteView message) const {
  Digest digest = TRY(sha256(message));
  base::Bytes signature(static_cast<size_t>(ECDSA_size(state_->key.get())));
  unsigned int size = 0;
  const bool signed_ok =
      ECDSA_sign(0, digest.data(), static_cast<int>(digest.size()), signature.data(), &size, state_->key.get()) == 1;
  if (!signed_ok || size > signature.size()) return base::fail(CryptoError::SigningFailed);
  signature.resize(size);
  return with_low_s(std::move(signature));
}

struct P256PublicKey::State {
  ossl::EcPoint point;
  base::Bytes bytes;
};

Result<base::SecretBytes> P256PrivateKey::agree(base::ByteView peer_public_key) const {
  const P256PublicKey peer = TRY(P256PublicKey::create(peer_public_key));
  return agree(peer);
}

Result<base::SecretBytes> P256PrivateKey::agree(const P256PublicKey& peer) const {
  // P256PublicKey::create accepted only a point on the curve, and with
  // cofactor 1 the full check (order * point) adds nothing but a scalar
  // multiplication.
  return ecdh(state_->key.get(), peer.state_->point.get());
}

P256PublicKey::P256PublicKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
P256PublicKey::P256PublicKey(P256PublicKey&&) noexcept = default;
P256PublicKey& P256PublicKey::operator=(P256PublicKey&&) noexcept = default;
P256PublicKey::~P256PublicKey() = default;

Result<P256PublicKey> P256PublicKey::create(base::ByteView point) {
  ossl::EcPoint decoded = TRY(decode_point(point));
  auto state = std::make_unique<State>();
  state->point = std::move(decoded);
  state->bytes = base::Bytes(point.begin(), point.end());
  return P256PublicKey(std::move(state));
}

const base::Bytes& P256PublicKey::bytes() const { return state_->bytes; }

void P256PublicKey::prefetch() const {
  // The point's own structure, two lines; its coordinates are OpenSSL's.
  const auto* point = reinterpret_cast<const char*>(state_->point.get());
  __builtin_prefetch(point);
  __builtin_prefetch(point + 64);
}

bool P256PublicKey::verify(base::ByteView message, base::ByteView der_signature) const {
  const auto digest = sha256(message);
  return digest.has_value() && verify_digest(*digest, der_signature);
}

bool P256PublicKey::verify_digest(const Digest& digest, base::ByteView der_signature) const {
  if (der_signature.size() > INT_MAX) return false;
  EC_KEY* verifier = thread_verifier();
  if (verifier == nullptr || EC_KEY_set_public_key(verifier, state_->point.get()) != 1) return false;
  // ECDSA_verify refuses a signature that is not DER, has bytes after it
  // or is not encoded canonically (it encodes what it parsed and compares).
  return ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), der_signature.data(),
                      static_cast<int>(der_signature.size()), verifier) == 1;
}

}  // namespace quorlin::crypto
