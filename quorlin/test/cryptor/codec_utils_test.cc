// Annex B processing on hand-built frames: start-code search, the H.264 and
// H.265 slice-header prefixes (emulation prevention, the 32-zero limit, the
// IRAP flag of H.265), the clear/encrypted split of process_frame with 3- and
// 4-byte start codes, two-byte H.265 headers and parameter sets, junk and
// truncated slices, and the post-encryption start-code check.
#include "quorlin/cryptor/codec_utils.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/bytes.h"
#include "quorlin/cryptor/frame_processors.h"

namespace base = ::quorlin::base;

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

TEST(FindNextStartCode, FindsThreeAndFourByteStartCodes) {
  const Bytes frame = from_hex(
      "000001"
      "67aa"
      "00000001"
      "68bb");
  const auto first = find_next_start_code(frame, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->nal_start, 3u);
  EXPECT_EQ(first->start_code_size, 3u);
  const auto second = find_next_start_code(frame, first->nal_start);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->nal_start, 9u);
  EXPECT_EQ(second->start_code_size, 4u);
  EXPECT_FALSE(find_next_start_code(frame, second->nal_start).has_value());
}

TEST(FindNextStartCode, NeedsAByteAfterTheStartCode) {
  EXPECT_FALSE(find_next_start_code(from_hex("000001"), 0).has_value());
  EXPECT_FALSE(find_next_start_code(from_hex("aa000001"), 0).has_value());
  EXPECT_TRUE(find_next_start_code(from_hex("00000165"), 0).has_value());
  EXPECT_FALSE(find_next_start_code(from_hex("0000"), 0).has_value());
  EXPECT_FALSE(find_next_start_code({}, 0).has_value());
  EXPECT_FALSE(find_next_start_code(from_hex("0000020000030001ff"), 0).has_value());
}

TEST(FindNextStartCode, AgreesWithAPlainScan) {
  // Short buffers rich in 00 and 01 bytes, and long ones where zeros are
  // rare (as in encoded or encrypted data, where whole blocks are skipped;
  // the last ones span several of the widest blocks), searched from every
  // position.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  const uint8_t dense[] = {0x00, 0x00, 0x00, 0x01, 0x01, 0x03, 0x80};
  for (int round = 0; round < 320; ++round) {
    const bool sparse = round >= 200;
    const size_t sparse_size = round >= 300 ? 1000 + next() % 2000 : 64 + next() % 400;
    Bytes bytes(sparse ? sparse_size : static_cast<size_t>(round % 40));
    for (uint8_t& b : bytes) {
      b = sparse ? static_cast<uint8_t>(next() % 40 == 0 ? next() % 2 : 0x20 + next() % 200)
                 : dense[next() % sizeof(dense)];
    }
    // Plant a few 3- and 4-byte start codes in the long buffers.
    for (int k = 0; sparse && k < 3; ++k) {
      const size_t at = next() % (bytes.size() - 4);
      const Bytes code = next() % 2 ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
      std::copy(code.begin(), code.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (size_t from = 0; from <= bytes.size(); ++from) {
      std::optional<StartCode> expected;
      for (size_t p = from; p + 3 < bytes.size(); ++p) {
        if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
          expected = StartCode{p + 3, p > 0 && bytes[p - 1] == 0 ? size_t{4} : size_t{3}};
          break;
        }
      }
      for (StartCodeScan scan : {StartCodeScan::kPortable, StartCodeScan::kAvx2, StartCodeScan::kAvx512}) {
        if (!start_code_scan_supported(scan)) continue;
        const auto found = find_next_start_code(bytes, from, scan);
        ASSERT_EQ(found.has_value(), expected.has_value()) << to_hex(bytes) << " from " << from;
        if (found) {
          EXPECT_EQ(found->nal_start, expected->nal_start);
          EXPECT_EQ(found->start_code_size, expected->start_code_size);
        }
      }
      const auto fastest = find_next_start_code(bytes, from);
      EXPECT_EQ(fastest.has_value(), expected.has_value());
    }
  }
}

struct SliceHeaderCase {
  const char* name;
  const char* payload;
  uint16_t expected;
};

TEST(BytesCoveringSliceHeader, CountsTheBytesOfThreeExpGolombValues) {
  const SliceHeaderCase cases[] = {
      // 1 1 1: three zeros in three bits; the byte holding bit 3 counts.
      {"three one-bit values", "e0", 1},
      // 0001000 (7), 1 (0), 011 (2): 11 bits, ending inside the second byte.
      {"longer values", "1160", 2},
      // 00 00 03 skipped at bit 16; then 1 with a 16-bit suffix, 1, 1.
      {"emulation prevention byte",
       "000003"
       "8000"
       "e0",
       6},
      // An 03 that a suffix jumps over is data: 31 zeros, a 1, a 31-bit
      // suffix covering 00 00 03, then two one-bit values.
      {"03 inside a suffix",
       "00000001"
       "000003"
       "01"
       "e0",
       9},
      {"32 leading zeros", "00000000ff", 0},
      {"31 leading zeros then a one",
       "00000001"
       "ffffffff"
       "ff",
       9},
      // Running out of payload: the count still covers the scan position.
      {"payload too short", "00", 2},
      {"empty payload", "", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_covering_slice_header(from_hex(c.payload)), c.expected) << c.name;
  }
}

// The count read bit by bit, each emulation prevention byte met at a byte
// boundary skipped: what bytes_covering_fields must give however it reads.
uint16_t covering_bit_by_bit(const Bytes& payload, const std::vector<HeaderField>& fields) {
  auto bit_at = [&payload](uint64_t bit) { return (payload[bit / 8] >> (7 - bit % 8)) & 1; };
  uint64_t bit = 0;
  uint64_t zeros = 0;
  size_t parsed = 0;
  while (bit < 8 * payload.size() && parsed < fields.size()) {
    const size_t i = bit / 8;
    if (bit % 8 == 0 && i >= 2 && payload[i] == 3 && payload[i - 1] == 0 && payload[i - 2] == 0) {
      bit += 8;
    } else if (fields[parsed] == HeaderField::kFlag) {
      ++bit;
      ++parsed;
    } else if (bit_at(bit)) {
      bit += zeros + 1;
      zeros = 0;
      ++parsed;
    } else {
      ++bit;
      if (++zeros == 32) return 0;
    }
  }
  return bit / 8 + 1 <= 0xFFFF ? static_cast<uint16_t>(bit / 8 + 1) : 0;
}

TEST(BytesCoveringFields, AgreesWithAReadingBitByBit) {
  // Payloads from 0 to 12 bytes, mostly zero bits (long values, runs of
  // zeros reaching 00 00 03 and the 32-zero limit), with field lists of the
  // H.264 and H.265 slice headers.
  const std::vector<std::vector<HeaderField>> lists = {
      {HeaderField::kExpGolomb, HeaderField::kExpGolomb, HeaderField::kExpGolomb},
      {HeaderField::kFlag, HeaderField::kExpGolomb},
      {HeaderField::kFlag, HeaderField::kFlag, HeaderField::kExpGolomb},
  };
  const uint8_t bytes[] = {0x00, 0x00, 0x03, 0x01, 0x80, 0x40, 0x10, 0xff, 0x2a, 0x07};
  uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 20000; ++round) {
    Bytes payload(next() % 13);
    for (uint8_t& b : payload) b = bytes[next() % sizeof bytes];
    for (const auto& fields : lists) {
      ASSERT_EQ(bytes_covering_fields(payload, fields), covering_bit_by_bit(payload, fields)) << to_hex(payload);
    }
  }
}

TEST(BytesCoveringH265SliceHeader, FlagsThenThePictureParameterSetId) {
  struct Case {
    const char* name;
    const char* payload;
    bool irap;
    uint16_t expected;
  };
  const Case cases[] = {
      // first_slice_segment_in_pic_flag 1, pps id 0 ("1"): two bits.
      {"first segment", "c0", false, 1},
      // Both flags, then pps id 3 ("00100"): seven bits.
      {"IRAP, pps id 3", "c8", true, 1},
      // Flag 0, then seven zeros, a 1 and a 7-bit suffix end at bit 16: the
      // byte holding the next unread bit counts too.
      {"value ending at a byte boundary", "008000", false, 3},
      // The same bytes with the second flag of an IRAP picture: one zero
      // less before the 1, so the value ends at bit 15.
      {"the IRAP flag shifts the value", "008000", true, 2},
      // Two zero flags and 14 zeros reach 00 00 03 at bit 16: skipped, the 1
      // follows at bit 24 and its 14-bit suffix ends at bit 39.
      {"emulation prevention byte", "000003c0", true, 5},
      {"32 leading zeros", "0000000000", false, 0},
      {"empty payload", "", true, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_covering_h265_slice_header(from_hex(c.payload), c.irap), c.expected) << c.name;
  }
}

struct Split {
  std::vector<UnencryptedRange> ranges;
  std::string clear;
  std::string encrypted;
};

Split split(Codec codec, const std::string& frame_hex) {
  const Bytes frame = from_hex(frame_hex);
  OutgoingFrameProcessor processor;
  processor.reset(codec, frame.size());
  EXPECT_TRUE(process_frame(processor, codec, frame).has_value()) << frame_hex;
  return {processor.unencrypted_ranges(), to_hex(processor.unencrypted_bytes()), to_hex(processor.encrypted_bytes())};
}

TEST(ProcessFrame, ParameterSetsAndSliceHeaderStayClear) {
  // SPS, PPS and an IDR slice behind 3-byte start codes: one merged range.
  const Split s = split(Codec::H264,
                        "000001"
                        "67aabb"
                        "000001"
                        "68cc"
                        "000001"
                        "65e0"
                        "d1d2d3");
  EXPECT_EQ(s.ranges, (std::vector<UnencryptedRange>{{0, 19}}));
  EXPECT_EQ(s.clear,
            "00000001"
            "67aabb"
            "00000001"
            "68cc"
            "00000001"
            "65e0");
  EXPECT_EQ(s.encrypted, "d1d2d3");
}

TEST(ProcessFrame, FourByteStartCodesStayFourBytes) {
  const Split s = split(Codec::H264,
                        "00000001"
                        "41e0"
                        "a1a2"
                        "00000001"
                        "01e0"
                        "b1");
  EXPECT_EQ(s.ranges, (std::vector<UnencryptedRange>{{0, 6}, {8, 6}}));
  EXPECT_EQ(s.clear,
            "00000001"
            "41e0"
            "00000001"
            "01e0");
  EXPECT_EQ(s.encrypted,
            "a1a2"
            "b1");
}

TEST(ProcessFrame, JunkAndATrailingHeaderByteAreDropped) {
  const Split s = split(Codec::H264,
                        "abcd"
                        "000001"
                        "65e0"
                        "77"
                        "000001"
                        "65");
  EXPECT_EQ(s.ranges, (std::vector<UnencryptedRange>{{0, 6}}));
  EXPECT_EQ(s.clear,
            "00000001"
            "65e0");
  EXPECT_EQ(s.encrypted, "77");
}

TEST(ProcessFrame, ShortFramesAndFramesWithoutStartCodes) {
  const Split tiny = split(Codec::H264, "000001");
  EXPECT_TRUE(tiny.ranges.empty());
  EXPECT_EQ(tiny.encrypted, "000001");
  const Split none = split(Codec::H264, "0102030405060708");
  EXPECT_TRUE(none.ranges.empty());
  EXPECT_EQ(none.clear, "");
  EXPECT_EQ(none.encrypted, "");
  const Split opus = split(Codec::OPUS, "000001650102");
  EXPECT_TRUE(opus.ranges.empty());
  EXPECT_EQ(opus.encrypted, "000001650102");
}

TEST(ProcessFrame, H265HeadersParameterSetsAndSlicePrefixesStayClear) {
  // Delimiter, VPS, SPS, PPS and an IDR_W_RADL slice (type 19, IRAP) behind
  // 3-byte start codes: one merged range, ending after the byte that holds
  // both flags and the pps id.
  const Split idr = split(Codec::H265,
                          "000001"
                          "460150"
                          "000001"
                          "40010c"
                          "000001"
                          "420101"
                          "000001"
                          "4401c1"
                          "000001"
                          "2601e0"
                          "d1d2");
  EXPECT_EQ(idr.ranges, (std::vector<UnencryptedRange>{{0, 35}}));
  EXPECT_EQ(idr.clear,
            "00000001"
            "460150"
            "00000001"
            "40010c"
            "00000001"
            "420101"
            "00000001"
            "4401c1"
            "00000001"
            "2601e0");
  EXPECT_EQ(idr.encrypted, "d1d2");

  // Two TRAIL_R slice segments (type 1), the second not first in its
  // picture, and an SEI (type 39) kept whole; a NAL unit whose first byte
  // ends the frame is dropped.
  const Split trail = split(Codec::H265,
                            "00000001"
                            "020140"
                            "a1a2"
                            "000001"
                            "4e01"
                            "050000"
                            "00000001"
                            "0201c0"
                            "b1"
                            "000001"
                            "02");
  EXPECT_EQ(trail.ranges, (std::vector<UnencryptedRange>{{0, 7}, {9, 16}}));
  EXPECT_EQ(trail.clear,
            "00000001"
            "020140"
            "00000001"
            "4e01"
            "050000"
            "00000001"
            "0201c0");
  EXPECT_EQ(trail.encrypted,
            "a1a2"
            "b1");
}

TEST(ProcessFrame, SlicePrefixPastItsNalUnitFails) {
  const std::pair<Codec, const char*> frames[] = {
      {Codec::H264,
       "000001"
       "6500"},  // the prefix runs past the frame
      {Codec::H264,
       "000001"
       "4180"
       "000001"
       "67ffffffff"},  // the prefix runs into the next NAL unit
      {Codec::H265,
       "000001"
       "2601"},  // an IDR slice with nothing after its header
      {Codec::H265,
       "000001"
       "0201"
       "000001"
       "4401c1"},  // a slice whose header is followed by the next start code
  };
  for (const auto& [codec, hex] : frames) {
    const Bytes frame = from_hex(hex);
    OutgoingFrameProcessor processor;
    processor.reset(codec, frame.size());
    const auto status = process_frame(processor, codec, frame);
    ASSERT_FALSE(status.has_value()) << hex;
    EXPECT_EQ(status.error(), FrameProcessingError::SlicePrefixPastNalUnit);
  }
}

TEST(ProcessFrame, CodecsWithoutRulesAreRefused) {
  for (Codec codec : {Codec::UNKNOWN}) {
    OutgoingFrameProcessor processor;
    processor.reset(codec, 4);
    const auto status = process_frame(processor, codec, from_hex("01020304"));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), FrameProcessingError::UnsupportedCodec);
  }
}

struct StartCodeCheckCase {
  const char* name;
  const char* frame;
  std::vector<UnencryptedRange> ranges;
  bool expected;
};

TEST(EncryptedSectionsBreakNalUnits, StartCodesInWidenedRunsAndTrailerAndRunsEndingNalUnitsInZero) {
  const StartCodeCheckCase cases[] = {
      {"clean",
       "00000001"
       "65e0"
       "112233"
       "aabb",
       {{0, 6}},
       false},
      {"inside ciphertext",
       "00000001"
       "65e0"
       "11000001"
       "22",
       {{0, 6}},
       true},
      {"straddles the start of a run",
       "00000001"
       "670000"
       "0155",
       {{0, 7}},
       true},
      {"straddles the end of a run",
       "00000001"
       "aabb0000"
       "01657788",
       {{0, 4}, {8, 4}},
       true},
      {"01 last byte of the window",
       "00000001"
       "aabbcc00"
       "0001657788ff",
       {{0, 4}, {8, 6}},
       false},
      {"inside the trailer",
       "00000001"
       "6742"
       "a0a1000001a5a6a7"
       "010006"
       "0efafa",
       {{0, 6}},
       true},
      {"no ranges", "a1a2a3a4000001ff", {}, true},
      // Parsers take a 00 that ends a NAL unit for padding and drop it.
      {"run ends a NAL unit in 00",
       "00000001"
       "4e01"
       "a1a200"
       "00000001"
       "4e01"
       "b1b2"
       "0100050402fafa",
       {{0, 6}, {9, 6}},
       true},
      {"00 inside a run before a NAL unit",
       "00000001"
       "4e01"
       "a100a2"
       "00000001"
       "4e01"
       "b1b2"
       "0100050402fafa",
       {{0, 6}, {9, 6}},
       false},
      {"run ends the body in 00, the trailer follows",
       "00000001"
       "4e01"
       "a1a200"
       "0100060ffafa",
       {{0, 6}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encrypted_sections_break_nal_units(from_hex(c.frame), c.ranges), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorlin::cryptor
