// scrypt against RFC 7914 §12 (the N = 16, 1024 and 16384 vectors; the
// N = 1048576 one needs 1 GiB and is left out), against Node's scrypt with
// the pairwise-fingerprint parameters, both in one call and in steps with the
// lanes run in every order, and the parameter checks.
#include "quorlin/scrypt.h"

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

struct Vector {
  const char* name;
  Bytes password;
  Bytes salt;
  ScryptParams params;
  const char* derived;  // 64 bytes, hex
};

Bytes text(const char* s) { return base::to_bytes(std::string_view(s)); }

const Bytes kPairwiseSalt = from_hex("5e19d360c7480fa2b53d96e1087c4fd6");

std::vector<Vector> vectors() {
  return {
      // RFC 7914 §12.
      {"rfc7914 N=16",
       {},
       {},
       {16, 1, 1},
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
       "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
      {"rfc7914 N=1024",
       text("password"),
       text("NaCl"),
       {1024, 8, 16},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
       "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"rfc7914 N=16384",
       text("pleaseletmein"),
       text("SodiumChloride"),
       {16384, 8, 1},
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
       "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
      // N = 16384, r = 8, p = 2, dkLen = 64, produced once with
      //   node -e 'console.log(require("node:crypto").scryptSync(P, S, 64,
      //            {N: 16384, r: 8, p: 2, maxmem: 64 * 1024 * 1024}).toString("hex"))'
      // for P, S = "", ""; "password", "NaCl"; 150 bytes of 0xa5 and the
      // pairwise-fingerprint salt.
      {"node empty",
       {},
       {},
       {16384, 8, 2},
       "2c621aa443a443ad4ba5a3ba89ac0181bddf0f310730ceac64687b88e60793d4"
       "728eeec1d005e4fb7c2b2a558d3722746c03f7545a139db7cae47e2b394d9f88"},
      {"node password/NaCl",
       text("password"),
       text("NaCl"),
       {16384, 8, 2},
       "07286212b581eb5e9f125e0f18d6a86a4f26b19c1b3cf6230da4eb1f4414a8d6"
       "0d509151393b2259cd153b3a5dedcd8e89e5437eb86d1631645ca1295c90b2c5"},
      {"node fingerprint-sized password",
       Bytes(150, 0xa5),
       kPairwiseSalt,
       {16384, 8, 2},
       "d083faa8862eaf293aaff4dce9722293d54d47bc8dd4192c8667972711d610e5"
       "b8fb1f6d5a4c40c4b92137d7ea981d91fb7e1f85fd4af42d104d0d6a37c1c619"},
  };
}

TEST(Scrypt, KnownAnswers) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto derived = scrypt(v.password, v.salt, v.params, 64);
    ASSERT_TRUE(derived.has_value()) << diag::text(derived.error());
    EXPECT_EQ(to_hex(*derived), v.derived);
  }
}

// The steps as a caller that runs the lanes elsewhere uses them: the lanes in
// reverse order (as a worker pool may finish them) give the same bytes.
TEST(Scrypt, KnownAnswersInStepsWithLanesInReverseOrder) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    auto evaluation = ScryptEvaluation::start(v.password, v.salt, v.params, 64);
    ASSERT_TRUE(evaluation.has_value());
    ASSERT_EQ(evaluation->lane_count(), v.params.p);
    for (uint32_t lane = v.params.p; lane-- > 0;) ASSERT_TRUE(evaluation->run_lane(lane).has_value());
    auto derived = std::move(*evaluation).finish();
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(to_hex(*derived), v.derived);
  }
}

TEST(Scrypt, OutputLengthIsAPrefixOfTheLongerOutput) {
  // PBKDF2's output blocks are independent: a shorter dkLen is a prefix.
  auto short_output = scrypt({}, {}, {16, 1, 1}, 13);
  ASSERT_TRUE(short_output.has_value());
  EXPECT_EQ(to_hex(*short_output), std::string(vectors()[0].derived).substr(0, 26));
}

TEST(Scrypt, RejectsInvalidParameters) {
  const struct {
    const char* name;
    ScryptParams params;
    size_t dk_len;
    ScryptError error;
  } cases[] = {
      {"N = 0", {0, 8, 1}, 64, ScryptError::InvalidParams},
      {"N = 1", {1, 8, 1}, 64, ScryptError::InvalidParams},
      {"N not a power of two", {1000, 8, 1}, 64, ScryptError::InvalidParams},
      {"r = 0", {16, 0, 1}, 64, ScryptError::InvalidParams},
      {"p = 0", {16, 1, 0}, 64, ScryptError::InvalidParams},
      {"N = 2^16 with r = 1", {1 << 16, 1, 1}, 64, ScryptError::InvalidParams},
      {"p * 128 * r above (2^32 - 1) * 32", {16, 1, 1u << 30}, 64, ScryptError::InvalidParams},
      {"128 * r * N overflows", {uint64_t{1} << 60, 8, 1}, 64, ScryptError::InvalidParams},
      {"dkLen = 0", {16, 1, 1}, 0, ScryptError::InvalidOutputLen},
      {"dkLen above (2^32 - 1) * 32", {16, 1, 1}, size_t{0xFFFFFFFF} * 32 + 1, ScryptError::InvalidOutputLen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto derived = scrypt(base::view("p"), base::view("s"), c.params, c.dk_len);
    ASSERT_FALSE(derived.has_value());
    EXPECT_EQ(derived.error(), c.error);
    auto evaluation = ScryptEvaluation::start(base::view("p"), base::view("s"), c.params, c.dk_len);
    ASSERT_FALSE(evaluation.has_value());
    EXPECT_EQ(evaluation.error(), c.error);
  }
  EXPECT_EQ(diag::text(ScryptError::InvalidOutputLen), "InvalidOutputLen");
  // The largest N that r = 1 allows still runs.
  EXPECT_TRUE(scrypt({}, {}, {1 << 15, 1, 1}, 32).has_value());
}

TEST(Scrypt, UnallocatableTableIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reports oversized allocations instead of returning null";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reports oversized allocations instead of returning null";
#endif
#endif
  // 128 * 8 * 2^52 bytes = 4 EiB per lane, far beyond any address space.
  auto derived = scrypt({}, {}, {uint64_t{1} << 52, 8, 2}, 64);
  ASSERT_FALSE(derived.has_value());
  EXPECT_EQ(derived.error(), ScryptError::OutOfMemory);
  // Each lane reports its own failure.
  auto evaluation = ScryptEvaluation::start({}, {}, {uint64_t{1} << 52, 8, 2}, 64);
  ASSERT_TRUE(evaluation.has_value());
  for (uint32_t lane = 0; lane < 2; ++lane) {
    auto ran = evaluation->run_lane(lane);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), ScryptError::OutOfMemory);
  }
}

}  // namespace
}  // namespace quorlin
