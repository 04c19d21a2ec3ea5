// Displayable codes: the worked examples (digits per group, leading zeros,
// 8-byte groups, bytes past the desired length unread) and every error of the
// validating form in its check order, then the core form's own behaviour.
#include "quorlin/displayable_code.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/bytes.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace quorlin {
namespace {

using base::Bytes;

// Byte i holds i, so every position has its own value and a group read from the wrong offset or in
// the wrong byte order changes the digits.
Bytes counting(size_t size) {
  Bytes data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i);
  return data;
}

// A row with an empty error expects success and compares code; with an error set, code stays ""
// and is never read.
struct Case {
  const char* name;
  Bytes data;
  uint32_t desired_length;
  uint32_t group_size;
  const char* code;                           // expected code when ok
  std::optional<DisplayableCodeError> error;  // expected error otherwise
};

// A group of n bytes is read big-endian and reduced modulo 10^n, giving n digits: 01 02 03 is
// 66051, so "051", and 04 05 06 is 263430, so "430". The error rows fix the order: 10 bytes for 45
// in groups of 4 breaks two rules and reports the length. Group size 0 passes only with desired
// length 0.
TEST(DisplayableCode, ValidatingFormTable) {
  const Bytes ff5(5, 0xff);
  const Case cases[] = {
      {"two 5-byte groups", counting(10), 10, 5, "0906060585", {}},
      {"leading zeros kept", {1, 2, 3, 4, 5, 6}, 6, 3, "051430", {}},
      {"2-byte groups", {1, 2, 3, 4, 5, 6}, 6, 2, "587286", {}},
      {"all ones", ff5, 5, 5, "27775", {}},
      {"desired length 0", ff5, 0, 5, "", {}},
      {"desired length 0, group size 0", {}, 0, 0, "", {}},
      // 0001020304050607 = 283686952306183, 08090a0b0c0d0e0f = 579005069656919567.
      {"two 8-byte groups", counting(16), 16, 8, "5230618356919567", {}},
      {"only the first 45 of 64 bytes", counting(64), 45, 5, "090606058512110636351516066685182106973521260", {}},
      {"29 bytes for 30", counting(29), 30, 5, "", DisplayableCodeError::DataLessThanDesiredLength},
      {"short data checked before the multiple", counting(10), 45, 4, "",
       DisplayableCodeError::DataLessThanDesiredLength},
      {"30 in groups of 4", counting(30), 30, 4, "", DisplayableCodeError::DesiredLengthNotMultipleOfGroupSize},
      {"30 in groups of 0", counting(30), 30, 0, "", DisplayableCodeError::DesiredLengthNotMultipleOfGroupSize},
      {"18 in groups of 9", counting(18), 18, 9, "", DisplayableCodeError::GroupSizeGreaterThanMaxGroupSize},
      {"0 in groups of 9", counting(18), 0, 9, "", DisplayableCodeError::GroupSizeGreaterThanMaxGroupSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto code = generate_displayable_code(c.data, c.desired_length, c.group_size);
    if (c.error) {
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(code.error(), *c.error);
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not read from
      // a result that holds a code.
      ASSERT_TRUE(code.has_value()) << diag::text(code.error());
      EXPECT_EQ(*code, c.code);
    }
  }
}

TEST(DisplayableCode, BytesPastTheDesiredLengthDoNotMatter) {
  Bytes data = counting(64);
  auto before = generate_displayable_code(data, 45, 5);
  for (size_t i = 45; i < data.size(); ++i) data[i] ^= 0xff;
  auto after = generate_displayable_code(data, 45, 5);
  // Byte 44 is the last one read, the low byte of the ninth group. Going from 0x2c to 0x2d raises
  // that group by one, so the code ends in 21261 instead of 21260.
  data[44] ^= 1;
  auto changed = generate_displayable_code(data, 45, 5);
  ASSERT_TRUE(before.has_value() && after.has_value() && changed.has_value());
  EXPECT_EQ(*before, *after);
  EXPECT_NE(*before, *changed);
}

TEST(DisplayableCode, CoreFormChecksOnlyTheDataBounds) {
  // 30 digits of a 29-byte epoch authenticator: the last group runs out.
  auto short_data = generate_displayable_code_internal(counting(29), 30, 5);
  // Five groups use bytes 0 to 24; the sixth needs 25 to 29, but the data ends at index 28. The
  // result is an error, not a shortened code.
  ASSERT_FALSE(short_data.has_value());
  EXPECT_EQ(short_data.error(), DisplayableCodeError::OutOfBoundsDataIndex);
  EXPECT_EQ(diag::text(short_data.error()), "OutOfBoundsDataIndex");

  // A desired length that is not a multiple reads whole groups (rounded up).
  auto rounded_up = generate_displayable_code_internal(Bytes{1, 2, 3, 4, 5, 6}, 4, 3);
  // Length 4 in groups of 3 becomes two groups, so six bytes are read and six digits come back,
  // not four. The validating form refuses such a length.
  ASSERT_TRUE(rounded_up.has_value());
  EXPECT_EQ(*rounded_up, "051430");
}

TEST(DisplayableCode, ErrorTextsAreTheVariantNames) {
  EXPECT_EQ(diag::text(DisplayableCodeError::DataLessThanDesiredLength), "DataLessThanDesiredLength");
  EXPECT_EQ(diag::text(DisplayableCodeError::DesiredLengthNotMultipleOfGroupSize),
            "DesiredLengthNotMultipleOfGroupSize");
  EXPECT_EQ(diag::text(DisplayableCodeError::GroupSizeGreaterThanMaxGroupSize), "GroupSizeGreaterThanMaxGroupSize");
  EXPECT_EQ(diag::text(DisplayableCodeError::OutOfBoundsDataIndex), "OutOfBoundsDataIndex");
}

}  // namespace
}  // namespace quorlin
