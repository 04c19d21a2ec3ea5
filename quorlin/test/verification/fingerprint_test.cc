// Key fingerprints (layout, check order, identifier extremes), the pairwise
// fingerprint against Node's scrypt, its argument symmetry and sort order
// (including one fingerprint being a prefix of the other), and the error texts.
#include "quorlin/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace quorlin {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

// The result is 65 bytes: 0x04, then 64 copies of fill. Two keys with different fills first differ
// at index 1, which decides how their fingerprints sort.
Bytes uncompressed_key(uint8_t fill) {
  Bytes key(65, fill);
  key[0] = 0x04;
  return key;
}

// scrypt(P, PAIRWISE_FINGERPRINT_SALT, 16384, 8, 2, 64) with the sorted
// concatenation as P, produced once with node:crypto's scryptSync; the code is
// its first 45 bytes in groups of 5, each read big-endian modulo 10^5.
constexpr const char* kFingerprint1234And5678 =
    "144be0b33a75bbbcfb477d046d1cfa00e7f4ed88b8342082c1406442663392a5"
    "9930993f6262396af0e3e08b86edeb8e427eb17ca8f3c4707747a8c43f5d2408";
// The first group, 14 4b e0 b3 3a, is 87172363066, which leaves 63066 modulo 10^5, the first five
// digits here.
constexpr const char* kCode1234And5678 = "630669811971706884882832180083053054404294854";

// The version takes two bytes and the user id eight, both big-endian, around the unchanged key:
// 1234 is 0x4d2 and ends the row as 00000000000004d2. No key length is stored, and a one-byte key
// is accepted.
TEST(KeyFingerprint, LayoutIsVersionKeyUserId) {
  const struct {
    Bytes key;
    uint64_t user_id;
    const char* fingerprint;
  } cases[] = {
      {{0x04, 0xaa, 0xbb}, 1234, "000004aabb00000000000004d2"},
      {{0x01}, 0, "0000010000000000000000"},
      {{0x01}, UINT64_MAX, "000001ffffffffffffffff"},
      {uncompressed_key(0x11), 1234,
       "0000041111111111111111111111111111111111111111111111111111111111111111"
       "111111111111111111111111111111111111111111111111111111111111111100000000000004d2"},
  };
  for (const auto& c : cases) {
    auto fingerprint = generate_key_fingerprint(0, c.key, c.user_id);
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(to_hex(*fingerprint), c.fingerprint);
    // Ten is the two version bytes plus the eight id bytes, so a 65-byte key gives 75 bytes.
    EXPECT_EQ(fingerprint->size(), c.key.size() + 10);
  }
}

// The first row breaks both rules, version 1 and an empty key, and must report the version. The
// empty key shows up only once the version is 0.
TEST(KeyFingerprint, VersionIsCheckedBeforeTheKey) {
  const struct {
    uint16_t version;
    Bytes key;
    const char* text;
  } cases[] = {
      {1, {}, "UnsupportedFormatVersion"},
      {1, {0x04}, "UnsupportedFormatVersion"},
      {65535, {0x04}, "UnsupportedFormatVersion"},
      {0, {}, "KeyIsEmpty"},
  };
  for (const auto& c : cases) {
    auto fingerprint = generate_key_fingerprint(c.version, c.key, 1);
    ASSERT_FALSE(fingerprint.has_value());
    EXPECT_EQ(diag::text(fingerprint.error()), c.text);
  }
}

TEST(PairwiseFingerprint, MatchesNodeScryptAndIsSymmetric) {
  const Bytes k1 = uncompressed_key(0x11), k2 = uncompressed_key(0x22);
  auto forward = generate_pairwise_fingerprint(0, k1, 1234, k2, 5678);
  // Each user id moves together with its key. Swapping only the keys would build different key
  // fingerprints and so a different result.
  auto backward = generate_pairwise_fingerprint(0, k2, 5678, k1, 1234);
  ASSERT_TRUE(forward.has_value() && backward.has_value());
  EXPECT_EQ(to_hex(*forward), kFingerprint1234And5678);
  EXPECT_EQ(*forward, *backward);

  // Nine groups of five use 45 of the 64 bytes; the last 19 do not affect the code.
  auto code = generate_verification_code(*forward);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, kCode1234And5678);
}

TEST(PairwiseFingerprint, StepsGiveTheSameBytes) {
  // Both start forms, the lanes run last to first, then the last step.
  const Bytes k1 = uncompressed_key(0x11), k2 = uncompressed_key(0x22);
  auto fp1 = generate_key_fingerprint(0, k1, 1234), fp2 = generate_key_fingerprint(0, k2, 5678);
  ASSERT_TRUE(fp1.has_value() && fp2.has_value());
  // The participants are passed in reverse here and in ascending order on the next line, so both
  // start forms must do the sorting themselves to reach the same bytes.
  auto from_keys = start_pairwise_fingerprint(0, k2, 5678, k1, 1234);
  auto from_fingerprints = start_pairwise_fingerprint(*fp1, *fp2);
  // The loop goes over pointers so that it works on the two results themselves and can move the
  // evaluation out at the end.
  for (auto* started : {&from_keys, &from_fingerprints}) {
    ASSERT_TRUE(started->has_value());
    ScryptEvaluation& evaluation = started->value();
    ASSERT_EQ(evaluation.lane_count(), 2u);
    // Scrypt mixes its p blocks independently and joins them only in the final PBKDF2, so lane 1
    // may run before lane 0.
    ASSERT_TRUE(evaluation.run_lane(1).has_value());
    ASSERT_TRUE(evaluation.run_lane(0).has_value());
    // The last step takes the evaluation by move, so both lanes have to be run before this line
    // and the evaluation is not used after it.
    auto fingerprint = finish_pairwise_fingerprint(std::move(evaluation));
    ASSERT_TRUE(fingerprint.has_value());
    EXPECT_EQ(to_hex(*fingerprint), kFingerprint1234And5678);
  }
  auto refused = start_pairwise_fingerprint(1, k1, 1, k2, 2);
  ASSERT_FALSE(refused.has_value());
  // A bad version is refused at the start, before there is any lane to run, with the key
  // fingerprint error wrapped in the pairwise one.
  EXPECT_EQ(diag::text(refused.error()), "GenerateKeyFingerprint(UnsupportedFormatVersion)");
  // A caller running lanes itself gets a plain ScryptError from run_lane; this conversion gives it
  // the pairwise form.
  EXPECT_EQ(diag::text(pairwise_lane_error(ScryptError::OutOfMemory)), "HashingFailed(OutOfMemory)");
}

TEST(PairwiseFingerprint, SortsKeyFingerprintsBytewise) {
  // The pairwise fingerprint is scrypt of smaller | larger: check it against
  // scrypt of the concatenation in the expected order, given both ways round.
  auto expect_order = [](const Bytes& smaller, const Bytes& larger) {
    // The password is joined here without any sorting, so the expected value does not depend on
    // the code under test.
    Bytes password = smaller;
    password.insert(password.end(), larger.begin(), larger.end());
    auto expected = scrypt(password, PAIRWISE_FINGERPRINT_SALT, PAIRWISE_FINGERPRINT_SCRYPT, 64);
    auto ab = generate_pairwise_fingerprint_internal(smaller, larger);
    auto ba = generate_pairwise_fingerprint_internal(larger, smaller);
    // A failed assertion leaves only the lambda, so the other ordering case still runs.
    ASSERT_TRUE(expected.has_value() && ab.has_value() && ba.has_value());
    // Comparing ab with ba alone would also pass if the larger fingerprint were put first;
    // comparing each with the expected hash pins the direction.
    EXPECT_EQ(to_hex(*ab), to_hex(*expected));
    EXPECT_EQ(to_hex(*ba), to_hex(*expected));
  };
  {
    SCOPED_TRACE("bytes compare unsigned: 0x7f before 0x80");
    // The third byte decides. Read as signed, 0x80 would be -128 and sort before 0x7f; the last
    // bytes, 01 and 00, point the other way and must not count.
    expect_order(from_hex("00007f01"), from_hex("00008000"));
  }
  {
    SCOPED_TRACE("a prefix comes first");
    // The first five bytes are equal, so only the length can decide, and the shorter input has to
    // come first.
    expect_order(from_hex("000004aabb"), from_hex("000004aabb00"));
  }
}

// An empty key on either side gives the same text, so the error does not say which participant
// caused it.
TEST(PairwiseFingerprint, KeyFingerprintFailuresAreCarried) {
  const Bytes key = uncompressed_key(0x11);
  const struct {
    uint16_t version;
    Bytes key_a, key_b;
    const char* text;
  } cases[] = {
      {1, key, key, "GenerateKeyFingerprint(UnsupportedFormatVersion)"},
      {0, {}, key, "GenerateKeyFingerprint(KeyIsEmpty)"},
      {0, key, {}, "GenerateKeyFingerprint(KeyIsEmpty)"},
  };
  for (const auto& c : cases) {
    auto fingerprint = generate_pairwise_fingerprint(c.version, c.key_a, 1, c.key_b, 2);
    ASSERT_FALSE(fingerprint.has_value());
    EXPECT_EQ(diag::text(fingerprint.error()), c.text);
  }
  // This error is built by hand because no row above makes scrypt itself fail.
  EXPECT_EQ(diag::text(PairwiseFingerprintError(HashingFailed{ScryptError::InvalidOutputLen})),
            "HashingFailed(InvalidOutputLen)");
}

// With 44 bytes the ninth group, bytes 40 to 44, lacks its last byte. The error is the core form's
// out-of-bounds one, not DataLessThanDesiredLength.
TEST(VerificationCode, NeedsFortyFiveBytes) {
  auto code = generate_verification_code(Bytes(44, 0));
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), DisplayableCodeError::OutOfBoundsDataIndex);
}

}  // namespace
}  // namespace quorlin
