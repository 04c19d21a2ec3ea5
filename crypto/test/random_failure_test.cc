// A failing random source: every primitive that draws randomness ends with
// an error value (RandomSourceFailed, or SigningFailed for ECDSA's nonce),
// never with a crash or with output made of whatever the buffer held.
// The process's random method is replaced until the end of each test.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include "base/bytes.h"
#include "crypto/p256.h"
#include "crypto/random.h"

namespace base = ::quorlin::base;
namespace crypto = ::quorlin::crypto;

namespace {

int fail_bytes(unsigned char*, int) { return 0; }
int fail_status() { return 0; }

// RAND_set_rand_method is OpenSSL's only process-wide hook for the random
// source in 3.0; it is deprecated there, but still honoured by RAND_bytes
// and RAND_priv_bytes (which the key generation and ECDSA nonces use).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const RAND_METHOD kFailingSource = {nullptr, fail_bytes, nullptr, nullptr, fail_bytes, fail_status};

struct RandomSourceFailure : ::testing::Test {
  static void fail_random_source() { ASSERT_EQ(RAND_set_rand_method(&kFailingSource), 1); }
  void TearDown() override { RAND_set_rand_method(RAND_OpenSSL()); }
};
#pragma GCC diagnostic pop

TEST_F(RandomSourceFailure, RandomBytesAndSecretsFail) {
  fail_random_source();
  base::Bytes out(32, 0xAA);
  auto filled = crypto::random_bytes(out);
  ASSERT_FALSE(filled.has_value());
  EXPECT_EQ(filled.error(), crypto::CryptoError::RandomSourceFailed);
  auto secret = crypto::random_secret(32);
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(), crypto::CryptoError::RandomSourceFailed);
  // An empty request needs no randomness.
  EXPECT_TRUE(crypto::random_bytes(base::MutableByteView{}).has_value());
}

TEST_F(RandomSourceFailure, KeyGenerationFails) {
  fail_random_source();
  auto pair = crypto::p256_generate();
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error(), crypto::CryptoError::RandomSourceFailed);
  auto parsed = crypto::p256_generate_parsed();
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), crypto::CryptoError::RandomSourceFailed);
}

TEST_F(RandomSourceFailure, SigningFails) {
  auto key = crypto::p256_generate_parsed();
  ASSERT_TRUE(key.has_value());
  fail_random_source();
  auto signature = key->key.sign(base::view("message"));
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error(), crypto::CryptoError::SigningFailed);
}

}  // namespace
