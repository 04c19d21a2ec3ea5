// Known answers for the primitives (NIST GCM test cases 3 and 4, RFC 4231
// case 2, RFC 5869 case 1, RFC 6070-style PBKDF2 for SHA-256) and the
// behaviour the callers rely on (open keeps the ciphertext on a mismatch,
// ECDSA and ECDH round trips, parsed and byte key forms alike, scalar
// validation).
#include <gtest/gtest.h>
#include <algorithm>

#include <string>

#include "base/bytes.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/p256.h"
#include "crypto/random.h"

namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;

namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

struct GcmCase {
  const char* key;
  const char* iv;
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

const GcmCase kGcmCases[] = {
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
     "a637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973"
     "d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657b"
     "a637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973"
     "d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST(Aes128Gcm, NistKnownAnswersSealAndOpenInPlace) {
  for (const auto& c : kGcmCases) {
    auto cipher = crypto::Aes128Gcm::create(from_hex(c.key));
    ASSERT_TRUE(cipher.has_value());
    Bytes iv = from_hex(c.iv), aad = from_hex(c.aad), buffer = from_hex(c.plaintext);
    std::array<uint8_t, 16> tag{};
    ASSERT_TRUE(cipher->seal(iv, aad, buffer, tag).has_value());
    EXPECT_EQ(to_hex(buffer), c.ciphertext);
    EXPECT_EQ(to_hex(tag), c.tag);
    // Truncated tags verify too (the frame format sends 8 bytes).
    auto opened = cipher->open(iv, aad, buffer, base::ByteView(tag).first(8));
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(*opened);
    EXPECT_EQ(to_hex(buffer), c.plaintext);
  }
}

TEST(Aes128Gcm, MismatchLeavesCiphertextAndOneShotFormsRoundTrip) {
  const auto& c = kGcmCases[1];
  auto cipher = crypto::Aes128Gcm::create(from_hex(c.key));
  ASSERT_TRUE(cipher.has_value());
  Bytes buffer = from_hex(c.ciphertext);
  Bytes tag = from_hex(c.tag);
  tag[7] ^= 1;
  auto opened = cipher->open(from_hex(c.iv), from_hex(c.aad), buffer, base::ByteView(tag).first(8));
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(*opened);
  EXPECT_EQ(to_hex(buffer), c.ciphertext);

  auto sealed = crypto::aes128gcm_seal(from_hex(c.key), from_hex(c.iv), from_hex(c.aad), from_hex(c.plaintext));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(to_hex(*sealed), std::string(c.ciphertext) + c.tag);
  auto plain = crypto::aes128gcm_open(from_hex(c.key), from_hex(c.iv), from_hex(c.aad), *sealed);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(to_hex(*plain), c.plaintext);
  (*sealed)[0] ^= 1;
  auto refused = crypto::aes128gcm_open(from_hex(c.key), from_hex(c.iv), from_hex(c.aad), *sealed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), crypto::CryptoError::AuthenticationFailed);
  EXPECT_EQ(crypto::Aes128Gcm::create(Bytes(15)).error(), crypto::CryptoError::InvalidKeyLength);
}

TEST(Hmac, KnownAnswersAndReuse) {
  auto mac = crypto::HmacSha256::create(base::view("Jefe"));
  ASSERT_TRUE(mac.has_value());
  const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  for (int i = 0; i < 2; ++i) {  // a reused context gives the same MAC again
    auto d = mac->mac({base::view("what do ya "), base::view("want for nothing?")});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_hex(*d), expected);
  }
  // RFC 4231 case 6: a key longer than a block is hashed first; a key of
  // exactly one block and an empty key are padded (known answers computed
  // with another HMAC implementation).
  struct Case {
    Bytes key;
    std::string message, mac;
  };
  const Case cases[] = {
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(64, 0x0b), "block-sized key", "a365829a0f856f5e5885fa7b05558a863cc24952e2d8aeb809c23d9a381f81f7"},
      {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    auto keyed = crypto::HmacSha256::create(c.key);
    ASSERT_TRUE(keyed.has_value());
    auto d = keyed->mac({base::view(c.message)});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(to_hex(*d), c.mac) << c.message;
  }
}

TEST(Hkdf, Rfc5869Case1) {
  Bytes ikm(22, 0x0b);
  auto prk = crypto::hkdf_extract(from_hex("000102030405060708090a0b0c"), ikm);
  ASSERT_TRUE(prk.has_value());
  EXPECT_EQ(to_hex(*prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  auto okm = crypto::hkdf_expand(*prk, from_hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(to_hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_FALSE(crypto::hkdf_expand(*prk, {}, 255 * 32 + 1).has_value());
}

TEST(Pbkdf2, Sha256KnownAnswer) {
  Bytes out(32);
  ASSERT_TRUE(crypto::pbkdf2_sha256(base::view("password"), base::view("salt"), 1, out).has_value());
  EXPECT_EQ(to_hex(out), "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
}

TEST(P256, GenerateSignVerifyAgree) {
  auto a = crypto::p256_generate();
  auto b = crypto::p256_generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->private_key.size(), 32u);
  ASSERT_EQ(a->public_key.size(), 65u);
  EXPECT_EQ(a->public_key[0], 0x04);

  auto signer = crypto::P256PrivateKey::create(a->private_key);
  ASSERT_TRUE(signer.has_value());
  EXPECT_EQ(signer->public_key(), a->public_key);
  auto signature = signer->sign(base::view("message"));
  ASSERT_TRUE(signature.has_value());
  auto verifier = crypto::P256PublicKey::create(a->public_key);
  ASSERT_TRUE(verifier.has_value());
  EXPECT_TRUE(verifier->verify(base::view("message"), *signature));
  EXPECT_FALSE(verifier->verify(base::view("messagf"), *signature));

  auto other = crypto::P256PrivateKey::create(b->private_key);
  ASSERT_TRUE(other.has_value());
  auto ab = signer->agree(b->public_key);
  auto ba = other->agree(a->public_key);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_TRUE(*ab == *ba);
}

// Test-only DER handling of ECDSA-Sig-Value on 32-byte big-endian integers.
const Bytes kOrder = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// The INTEGER at `at` as 32 bytes.
Bytes der_integer_at(const Bytes& der, size_t at) {
  // INTEGER: 0x02, length, big-endian value (a leading zero when the top bit is set).
  Bytes value(der.begin() + at + 2, der.begin() + at + 2 + der[at + 1]);
  while (value.size() > 32) value.erase(value.begin());
  value.insert(value.begin(), 32 - value.size(), 0);
  return value;
}

Bytes der_integer(Bytes value) {
  while (value.size() > 1 && value[0] == 0 && value[1] < 0x80) value.erase(value.begin());
  if (value[0] >= 0x80) value.insert(value.begin(), 0);
  value.insert(value.begin(), {0x02, static_cast<uint8_t>(value.size())});
  return value;
}

Bytes der_signature(const Bytes& r, const Bytes& s) {
  Bytes body = der_integer(r);
  const Bytes tail = der_integer(s);
  body.insert(body.end(), tail.begin(), tail.end());
  body.insert(body.begin(), {0x30, static_cast<uint8_t>(body.size())});
  return body;
}

Bytes signature_r(const Bytes& der) { return der_integer_at(der, 2); }
Bytes signature_s(const Bytes& der) { return der_integer_at(der, 2 + 2 + der[3]); }

// The DER encoding of (r, s) with s replaced by n - s: the other valid
// form of an ECDSA signature.
Bytes other_form(const Bytes& der) {
  const Bytes s = signature_s(der);
  Bytes negated(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int digit = kOrder[i] - s[i] - borrow;
    borrow = digit < 0 ? 1 : 0;
    negated[i] = static_cast<uint8_t>(digit + 256 * borrow);
  }
  return der_signature(signature_r(der), negated);
}

// Our signatures always leave in the low-s form; the high form of the same
// signature still verifies, as other implementations send it.
TEST(P256, SignaturesAreLowSAndBothFormsVerify) {
  auto pair = crypto::p256_generate();
  ASSERT_TRUE(pair.has_value());
  auto signer = crypto::P256PrivateKey::create(pair->private_key);
  auto verifier = crypto::P256PublicKey::create(pair->public_key);
  ASSERT_TRUE(signer.has_value() && verifier.has_value());
  // Half of raw ECDSA signatures are high-s: 64 messages all but surely meet some.
  for (int i = 0; i < 64; ++i) {
    const Bytes message = {static_cast<uint8_t>(i), 'm'};
    auto signature = signer->sign(message);
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(crypto::p256_is_low_s_signature(*signature)) << i;
    EXPECT_TRUE(verifier->verify(message, *signature)) << i;
    const Bytes high = other_form(*signature);
    EXPECT_FALSE(crypto::p256_is_low_s_signature(high)) << i;
    EXPECT_TRUE(verifier->verify(message, high)) << i;
    EXPECT_EQ(other_form(high), *signature) << i;
  }
  EXPECT_FALSE(crypto::p256_is_low_s_signature(Bytes{0x30, 0x00}));
}

// Verification takes exactly the valid signature in its two forms: any
// change of r or s, a value out of [1, n), another key or message, and any
// encoding besides the one DER form are refused.
TEST(P256, VerifyRefusesEveryOtherSignature) {
  auto pair = crypto::p256_generate();
  auto stranger = crypto::p256_generate();
  ASSERT_TRUE(pair.has_value() && stranger.has_value());
  auto signer = crypto::P256PrivateKey::create(pair->private_key);
  auto verifier = crypto::P256PublicKey::create(pair->public_key);
  auto other_verifier = crypto::P256PublicKey::create(stranger->public_key);
  ASSERT_TRUE(signer.has_value() && verifier.has_value() && other_verifier.has_value());
  const Bytes message = base::to_bytes(base::view("leaf node"));
  auto signed_message = signer->sign(message);
  ASSERT_TRUE(signed_message.has_value());
  const Bytes& good = *signed_message;
  const Bytes r = signature_r(good), s = signature_s(good);
  ASSERT_EQ(der_signature(r, s), good);
  EXPECT_TRUE(verifier->verify(message, good));
  EXPECT_FALSE(other_verifier->verify(message, good));
  EXPECT_FALSE(verifier->verify(base::view("leaf nodf"), good));

  auto plus_one = [](Bytes value) {
    for (size_t i = value.size(); i-- > 0;) {
      if (++value[i] != 0) break;
    }
    return value;
  };
  auto r_plus_n = [&] {  // r + n as a 33-byte integer: r mod n is still r
    Bytes sum(33);
    int carry = 0;
    for (int i = 31; i >= 0; --i) {
      const int digit = r[i] + kOrder[i] + carry;
      sum[i + 1] = static_cast<uint8_t>(digit);
      carry = digit >> 8;
    }
    sum[0] = static_cast<uint8_t>(carry);
    return sum;
  };
  Bytes padded = good;  // r with a needless leading zero
  padded.insert(padded.begin() + 4, 0x00);
  padded[3] += 1;
  padded[1] += 1;
  Bytes long_length = good;  // the sequence length in long form
  long_length.insert(long_length.begin() + 1, 0x81);
  Bytes trailing = good;
  trailing.push_back(0x00);
  const Bytes zero(32, 0);
  const Bytes refused[] = {
      der_signature(plus_one(r), s),
      der_signature(r, plus_one(s)),
      der_signature(zero, s),
      der_signature(r, zero),
      der_signature(kOrder, s),
      der_signature(r, kOrder),
      der_signature(r_plus_n(), s),
      der_signature(s, r),
      padded,
      long_length,
      trailing,
      Bytes(good.begin(), good.end() - 1),
      Bytes{},
  };
  for (const Bytes& bad : refused) EXPECT_FALSE(verifier->verify(message, bad)) << to_hex(bad);
}

// The parsed forms give what the byte forms give: the generated pair's
// public key is its scalar's, and ECDH with a parsed peer matches ECDH with
// the peer's bytes, both ways.
TEST(P256, ParsedKeyPairAndParsedPeerAgreeAsBytes) {
  auto a = crypto::p256_generate_parsed();
  auto b = crypto::p256_generate_parsed();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(a->private_key == b->private_key);
  auto a_public = crypto::p256_public_key(a->private_key);
  ASSERT_TRUE(a_public.has_value());
  EXPECT_EQ(a->key.public_key(), *a_public);

  auto a_peer = crypto::P256PublicKey::create(a->key.public_key());
  auto b_peer = crypto::P256PublicKey::create(b->key.public_key());
  ASSERT_TRUE(a_peer.has_value() && b_peer.has_value());
  auto ab = a->key.agree(*b_peer);
  auto ab_bytes = a->key.agree(b->key.public_key());
  auto ba = b->key.agree(*a_peer);
  ASSERT_TRUE(ab.has_value() && ab_bytes.has_value() && ba.has_value());
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_TRUE(*ab == *ab_bytes);
  EXPECT_TRUE(*ab == *ba);

  // A stored pair parsed with its public key decoded, not recomputed, is
  // the same key: same ECDH, and its signatures verify under that key.
  auto stored = crypto::P256PrivateKey::create(a->private_key, a->key.public_key());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->public_key(), a->key.public_key());
  auto stored_ab = stored->agree(*b_peer);
  ASSERT_TRUE(stored_ab.has_value());
  EXPECT_TRUE(*stored_ab == *ab);
  auto signature = stored->sign(base::view("stored"));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(a_peer->verify(base::view("stored"), *signature));
}

TEST(P256, RejectsInvalidScalarsAndPoints) {
  Bytes order = kOrder;
  const Bytes bad_scalars[] = {Bytes(32, 0), order, Bytes(31, 1), Bytes(33, 1), Bytes{}};
  for (const auto& s : bad_scalars) {
    EXPECT_EQ(crypto::P256PrivateKey::create(s).error(), crypto::CryptoError::InvalidPrivateKey) << to_hex(s);
  }
  Bytes below_order = order;
  below_order.back() -= 1;
  EXPECT_TRUE(crypto::P256PrivateKey::create(below_order).has_value());

  auto pair = crypto::p256_generate();
  ASSERT_TRUE(pair.has_value());
  Bytes off_curve = pair->public_key;
  off_curve[64] ^= 1;
  EXPECT_FALSE(crypto::P256PublicKey::create(off_curve).has_value());
  EXPECT_FALSE(crypto::P256PublicKey::create(Bytes(65, 0)).has_value());
  // Nor does agreement or a stored pair take a point off the curve, and the
  // stored pair's scalar is checked as a lone scalar is.
  auto own = crypto::P256PrivateKey::create(pair->private_key);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->agree(off_curve).error(), crypto::CryptoError::InvalidPublicKey);
  EXPECT_EQ(crypto::P256PrivateKey::create(pair->private_key, off_curve).error(),
            crypto::CryptoError::InvalidPublicKey);
  for (const auto& s : bad_scalars) {
    EXPECT_EQ(crypto::P256PrivateKey::create(s, pair->public_key).error(), crypto::CryptoError::InvalidPrivateKey)
        << to_hex(s);
  }

  // The check without a key agrees with parsing.
  Bytes compressed(pair->public_key.begin(), pair->public_key.begin() + 33);
  compressed[0] = 0x02 | (pair->public_key.back() & 1);
  EXPECT_TRUE(crypto::p256_is_public_key(pair->public_key));
  for (const Bytes& bad : {off_curve, Bytes(65, 0), Bytes(65, 4), compressed, Bytes{}}) {
    EXPECT_FALSE(crypto::p256_is_public_key(bad)) << to_hex(bad);
  }
}

// The check without a key does its own field arithmetic: it must take
// exactly the points OpenSSL's parsing takes. Each case is compared with
// P256PublicKey::create: real keys, their negations (also on the curve),
// each with one bit of a coordinate flipped, coordinates at or above p
// (x + p or y + p names a point of the curve, but is no valid encoding),
// and the extremes 0 and p - 1.
TEST(P256, PointCheckAgreesWithOpenSsl) {
  const Bytes p = from_hex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  // a + b or a - b on 32-byte big-endian numbers, modulo 2^256.
  auto add = [](const Bytes& a, const Bytes& b, bool subtract) {
    Bytes out(32);
    int carry = 0;
    for (int i = 31; i >= 0; --i) {
      int digit = subtract ? a[i] - b[i] - carry : a[i] + b[i] + carry;
      carry = subtract ? (digit < 0 ? 1 : 0) : digit >> 8;
      out[i] = static_cast<uint8_t>(digit & 0xff);
    }
    return out;
  };
  auto point = [](const Bytes& x, const Bytes& y) {
    Bytes out(1 + x.size() + y.size());
    out[0] = 0x04;
    std::copy(x.begin(), x.end(), out.begin() + 1);
    std::copy(y.begin(), y.end(), out.begin() + 1 + static_cast<std::ptrdiff_t>(x.size()));
    return out;
  };
  std::vector<Bytes> cases;
  const Bytes zero(32, 0);
  const Bytes p_minus_1 = add(p, from_hex("0000000000000000000000000000000000000000000000000000000000000001"), true);
  // (0, y0) is on the curve; (p, y0) names it too, but no valid encoding does.
  const Bytes y0 = from_hex("66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4");
  for (const Bytes& x : {zero, p_minus_1, p}) {
    for (const Bytes& y : {zero, p_minus_1, p, y0, add(p, y0, true)}) cases.push_back(point(x, y));
  }
  for (int i = 0; i < 200; ++i) {
    auto pair = crypto::p256_generate();
    ASSERT_TRUE(pair.has_value());
    const Bytes x(pair->public_key.begin() + 1, pair->public_key.begin() + 33);
    const Bytes y(pair->public_key.begin() + 33, pair->public_key.end());
    const Bytes negated_y = add(p, y, true);
    for (const Bytes& good : {point(x, y), point(x, negated_y)}) {
      cases.push_back(good);
      Bytes flipped = good;
      flipped[1 + (i * 37) % 64] ^= static_cast<uint8_t>(1 << (i % 8));
      cases.push_back(flipped);
    }
    // y + p still fits 32 bytes when y < 2^256 - p.
    const Bytes y_plus_p = add(y, p, false);
    if (y_plus_p > y) cases.push_back(point(x, y_plus_p));
    cases.push_back(point(add(x, p, false), y));
  }
  size_t on_curve = 0;
  for (const Bytes& candidate : cases) {
    const bool parsed = crypto::P256PublicKey::create(candidate).has_value();
    EXPECT_EQ(crypto::p256_is_public_key(candidate), parsed) << to_hex(candidate);
    on_curve += parsed ? 1 : 0;
  }
  EXPECT_GE(on_curve, 402u);  // (0, y0), (0, -y0) and both forms of every generated key
}

}  // namespace
