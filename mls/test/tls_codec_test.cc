// The codec core: integer and vector encodings, the length-prefix rules, and
// the struct/optional/vector machinery driven by one field list.
#include "mls/tls_codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;
using mls::tls::CodecError;

enum class Color : uint16_t { kRed = 1, kBlue = 2 };
// Decides which numbers decode as a Color. A value outside this list, such as 3, makes decoding
// fail with InvalidEnumValue.
bool tls_valid(Color c) { return c == Color::kRed || c == Color::kBlue; }

struct Inner {
  uint8_t tag = 0;
  Bytes data;
  TLS_FIELDS(tag, data)
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  uint32_t id = 0;
  Color color = Color::kRed;
  std::vector<Inner> items;
  std::optional<uint64_t> extra;
  TLS_FIELDS(id, color, items, extra)
  friend bool operator==(const Outer&, const Outer&) = default;
};

TEST(TlsCodec, VectorPrefixesAreMinimal) {
  struct Case {
    size_t length;
    const char* prefix;
  };
  // The lengths sit on both sides of each width change. The top two bits give the width: 63 still
  // fits one byte, 64 becomes 0x4000 + 64 = 4040, 16383 becomes 0x4000 + 0x3fff = 7fff, and 16384
  // needs four bytes, 0x80000000 + 0x4000 = 80004000.
  const Case cases[] = {{0, "00"}, {63, "3f"}, {64, "4040"}, {16383, "7fff"}, {16384, "80004000"}};
  for (const auto& c : cases) {
    mls::tls::Writer w;
    w.opaque(Bytes(c.length, 0xab));
    std::string hex = to_hex(w.bytes());
    EXPECT_EQ(hex.substr(0, std::string(c.prefix).size()), c.prefix) << c.length;
    // Two hex digits make one byte, so length 64 with prefix "4040" must take 64 + 2 = 66 bytes.
    EXPECT_EQ(w.bytes().size(), c.length + std::string(c.prefix).size() / 2);
    auto back = mls::tls::deserialize<Bytes>(w.bytes());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), c.length);
  }
}

TEST(TlsCodec, BadEncodingsAreRefusedByName) {
  struct Case {
    const char* hex;
    CodecError error;
  };
  // Both NonMinimalLength rows carry the full five data bytes, so only the prefix width is at
  // fault. "c0" has both top bits set, which is no valid width, while "40" announces a two-byte
  // prefix and ends after the first byte.
  const Case cases[] = {
      {"", CodecError::EndOfData},
      {"05aabb", CodecError::EndOfData},  // length beyond the data
      {"4005aabbccddee", CodecError::NonMinimalLength},
      {"80000005aabbccddee", CodecError::NonMinimalLength},
      {"c0", CodecError::InvalidLengthPrefix},
      {"02aabbcc", CodecError::TrailingData},
      {"40", CodecError::EndOfData},
  };
  for (const auto& c : cases) {
    auto r = mls::tls::deserialize<Bytes>(from_hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error(), c.error) << c.hex;
  }
}

TEST(TlsCodec, StructsRoundTripThroughOneFieldList) {
  Outer value{7, Color::kBlue, {{1, {0xaa}}, {2, {}}}, 0x0102030405060708ULL};
  auto bytes = mls::tls::serialize(value);
  ASSERT_TRUE(bytes.has_value());
  // The prefix of items counts bytes, not elements: 05 covers 0101aa (three bytes) and 0200 (two
  // bytes). The 01 after them marks extra as present.
  EXPECT_EQ(to_hex(*bytes),
            "00000007"
            "0002"
            "05"
            "0101aa"
            "0200"
            "01"
            "0102030405060708");
  auto back = mls::tls::deserialize<Outer>(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);

  Bytes bad_enum = *bytes;
  // Bytes 0 to 3 are id and 4 to 5 are color, so offset 5 is the low byte of color and the value
  // becomes 3.
  bad_enum[5] = 3;
  EXPECT_EQ(mls::tls::deserialize<Outer>(bad_enum).error(), CodecError::InvalidEnumValue);
  Bytes bad_flag = *bytes;
  // The items prefix is at offset 6 and its five bytes fill 7 to 11, which puts the presence flag
  // of extra at 12. Only 0 and 1 are valid there.
  bad_flag[12] = 2;
  EXPECT_EQ(mls::tls::deserialize<Outer>(bad_flag).error(), CodecError::InvalidOptionalFlag);
  Bytes truncated(bytes->begin(), bytes->end() - 1);
  EXPECT_EQ(mls::tls::deserialize<Outer>(truncated).error(), CodecError::EndOfData);
}

TEST(TlsCodec, NestedVectorsShrinkTheirPrefixes) {
  std::vector<Bytes> value(3, Bytes(30, 1));
  auto bytes = mls::tls::serialize(value);
  ASSERT_TRUE(bytes.has_value());
  // Each inner vector takes one prefix byte and 30 data bytes, so the outer content is 3 * 31 = 93
  // bytes. That exceeds 63, so the outer prefix takes two bytes, 0x40 and 93.
  ASSERT_EQ(bytes->size(), 2u + 3 * 31);
  EXPECT_EQ((*bytes)[0], 0x40);
  EXPECT_EQ((*bytes)[1], 93);
  auto back = mls::tls::deserialize<std::vector<Bytes>>(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
}

}  // namespace
