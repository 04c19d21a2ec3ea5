// VP8 and VP9 clear prefixes on hand-built frames: key and other frames,
// every VP9 profile and colour-space branch of the key-frame header,
// show_existing_frame, frames shorter than their header, and superframes
// (index parsing, one prefix per frame, the index clear, malformed indexes
// treated as no index).
#include "quorlin/cryptor/vpx_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "quorlin/cryptor/frame_processors.h"

namespace base = ::quorlin::base;

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

// Bytes from a string of 0s and 1s (spaces ignored), the last byte padded
// with 1 bits, then `tail` bytes of AA so that the frame goes on after the
// header.
Bytes bits(const std::string& text, size_t tail = 4) {
  Bytes out;
  int count = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (count % 8 == 0) out.push_back(0);
    out.back() = static_cast<uint8_t>(out.back() | (c == '1') << (7 - count % 8));
    ++count;
  }
  if (count % 8 != 0) out.back() = static_cast<uint8_t>(out.back() | (0xFF >> (count % 8)));
  out.insert(out.end(), tail, 0xAA);
  return out;
}

struct Split {
  std::vector<UnencryptedRange> ranges;
  std::string clear;
  std::string encrypted;
};

Split split(Codec codec, const Bytes& frame) {
  OutgoingFrameProcessor processor;
  processor.reset(codec, frame.size());
  EXPECT_TRUE(process_frame(processor, codec, frame).has_value());
  return {processor.unencrypted_ranges(), to_hex(processor.unencrypted_bytes()), to_hex(processor.encrypted_bytes())};
}

TEST(Vp8ClearPrefix, TenBytesOnKeyFramesThreeOnOthers) {
  struct Case {
    const char* name;
    const char* frame;
    size_t expected;
  };
  const Case cases[] = {
      // Frame tag with bit 0 clear, start code 9D 01 2A, 160 x 120.
      {"key frame", "5045009d012aa0007800004711", 10},
      {"inter frame", "b111000a112c0018", 3},
      {"key frame shorter than its header", "5045009d01", 5},
      {"inter frame shorter than its tag", "b1", 1},
      {"empty frame", "", 0},
  };
  for (const auto& c : cases) {
    const Bytes frame = from_hex(c.frame);
    EXPECT_EQ(vp8_clear_prefix(frame), c.expected) << c.name;
    const Split s = split(Codec::VP8, frame);
    EXPECT_EQ(s.clear, to_hex(base::ByteView(frame).first(c.expected))) << c.name;
    EXPECT_EQ(s.encrypted, to_hex(base::ByteView(frame).subspan(c.expected))) << c.name;
    EXPECT_EQ(s.ranges.size(), c.expected > 0 ? 1u : 0u) << c.name;
  }
}

TEST(Vp9ClearPrefix, CoversTheHeaderUpToThePictureSizeOnKeyFrames) {
  // marker, profile low, high [, reserved] | show_existing [, index] |
  // frame_type, show_frame, error_resilient | key frames: sync code,
  // [bit depth,] colour space [, range [, subsampling x, y, reserved]] |
  // width - 1, height - 1.
  const char* sync = "01001001 10000011 01000010";
  const char* size = "0000000010011111 0000000001110111";  // 160 x 120
  struct Case {
    const char* name;
    std::string header;
    size_t expected;
  };
  const Case cases[] = {
      {"profile 0 key frame", std::string("10 0 0 | 0 | 0 1 0 |") + sync + "| 010 0 |" + size, 9},           // 68 bits
      {"profile 0 RGB key frame", std::string("10 0 0 | 0 | 0 1 0 |") + sync + "| 111 |" + size, 9},         // 67 bits
      {"profile 1 key frame", std::string("10 1 0 | 0 | 0 1 0 |") + sync + "| 010 0 000 |" + size, 9},       // 71 bits
      {"profile 1 RGB key frame", std::string("10 1 0 | 0 | 0 1 0 |") + sync + "| 111 0 |" + size, 9},       // 68 bits
      {"profile 2 key frame", std::string("10 0 1 | 0 | 0 1 0 |") + sync + "| 1 010 0 |" + size, 9},         // 69 bits
      {"profile 3 key frame", std::string("10 1 1 0 | 0 | 0 1 0 |") + sync + "| 1 010 0 000 |" + size, 10},  // 73 bits
      {"profile 3 RGB key frame", std::string("10 1 1 0 | 0 | 0 1 0 |") + sync + "| 0 111 0 |" + size, 9},   // 70 bits
      {"profile 0 inter frame", "10 0 0 | 0 | 1 1 0", 1},                                                    // 8 bits
      {"profile 3 inter frame", "10 1 1 0 | 0 | 1 1 0", 2},                                                  // 9 bits
      {"profile 0 shows an existing frame", "10 0 0 | 1 010", 1},                                            // 8 bits
      {"profile 3 shows an existing frame", "10 1 1 0 | 1 010", 2},                                          // 9 bits
  };
  for (const auto& c : cases) {
    const Bytes frame = bits(c.header);
    EXPECT_EQ(vp9_clear_prefix(frame), c.expected) << c.name;
    const Split s = split(Codec::VP9, frame);
    EXPECT_EQ(s.ranges, (std::vector<UnencryptedRange>{{0, static_cast<uint32_t>(c.expected)}})) << c.name;
    EXPECT_EQ(s.encrypted, to_hex(base::ByteView(frame).subspan(c.expected))) << c.name;
  }
}

TEST(Vp9ClearPrefix, FramesShorterThanTheirHeaderStayClearWhole) {
  EXPECT_EQ(vp9_clear_prefix(from_hex("82498342")), 4u);
  EXPECT_EQ(vp9_clear_prefix(from_hex("b3")), 1u);
  EXPECT_EQ(vp9_clear_prefix({}), 0u);
  const Split empty = split(Codec::VP9, {});
  EXPECT_TRUE(empty.ranges.empty());
  EXPECT_EQ(empty.encrypted, "");
}

TEST(Vp9Superframe, ParsesTheIndexAsADecoderDoes) {
  struct Case {
    const char* name;
    const char* frame;
    std::vector<uint32_t> sizes;  // empty: no index
    size_t index_size;
  };
  const Case cases[] = {
      {"two frames, one-byte sizes",
       "84a1a2"
       "86b1"
       "c10302c1",
       {3, 2},
       4},
      {"one frame, two-byte sizes",
       "86a1a2"
       "c80300c8",
       {3},
       4},
      {"bytes between frames and index",
       "86a1ee"
       "c002c0",
       {2},
       3},
      {"all eight frames",
       "8686868686868686"
       "c7"
       "0101010101010101"
       "c7",
       {1, 1, 1, 1, 1, 1, 1, 1},
       10},
      {"first marker byte differs",
       "86a1a2b1"
       "c00302c1",
       {},
       0},
      {"sizes exceed the frame",
       "86a1"
       "c10502c1",
       {},
       0},
      {"index longer than the frame", "0302c1", {}, 0},
      {"last byte no marker",
       "86a1a2b1"
       "e1",
       {},
       0},
  };
  for (const auto& c : cases) {
    const auto index = parse_vp9_superframe_index(from_hex(c.frame));
    ASSERT_EQ(index.has_value(), !c.sizes.empty()) << c.name;
    if (!index) continue;
    EXPECT_EQ(std::vector<uint32_t>(index->frame_sizes.begin(), index->frame_sizes.begin() + index->frame_count),
              c.sizes)
        << c.name;
    EXPECT_EQ(index->index_size, c.index_size) << c.name;
  }
}

TEST(Vp9Superframe, EveryFrameKeepsItsPrefixAndTheIndexStaysClear) {
  // A hidden inter frame, then a shown key frame (9-byte prefix), then the
  // index (sizes 3 and 12).
  const Split both = split(Codec::VP9, from_hex("84a1a2"
                                                "824983420009f0077608b1b2"
                                                "c1030cc1"));
  EXPECT_EQ(both.ranges, (std::vector<UnencryptedRange>{{0, 1}, {3, 9}, {15, 4}}));
  EXPECT_EQ(both.clear,
            "84"
            "824983420009f00776"
            "c1030cc1");
  EXPECT_EQ(both.encrypted,
            "a1a2"
            "08b1b2");

  // Bytes that no frame claims are encrypted; a malformed index is data of
  // a single frame.
  const Split gap = split(Codec::VP9, from_hex("86a1ee"
                                               "c002c0"));
  EXPECT_EQ(gap.ranges, (std::vector<UnencryptedRange>{{0, 1}, {3, 3}}));
  EXPECT_EQ(gap.encrypted, "a1ee");
  const Split malformed = split(Codec::VP9, from_hex("86a1"
                                                     "c10502c1"));
  EXPECT_EQ(malformed.ranges, (std::vector<UnencryptedRange>{{0, 1}}));
  EXPECT_EQ(malformed.encrypted, "a1c10502c1");
}

}  // namespace
}  // namespace quorlin::cryptor
