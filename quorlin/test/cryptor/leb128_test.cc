// Unsigned LEB128: sizes, encodings of the values the trailer carries, and
// the reader's handling of truncated and over-long numbers.
#include "quorlin/cryptor/leb128.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace base = ::quorlin::base;

namespace quorlin::cryptor {
namespace {

struct Leb128Case {
  uint64_t value;
  const char* hex;
};

const Leb128Case kCases[] = {
    {0, "00"},
    {1, "01"},
    {127, "7f"},
    {128, "8001"},
    {300, "ac02"},
    {16383, "ff7f"},
    {16384, "808001"},
    {16777216, "80808008"},
    {4294967295, "ffffffff0f"},
    {UINT64_MAX, "ffffffffffffffffff01"},
};

TEST(Leb128, WritesAndReadsBack) {
  for (const auto& c : kCases) {
    const base::Bytes expected = base::from_hex(c.hex);
    ASSERT_EQ(leb128_size(c.value), expected.size()) << c.value;
    base::Bytes out(expected.size());
    EXPECT_EQ(write_leb128(c.value, out), expected.size());
    EXPECT_EQ(base::to_hex(out), c.hex);
    const auto read = read_leb128(expected);
    ASSERT_TRUE(read.has_value()) << c.value;
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->size, expected.size());
  }
}

TEST(Leb128, ReaderStopsAtFirstFinalByteAndReportsIncomplete) {
  // Trailing bytes after the number are not consumed.
  const auto read = read_leb128(base::from_hex("ac02ff"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, 300u);
  EXPECT_EQ(read->size, 2u);

  EXPECT_FALSE(read_leb128({}).has_value());
  EXPECT_FALSE(read_leb128(base::from_hex("80")).has_value());
  EXPECT_FALSE(read_leb128(base::from_hex("ffffffff8f")).has_value());
}

TEST(Leb128, OverlongNumbersWrapTheirBitPosition) {
  // Ten groups of 7 bits reach bit 63; the eleventh group lands at bit 70 mod 64 = 6.
  const auto read = read_leb128(base::from_hex("8080808080808080808001"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size, 11u);
  EXPECT_EQ(read->value, uint64_t{1} << 6);
  // Redundant zero groups are accepted: 80 80 00 is 0 in three bytes.
  const auto padded = read_leb128(base::from_hex("808000"));
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->value, 0u);
  EXPECT_EQ(padded->size, 3u);
}

}  // namespace
}  // namespace quorlin::cryptor
