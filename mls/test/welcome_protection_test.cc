// Welcome protection: what the joiner refuses. welcome.json pins the bytes of
// a good Welcome; these tests pin the refusals.
#include "mls/welcome_protection.h"

#include <gtest/gtest.h>

#include "mls/key_schedule.h"
#include "mls/tls_codec.h"
#include "sample_messages.h"

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
namespace samples = mls_samples;

// Seals a GroupInfo and GroupSecrets into a valid Welcome, then opens it unchanged in one test and
// with altered inputs in the other. The fixture is set up anew for each test, with new keys.
// Refusals are checked through this helper, which demands a specific error alternative, so failing
// for an unrelated reason does not count as a pass.
template <class Alternative, class T>
bool fails_with(const mls::WelcomeResult<T>& result) {
  return !result.has_value() && std::holds_alternative<Alternative>(result.error());
}

class WelcomeProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto init_key = mls::HpkePrivateKey::generate();
    auto signer = mls::SigningKey::generate();
    // A fatal assertion in SetUp keeps GoogleTest from running the test body, so the tests can
    // dereference the optional keys without checking them.
    ASSERT_TRUE(init_key.has_value() && signer.has_value());
    init_key_.emplace(std::move(*init_key));
    signer_.emplace(std::move(*signer));
    verifier_.emplace(*mls::VerifyingKey::create(signer_->public_key()));

    auto info = mls::sign_group_info(samples::group_info(), *signer_);
    ASSERT_TRUE(info.has_value());
    info_ = *info;
    welcome_.cipher_suite = mls::kCipherSuite;
    // The GroupInfo has to be encrypted first, because its ciphertext is an input to encrypting
    // the group secrets.
    welcome_.encrypted_group_info = *mls::encrypt_group_info(info_, welcome_secret_);
    auto encrypted = mls::encrypt_group_secrets(secrets_, init_key_->public_key(), welcome_.encrypted_group_info);
    ASSERT_TRUE(encrypted.has_value());
    welcome_.secrets.push_back({ref_, *encrypted});
  }

  // Chosen directly instead of being derived from the joiner secret in secrets_, so opening the
  // GroupInfo and opening the group secrets are tested independently.
  const Bytes welcome_secret_ = samples::pattern(32, 0x10);
  const mls::KeyPackageRef ref_{samples::pattern(32, 0x11)};
  const mls::GroupSecrets secrets_{
      base::to_secret(samples::pattern(32, 0x12)), mls::PathSecret{base::to_secret(samples::pattern(32, 0x13))}, {}};
  std::optional<mls::HpkePrivateKey> init_key_;
  std::optional<mls::SigningKey> signer_;
  std::optional<mls::VerifyingKey> verifier_;
  mls::GroupInfo info_;
  mls::Welcome welcome_;
};

TEST_F(WelcomeProtectionTest, JoinerOpensWhatTheCommitterSealed) {
  auto secrets = mls::decrypt_group_secrets(welcome_, ref_, *init_key_);
  ASSERT_TRUE(secrets.has_value());
  EXPECT_EQ(*secrets, secrets_);
  auto info = mls::decrypt_group_info(welcome_, welcome_secret_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, info_);
  EXPECT_TRUE(mls::verify_group_info_signature(*info, *verifier_).has_value());
  // Opened with its plaintext, checked on the signed bytes as they came.
  auto received = mls::open_group_info(welcome_, welcome_secret_);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->info, info_);
  // The received encoding is the whole GroupInfo including its signature, which the offset
  // arithmetic in the refusal test relies on.
  EXPECT_EQ(base::to_bytes(received->encoding), mls::tls::serialize(info_).value());
  EXPECT_TRUE(mls::verify_group_info_signature(*received, *verifier_).has_value());
}

TEST_F(WelcomeProtectionTest, Refusals) {
  EXPECT_TRUE(fails_with<mls::welcome_error::NoEntryForKeyPackage>(
      mls::decrypt_group_secrets(welcome_, mls::KeyPackageRef{samples::pattern(32, 0x99)}, *init_key_)));

  auto other_key = mls::HpkePrivateKey::generate();
  EXPECT_TRUE(fails_with<mls::framing_error::Crypto>(mls::decrypt_group_secrets(welcome_, ref_, *other_key)));

  // The group secrets are bound to the encrypted GroupInfo (the HPKE context).
  mls::Welcome swapped = welcome_;
  // Flipping one bit keeps the length intact, so both refusals below come from cryptographic
  // checks and not from a malformed Welcome.
  swapped.encrypted_group_info.back() ^= 1;
  EXPECT_TRUE(fails_with<mls::framing_error::Crypto>(mls::decrypt_group_secrets(swapped, ref_, *init_key_)));
  EXPECT_TRUE(fails_with<mls::framing_error::Crypto>(mls::decrypt_group_info(swapped, welcome_secret_)));
  EXPECT_TRUE(fails_with<mls::framing_error::Crypto>(mls::decrypt_group_info(welcome_, samples::pattern(32, 0x20))));

  mls::GroupInfo tampered = info_;
  // Changes a signed field but keeps the old signature, so the signature no longer covers the
  // contents.
  tampered.signer += 1;
  EXPECT_TRUE(fails_with<mls::welcome_error::InvalidGroupInfoSignature>(
      mls::verify_group_info_signature(tampered, *verifier_)));
  auto stranger = mls::SigningKey::generate();
  EXPECT_TRUE(fails_with<mls::welcome_error::InvalidGroupInfoSignature>(
      mls::verify_group_info_signature(info_, *mls::VerifyingKey::create(stranger->public_key()))));

  // The same refusals on a GroupInfo as received: its signer field (the
  // last field the signature covers) changed, its signature changed, a
  // stranger's key.
  auto received = mls::open_group_info(welcome_, welcome_secret_);
  ASSERT_TRUE(received.has_value());
  mls::ReceivedGroupInfo moved_signer = *received;
  uint8_t prefix[base::kMaxVectorPrefixSize];
  // The encoding ends with the signature and its length prefix, so the byte just before them is
  // the last byte of signer. For a 70-byte signature the prefix takes 2 bytes, the field is 72
  // long, and the byte at size - 73 is flipped.
  const size_t signature_field = base::vector_prefix(info_.signature.size(), prefix) + info_.signature.size();
  moved_signer.encoding[moved_signer.encoding.size() - signature_field - 1] ^= 1;
  mls::ReceivedGroupInfo resigned = *received;
  // Here only the decoded signature changes and the encoding stays intact, while moved_signer is
  // the reverse. Refusing both shows that verification takes the signature from info and the
  // signed bytes from encoding.
  resigned.info.signature.back() ^= 1;
  for (const mls::ReceivedGroupInfo* bad : {&moved_signer, &resigned}) {
    EXPECT_TRUE(
        fails_with<mls::welcome_error::InvalidGroupInfoSignature>(mls::verify_group_info_signature(*bad, *verifier_)));
  }
  EXPECT_TRUE(fails_with<mls::welcome_error::InvalidGroupInfoSignature>(
      mls::verify_group_info_signature(*received, *mls::VerifyingKey::create(stranger->public_key()))));
}

}  // namespace
