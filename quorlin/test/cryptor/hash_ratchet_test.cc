// The key ratchet: the KDFLabel bytes, key derivation against values
// computed independently (Python hmac over the RFC 9420 KDFLabel), caching
// and erasure, and the generation arithmetic tables.
#include "quorlin/cryptor/hash_ratchet.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "quorlin/cryptor/mls_crypto.h"

namespace base = ::quorlin::base;

namespace quorlin::cryptor {
namespace {

using base::from_hex;
using base::to_hex;

base::SecretBytes base_secret() { return base::to_secret(from_hex("000102030405060708090a0b0c0d0e0f")); }

TEST(KdfLabel, KeyLabelBytes) {
  const auto label = kdf_label("key", 1, 16);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(to_hex(*label),
            "0010"
            "0b"
            "4d4c5320312e3020"
            "6b6579"
            "04"
            "00000001");
  const auto secret_label = kdf_label("secret", 0x01020304, 32);
  ASSERT_TRUE(secret_label.has_value());
  EXPECT_EQ(to_hex(*secret_label),
            "0020"
            "0e"
            "4d4c5320312e3020"
            "736563726574"
            "04"
            "01020304");
}

TEST(KdfLabel, LongLabelsTakeLongerPrefixes) {
  // 8 + 56 = 64 bytes of label: a two-byte prefix 40 40.
  const auto label = kdf_label(std::string(56, 'x'), 0, 16);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(to_hex(base::ByteView(*label).subspan(2, 2)), "4040");
  EXPECT_EQ(label->size(), 2u + 2 + 64 + 1 + 4);
}

TEST(HashRatchet, DerivesTheKnownKeys) {
  HashRatchet ratchet(base_secret());
  const char* expected[] = {"58fc013108dbf996ef651e3f01658bfb", "9cddc08f0c8a7cfecabfe757dc33b039",
                            "ef2427778fb709d7d1e070846f920024"};
  // Generation 2 first: 0 and 1 are derived on the way and cached.
  const auto key2 = ratchet.get_key(2);
  ASSERT_TRUE(key2.has_value());
  EXPECT_EQ(to_hex(*key2), expected[2]);
  EXPECT_EQ(ratchet.next_generation(), 3u);
  EXPECT_EQ(ratchet.cached_key_count(), 3u);
  for (uint32_t g = 0; g < 3; ++g) {
    const auto key = ratchet.get_key(g);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_hex(*key), expected[g]);
  }
  // The key of generation 0 is the label expansion of the base secret.
  const auto direct = expand_with_label(from_hex("000102030405060708090a0b0c0d0e0f"), "key", 0, 16);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(to_hex(*direct), expected[0]);
}

TEST(HashRatchet, CachesUntilErasedAndNeverGoesBack) {
  HashRatchet ratchet(base_secret());
  ASSERT_TRUE(ratchet.get_key(3).has_value());
  const std::string key2 = to_hex(ratchet.get_key(2).value());
  ratchet.erase_key(1);
  ratchet.erase_key(1);  // erasing twice is harmless
  ratchet.erase_key(40);
  EXPECT_EQ(ratchet.get_key(1).error(), RatchetError::KeyErased);
  EXPECT_EQ(to_hex(ratchet.get_key(2).value()), key2);
  EXPECT_EQ(ratchet.next_generation(), 4u);

  ASSERT_TRUE(ratchet.get_key(10).has_value());
  EXPECT_EQ(ratchet.next_generation(), 11u);
  EXPECT_EQ(ratchet.cached_key_count(), 10u);  // 0, 2..10
}

TEST(HashRatchet, TheBaseSecretIsUsedUnchanged) {
  // The secret is the HMAC key as given: a 32-byte secret that starts with
  // the 16-byte one gives other keys. (Zero padding would not: HMAC itself
  // pads short keys with zeros, RFC 2104 §2.)
  base::SecretBytes longer = base_secret();
  longer.resize(32, 0x5A);
  base::SecretBytes zero_padded = base_secret();
  zero_padded.resize(32, 0);
  HashRatchet short_secret(base_secret());
  HashRatchet long_secret(longer);
  HashRatchet padded_secret(zero_padded);
  const std::string key = to_hex(short_secret.get_key(0).value());
  EXPECT_NE(key, to_hex(long_secret.get_key(0).value()));
  EXPECT_EQ(key, to_hex(padded_secret.get_key(0).value()));
}

struct WrapCase {
  uint32_t reference;
  uint8_t top;
  uint32_t generation;
};

TEST(GenerationArithmetic, ComputeWrappedGeneration) {
  const WrapCase cases[] = {
      {0, 0, 0},     {5, 7, 7},       {5, 3, 259},   {300, 44, 300}, {300, 43, 555},
      {255, 0, 256}, {256, 255, 511}, {256, 0, 256}, {0, 255, 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_wrapped_generation(c.reference, c.top), c.generation) << c.reference << ", " << int{c.top};
  }
}

TEST(GenerationArithmetic, BigNonce) {
  EXPECT_EQ(big_nonce(256, 1), 4294967297u);
  EXPECT_EQ(big_nonce(0, 1), 1u);
  EXPECT_EQ(big_nonce(1, 16777216), 16777216u);
  // The low 32 bits are the frame nonce whenever its top byte is the
  // generation's low byte.
  EXPECT_EQ(big_nonce(0x1FF, 0xFF123456), (uint64_t{1} << 32) | 0xFF123456);
}

}  // namespace
}  // namespace quorlin::cryptor
