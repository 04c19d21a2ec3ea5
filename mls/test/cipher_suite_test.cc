// The ciphersuite 2 provider beyond what crypto-basics.json covers: key
// parsing refusals, label domain separation of signatures and HPKE
// encryption, output bounds, and the two hash references.
#include "mls/cipher_suite.h"

#include <gtest/gtest.h>

#include <string>

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
using mls::MlsCryptoError;

Bytes hex(const std::string& text) { return base::from_hex(text); }

// The order n of P-256.
const Bytes kOrder = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// A P-256 private scalar lies between 1 and n - 1 and takes exactly 32 bytes. Signing and HPKE
// keys must both keep to this, so each bad scalar is tried on both.
TEST(CipherSuite, RefusesInvalidPrivateScalars) {
  // The last byte goes from 0x51 to 0x50 without a borrow, giving the largest valid scalar.
  Bytes order_minus_one = kOrder;
  order_minus_one.back() -= 1;
  const std::pair<const char*, Bytes> scalars[] = {
      {"zero", Bytes(32, 0)},     {"the group order", kOrder}, {"above the order", Bytes(32, 0xff)},
      {"31 bytes", Bytes(31, 1)}, {"33 bytes", Bytes(33, 1)},
  };
  for (const auto& [what, scalar] : scalars) {
    auto signing = mls::SigningKey::create(scalar);
    // Stops the test here if a key was created, since error() may only be read on a failed result.
    ASSERT_FALSE(signing.has_value()) << what;
    EXPECT_EQ(signing.error(), MlsCryptoError::InvalidPrivateKey) << what;
    auto hpke = mls::HpkePrivateKey::create(scalar);
    ASSERT_FALSE(hpke.has_value()) << what;
    EXPECT_EQ(hpke.error(), MlsCryptoError::InvalidPrivateKey) << what;
  }
  // The accepted side of the boundary: without it, a check that refused every scalar would pass
  // the loop above.
  EXPECT_TRUE(mls::SigningKey::create(order_minus_one).has_value());
  EXPECT_TRUE(mls::HpkePrivateKey::create(order_minus_one).has_value());
}

// Each bad key is made from a valid one, so it has a single reason to be refused.
TEST(CipherSuite, RefusesInvalidSignaturePublicKeys) {
  const Bytes good = mls::SigningKey::generate()->public_key();
  Bytes off_curve = good;
  // Changes the lowest bit of Y and keeps X, which takes the point off the curve while length and
  // format stay right.
  off_curve.back() ^= 1;
  Bytes compressed(good.begin(), good.begin() + 33);
  // A compressed point is a parity byte followed by X: 0x02 for an even Y, 0x03 for an odd one. A
  // Y ending in 0x37 gives 0x03. The point itself is valid, so only its format can get it refused.
  compressed[0] = 0x02 | (good.back() & 1);
  const std::pair<const char*, Bytes> keys[] = {{"empty", {}},
                                                {"off the curve", off_curve},
                                                {"compressed", compressed},
                                                {"truncated", Bytes(good.begin(), good.end() - 1)}};
  for (const auto& [what, key] : keys) {
    auto parsed = mls::VerifyingKey::create(key);
    ASSERT_FALSE(parsed.has_value()) << what;
    EXPECT_EQ(parsed.error(), MlsCryptoError::InvalidPublicKey) << what;
  }
}

TEST(CipherSuite, SignaturesBindLabelContentAndKey) {
  auto signer = mls::SigningKey::generate();
  ASSERT_TRUE(signer.has_value());
  // A 32-byte scalar, and an uncompressed point: one format byte, then X and Y of 32 bytes each.
  EXPECT_EQ(signer->private_key().size(), 32u);
  EXPECT_EQ(signer->public_key().size(), 65u);
  auto verifier = mls::VerifyingKey::create(signer->public_key());
  ASSERT_TRUE(verifier.has_value());
  const Bytes content = {1, 2, 3};
  auto signature = signer->sign_with_label("LeafNodeTBS", content);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(verifier->verify_with_label("LeafNodeTBS", content, *signature));

  // A copy shares the parsed key and verifies alike.
  const mls::VerifyingKey copy = *verifier;
  EXPECT_TRUE(copy.verify_with_label("LeafNodeTBS", content, *signature));
  EXPECT_EQ(copy.bytes(), signer->public_key());

  // The key round-trips through its stored scalar.
  auto restored = mls::SigningKey::create(signer->private_key());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->public_key(), signer->public_key());

  auto other = mls::VerifyingKey::create(mls::SigningKey::generate()->public_key());
  ASSERT_TRUE(other.has_value());
  Bytes flipped = *signature;
  flipped.back() ^= 1;
  // Each call below departs from the successful one in a single input: label, content, a flipped
  // signature bit, an empty signature, and the key. A failure therefore names the input that is
  // not bound.
  EXPECT_FALSE(verifier->verify_with_label("GroupInfoTBS", content, *signature));
  EXPECT_FALSE(verifier->verify_with_label("LeafNodeTBS", Bytes{1, 2, 4}, *signature));
  EXPECT_FALSE(verifier->verify_with_label("LeafNodeTBS", content, flipped));
  EXPECT_FALSE(verifier->verify_with_label("LeafNodeTBS", content, {}));
  EXPECT_FALSE(other->verify_with_label("LeafNodeTBS", content, *signature));
}

// HPKE opens a ciphertext only with the key, label and context it was sealed for.
TEST(CipherSuite, EncryptionBindsLabelAndContext) {
  auto key = mls::HpkePrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  const Bytes context = {9, 9};
  const Bytes plaintext = {4, 5, 6, 7};
  auto sealed = mls::encrypt_with_label(key->public_key(), "UpdatePathNode", context, plaintext);
  ASSERT_TRUE(sealed.has_value());
  auto opened = key->decrypt_with_label("UpdatePathNode", context, sealed->kem_output, sealed->ciphertext);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::to_bytes(*opened), plaintext);

  auto other = mls::HpkePrivateKey::generate();
  ASSERT_TRUE(other.has_value());
  // One input is changed per entry, the rest being those of the successful decryption above.
  const std::pair<const char*, mls::CryptoResult<base::SecretBytes>> refusals[] = {
      {"other label", key->decrypt_with_label("Welcome", context, sealed->kem_output, sealed->ciphertext)},
      {"other context", key->decrypt_with_label("UpdatePathNode", Bytes{9}, sealed->kem_output, sealed->ciphertext)},
      {"other key", other->decrypt_with_label("UpdatePathNode", context, sealed->kem_output, sealed->ciphertext)},
  };
  for (const auto& [what, result] : refusals) {
    ASSERT_FALSE(result.has_value()) << what;
    // All three give the same error, as a failed authentication does not tell which input was
    // wrong.
    EXPECT_EQ(result.error(), MlsCryptoError::DecryptionFailed) << what;
  }
  // The key parsed on its first decryption opens again; the key restored
  // from its stored scalar opens alike.
  auto again = key->decrypt_with_label("UpdatePathNode", context, sealed->kem_output, sealed->ciphertext);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(base::to_bytes(*again), plaintext);
  // Only the scalar is handed over, so the public key compared below has to be computed from it.
  auto restored = mls::HpkePrivateKey::create(key->private_key());
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->public_key(), key->public_key());
  auto reopened = restored->decrypt_with_label("UpdatePathNode", context, sealed->kem_output, sealed->ciphertext);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(base::to_bytes(*reopened), plaintext);

  // Bytes(65, 4) is 65 bytes of value 4: the right length and the right first byte for an
  // uncompressed point, but not on the curve. It is refused while parsing, hence InvalidPublicKey
  // and not DecryptionFailed. Encrypting to such a key gives the same error.
  auto bad_kem_output = key->decrypt_with_label("UpdatePathNode", context, Bytes(65, 4), sealed->ciphertext);
  ASSERT_FALSE(bad_kem_output.has_value());
  EXPECT_EQ(bad_kem_output.error(), MlsCryptoError::InvalidPublicKey);
  auto bad_public_key = mls::encrypt_with_label(Bytes(65, 4), "UpdatePathNode", context, plaintext);
  ASSERT_FALSE(bad_public_key.has_value());
  EXPECT_EQ(bad_public_key.error(), MlsCryptoError::InvalidPublicKey);
}

// A parsed encryption key (a copy shares it) receives what the key's bytes
// receive; a point off the curve does not parse.
TEST(CipherSuite, EncryptionToParsedKeyOpensWithItsPrivateKey) {
  auto key = mls::HpkePrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  auto parsed = mls::EncryptionKey::create(key->public_key());
  ASSERT_TRUE(parsed.has_value());
  const mls::EncryptionKey& original = *parsed;
  const mls::EncryptionKey copy = original;
  EXPECT_EQ(copy.bytes(), key->public_key());
  const Bytes context = {9, 9};
  const Bytes plaintext = {4, 5, 6, 7};
  // One object serves both recipients, the way encrypt_update_path uses one for a whole path.
  auto encryption = mls::LabeledEncryption::create("UpdatePathNode", context);
  ASSERT_TRUE(encryption.has_value());
  for (const mls::EncryptionKey* recipient : {&original, &copy}) {
    auto sealed = encryption->encrypt(*recipient, plaintext);
    ASSERT_TRUE(sealed.has_value());
    // Decryption takes label and context directly, which shows that LabeledEncryption binds them
    // just as encrypt_with_label does.
    auto opened = key->decrypt_with_label("UpdatePathNode", context, sealed->kem_output, sealed->ciphertext);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(base::to_bytes(*opened), plaintext);
  }

  Bytes off_curve = key->public_key();
  off_curve.back() ^= 1;
  // A point off the curve, a well-formed length with bad coordinates, and a key one byte short.
  for (const Bytes& bad : {off_curve, Bytes(65, 4), Bytes(key->public_key().begin(), key->public_key().end() - 1)}) {
    auto refused = mls::EncryptionKey::create(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), MlsCryptoError::InvalidPublicKey);
  }
}

// TreeKEM depends on this: members derive a node's key pair separately from the same path secret
// and must reach the same public key. The third key, from other input, shows that the input
// matters.
TEST(CipherSuite, DerivedHpkeKeysAreDeterministic) {
  const Bytes ikm(32, 0x42);
  auto first = mls::HpkePrivateKey::derive(ikm);
  auto second = mls::HpkePrivateKey::derive(ikm);
  auto other = mls::HpkePrivateKey::derive(Bytes(32, 0x43));
  ASSERT_TRUE(first.has_value() && second.has_value() && other.has_value());
  EXPECT_EQ(first->public_key(), second->public_key());
  EXPECT_EQ(base::to_bytes(first->private_key()), base::to_bytes(second->private_key()));
  EXPECT_NE(first->public_key(), other->public_key());
}

TEST(CipherSuite, KdfOutputIsBounded) {
  const Bytes secret(32, 1);
  // The limit itself is still allowed; one byte more is refused below.
  auto longest = mls::expand_with_label(secret, "label", {}, mls::kMaxKdfOutput);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), mls::kMaxKdfOutput);
  // 70000 does not fit in 16 bits. Cut down to a uint16_t it would become 4464, which HKDF with
  // SHA-256 can produce (up to 255 * 32 = 8160), so the length must be checked before any
  // narrowing.
  for (auto result :
       {mls::expand_with_label(secret, "label", {}, mls::kMaxKdfOutput + 1),
        mls::kdf_expand(secret, {}, mls::kMaxKdfOutput + 1), mls::derive_tree_secret(secret, "key", 0, 70000)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), MlsCryptoError::OutputTooLong);
  }
}

// Fixed digests pin the labels and the length prefixes. A change to either would alter the
// references, and members could no longer match a proposal or key package by them.
TEST(CipherSuite, HashReferencesUseTheirLabels) {
  // Computed independently: SHA-256(opaque<V> label || opaque<V> value).
  auto proposal = mls::make_proposal_ref(base::view("proposal"));
  ASSERT_TRUE(proposal.has_value());
  EXPECT_EQ(base::to_hex(proposal->data), "b90fe86f2ccf62b47ed58c60b6f6949518abcec2934874444a3f92219fd696a8");
  auto key_package = mls::make_key_package_ref(base::view("key package"));
  ASSERT_TRUE(key_package.has_value());
  EXPECT_EQ(base::to_hex(key_package->data), "58869f9328e90880cf82efdc859e34829017bd64b5781a285a4aa3df2c11bad5");
}

TEST(CipherSuite, RandomBytesAreFreshAndSized) {
  auto a = mls::random_bytes(32);
  auto b = mls::random_bytes(32);
  // A size other than 32 shows that the length follows the argument.
  auto secret = mls::random_secret(16);
  ASSERT_TRUE(a.has_value() && b.has_value() && secret.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(secret->size(), 16u);
  // Two honest 32-byte draws are equal with a chance of 2^-256, so this does not fail by accident.
  EXPECT_NE(*a, *b);
}

}  // namespace
