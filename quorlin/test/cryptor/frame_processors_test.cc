// The protected frame format: trailer layout of the worked examples, range
// merging, assembly limits, interleaving, and the parser's validation of
// malformed trailers (table below).
#include "quorlin/cryptor/frame_processors.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace base = ::quorlin::base;

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

// Eight ascending, distinct bytes, so a shifted, cut or reversed tag shows up at once in a hex
// comparison.
const TruncatedTag kTag = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
// The same bytes as kTag in hex. The expected frames are built from this string, so the two must
// change together.
const std::string kTagHex = "a0a1a2a3a4a5a6a7";

Bytes filled(size_t size, uint8_t value) { return Bytes(size, value); }

// The processor keeps views of the to-be-encrypted bytes, as of a frame that
// outlives assembly: the tests keep theirs here.
base::ByteView hold(Bytes bytes) {
  // Growing a deque at its end leaves the existing elements where they are, so views handed out
  // earlier stay valid. Nothing is ever removed: the bytes live until the test program ends.
  static std::deque<Bytes> held;
  // The view must be of the stored element, which emplace_back returns; a view of the parameter
  // would dangle once this function returns.
  return held.emplace_back(std::move(bytes));
}

// Assembles whatever the processor holds, with the encrypted bytes left
// unsealed (the format does not care), into an output of `room` bytes.
std::optional<Bytes> assemble(OutgoingFrameProcessor& processor, uint32_t nonce, size_t room) {
  Bytes out;
  // Out starts empty, which is why the size returned can be compared with out.size() below. On
  // failure the caller gets nullopt and never sees what was written to it.
  const auto size = processor.assemble(nonce, kTag, room, out);
  if (!size) return std::nullopt;
  EXPECT_EQ(*size, out.size());
  return out;
}

TEST(OutgoingFrameProcessor, OpusTrailerForNonce300) {
  OutgoingFrameProcessor processor;
  processor.reset(Codec::OPUS, 5);
  processor.add_encrypted(hold(from_hex("0102030405")));
  const auto frame = assemble(processor, 300, 5 + 75);
  ASSERT_TRUE(frame.has_value());
  // 300 is 2 * 128 + 44: the low seven bits 0x2c with the continuation bit give ac, then 02. The
  // trailer is tag 8, nonce 2, no ranges, size byte 1 and marker 2, together 13 = 0d.
  EXPECT_EQ(to_hex(*frame), "0102030405" + kTagHex + "ac020dfafa");
  EXPECT_EQ(frame->size(), 18u);  // body 5, trailer 13
}

TEST(OutgoingFrameProcessor, RangeListEncodingAndTrailerSize) {
  OutgoingFrameProcessor processor;
  processor.reset(Codec::H264, 105);
  processor.add_unencrypted(filled(6, 0x11));
  processor.add_encrypted(hold(filled(94, 0x22)));
  processor.add_unencrypted(filled(5, 0x33));
  // Offsets count from the start of the whole body, encrypted bytes included: 6 + 94 = 100.
  ASSERT_EQ(processor.unencrypted_ranges(), (std::vector<UnencryptedRange>{{0, 6}, {100, 5}}));
  const auto frame = assemble(processor, 1, 105 + 75);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 105u + 16u);
  // Each range is written as offset then size, and the second offset is absolute (0x64 = 100), not
  // the distance from the first range. The size byte 0x10 covers tag 8, nonce 1, ranges 4, itself
  // and the marker.
  EXPECT_EQ(to_hex(base::ByteView(*frame).subspan(105)), kTagHex + "01" + "00066405" + "10fafa");
  // The body keeps the byte order: clear, encrypted, clear.
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 6), filled(6, 0x11));
  EXPECT_EQ(Bytes(frame->begin() + 6, frame->begin() + 100), filled(94, 0x22));
  EXPECT_EQ(Bytes(frame->begin() + 100, frame->begin() + 105), filled(5, 0x33));
}

TEST(OutgoingFrameProcessor, AdjacentClearRunsMergeIntoOneRange) {
  OutgoingFrameProcessor processor;
  processor.reset(Codec::H264, 16);
  processor.add_unencrypted(filled(2, 1));
  processor.add_unencrypted(filled(3, 2));
  EXPECT_EQ(processor.unencrypted_ranges(), (std::vector<UnencryptedRange>{{0, 5}}));
  processor.add_encrypted(hold(filled(4, 3)));
  processor.add_unencrypted(filled(1, 4));
  // The four encrypted bytes separate the runs, so the new one starts its own range at 5 + 4 = 9.
  EXPECT_EQ(processor.unencrypted_ranges(), (std::vector<UnencryptedRange>{{0, 5}, {9, 1}}));
  // The index counts clear and encrypted bytes alike: 2 + 3 + 4 + 1.
  EXPECT_EQ(processor.frame_index(), 10u);
  // An empty clear run adds no range of size 0.
  processor.add_encrypted(hold(filled(2, 5)));
  // The frame index is 12 here and the last range ends at 10, so there is nothing to merge with; a
  // range {12, 0} would appear if empty runs were recorded.
  processor.add_unencrypted({});
  EXPECT_EQ(processor.unencrypted_ranges(), (std::vector<UnencryptedRange>{{0, 5}, {9, 1}}));

  // reset empties everything for the next frame.
  processor.reset(Codec::OPUS, 3);
  EXPECT_TRUE(processor.unencrypted_ranges().empty());
  EXPECT_TRUE(processor.unencrypted_bytes().empty());
  EXPECT_TRUE(processor.encrypted_bytes().empty());
  // The index has to restart along with the lists, since the offsets of the next frame's ranges
  // are counted from it.
  EXPECT_EQ(processor.frame_index(), 0u);
  EXPECT_EQ(processor.codec(), Codec::OPUS);
}

TEST(OutgoingFrameProcessor, AllClearBodyStillCarriesAFullTrailer) {
  OutgoingFrameProcessor processor;
  processor.reset(Codec::H264, 4);
  processor.add_unencrypted(from_hex("00000001"));
  const auto frame = assemble(processor, 2, 4 + 75);
  ASSERT_TRUE(frame.has_value());
  // One range (0, 4) covers the body and nothing is encrypted, yet the tag and nonce are still
  // written: 8 + 1 + 2 + 3 = 14 = 0e.
  EXPECT_EQ(to_hex(*frame), "00000001" + kTagHex + "02" + "0004" + "0efafa");
}

TEST(OutgoingFrameProcessor, AssemblyFailsWhenTheFrameDoesNotFit) {
  OutgoingFrameProcessor processor;
  processor.reset(Codec::OPUS, 10);
  processor.add_encrypted(hold(filled(10, 5)));
  // Body and tag must fit, then the whole trailer (8 + 1 + 3 = 12 bytes).
  EXPECT_FALSE(assemble(processor, 1, 17).has_value());
  // 21 bytes hold body and tag (18) but are one short of the whole frame, so this reaches the
  // second limit, where 17 already fails the first.
  EXPECT_FALSE(assemble(processor, 1, 21).has_value());
  // An exact fit is enough. The failed attempts have left the processor's contents intact, so it
  // can be assembled again.
  EXPECT_TRUE(assemble(processor, 1, 22).has_value());
}

TEST(OutgoingFrameProcessor, MaxProtectedSizeIsRoomForAnyNonce) {
  OutgoingFrameProcessor processor;
  // The 300 given here differs from the 209 bytes added below; the sizes expected at the end
  // follow the bytes added.
  processor.reset(Codec::H264, 300);
  processor.add_unencrypted(filled(6, 1));
  processor.add_encrypted(hold(filled(200, 2)));
  processor.add_unencrypted(filled(3, 3));
  // Ranges (0, 6) and (206, 3): 2 + 3 bytes.
  for (uint32_t nonce : {1u, 300u, 16777216u, 0xFFFFFFFFu}) {
    // The four nonces take 1, 2, 4 and 5 bytes, and the same room must do for each of them.
    const auto frame = assemble(processor, nonce, processor.max_protected_size());
    ASSERT_TRUE(frame.has_value()) << nonce;
    EXPECT_EQ(frame->size(), 209 + processor.trailer_size(nonce)) << nonce;
    // The trailer size is the third byte from the end, just before the two marker bytes; a parser
    // finds the start of the trailer from it.
    EXPECT_EQ((*frame)[frame->size() - 3], processor.trailer_size(nonce)) << nonce;
  }
  EXPECT_EQ(processor.trailer_size(1), 8u + 1 + 5 + 3);
  // The same sum as for nonce 1, with the nonce at its longest, 5 bytes for 32 bits.
  EXPECT_EQ(processor.max_protected_size(), 209u + 8 + 5 + 5 + 3);
}

TEST(OutgoingFrameProcessor, TrailerLongerThan255BytesFails) {
  // After 200 encrypted bytes every range takes 2 offset bytes and 1 size
  // byte: 81 ranges give a trailer of 8 + 1 + 243 + 3 = 255 bytes, an 82nd
  // (offset 16481, 3 bytes) one of 259.
  auto build = [](OutgoingFrameProcessor& processor, int ranges) {
    processor.reset(Codec::H264, 20000);
    processor.add_encrypted(hold(filled(200, 1)));
    for (int i = 0; i < ranges; ++i) {
      processor.add_unencrypted(filled(1, 0));
      // Without encrypted bytes in between, the one-byte clear runs would merge into a single
      // range and the trailer would stay short.
      processor.add_encrypted(hold(filled(200, 1)));
    }
  };
  OutgoingFrameProcessor processor;
  build(processor, 81);
  const auto longest = assemble(processor, 1, 20000);
  ASSERT_TRUE(longest.has_value());
  // 255 is the largest value the single size byte can hold.
  EXPECT_EQ((*longest)[longest->size() - 3], 255);
  build(processor, 82);
  // The body is 200 + 82 * 201 = 16682 bytes, and even with a trailer of 259 it would fit into
  // 20000, so the failure comes from the trailer's length and not from the room.
  EXPECT_FALSE(assemble(processor, 1, 20000).has_value());
}

TEST(ReconstructFrame, WritesEveryClearAndOtherByte) {
  // Clear runs longer than the gaps between them, and a tail of other bytes.
  const std::vector<UnencryptedRange> ranges = {{0, 4}, {5, 6}, {12, 3}};
  const Bytes clear = from_hex(
      "c0c1c2c3"
      "c4c5c6c7c8c9"
      "cacbcc");
  // The gaps are at offsets 4 and 11, one byte each; the last range ends at 15, and the two
  // remaining bytes follow it.
  const Bytes other = from_hex(
      "e0"
      "e1"
      "e2e3");
  Bytes out = {0xAA};  // appended to
  // The result counts only the bytes appended, 13 + 4 = 17, and leaves out the AA already there.
  EXPECT_EQ(reconstruct_frame(ranges, clear, other, out), clear.size() + other.size());
  out.erase(out.begin());
  EXPECT_EQ(to_hex(out),
            "c0c1c2c3"
            "e0"
            "c4c5c6c7c8c9"
            "e1"
            "cacbcc"
            "e2e3");
}

// --- Parsing ----------------------------------------------------------------

// body ‖ tag ‖ nonce/range area ‖ trailer size ‖ FA FA, the size byte given
// explicitly so that malformed values can be written.
Bytes frame_with_area(const Bytes& body, const std::string& area_hex, int size_byte = -1) {
  Bytes frame = body;
  frame.insert(frame.end(), kTag.begin(), kTag.end());
  const Bytes area = from_hex(area_hex);
  frame.insert(frame.end(), area.begin(), area.end());
  // A negative size_byte asks for the true size, tag 8 plus area plus 3; any other value, zero
  // included, is written as given.
  frame.push_back(static_cast<uint8_t>(size_byte >= 0 ? size_byte : static_cast<int>(8 + area.size() + 3)));
  frame.push_back(0xFA);
  frame.push_back(0xFA);
  return frame;
}

struct MalformedCase {
  const char* name;
  Bytes frame;
};

TEST(IncomingFrameProcessor, MalformedTrailersAreNotProtectedFrames) {
  const Bytes body = filled(20, 0x42);
  // A one-byte nonce and no ranges: 20 + 12 = 32 bytes. The marker cases below each change or drop
  // one byte of it.
  const Bytes good = frame_with_area(body, "01");
  Bytes last_marker_byte = good;
  last_marker_byte[good.size() - 1] = 0xFB;
  Bytes first_marker_byte = good;
  first_marker_byte[good.size() - 2] = 0xAF;
  const Bytes cut_marker(good.begin(), good.end() - 1);
  // Several cases sit right at a limit. The size 33 is one more than the 32-byte frame. The ranges
  // (5, 10) and (12, 3) overlap because the first ends at 15. The range (0, 35) is one byte longer
  // than its 34-byte frame. The offset 4294967295 plus 5 would wrap to 4 in 32 bits and look
  // valid.
  const MalformedCase cases[] = {
      {"empty", {}},
      {"shorter than 11 bytes", from_hex("a0a1a2a3a4a5a60afafa")},
      {"11 bytes with an empty nonce area", from_hex(kTagHex + "0bfafa")},
      {"last marker byte wrong", last_marker_byte},
      {"first marker byte wrong", first_marker_byte},
      {"marker cut off", cut_marker},
      {"trailer size 10", frame_with_area(body, "01", 10)},
      {"trailer size beyond the frame", frame_with_area(body, "01", 8 + 1 + 3 + 21)},
      {"nonce runs into the trailer size byte", frame_with_area(body, "81")},
      {"range list ends with an offset", frame_with_area(body, "0105")},
      {"range size incomplete", frame_with_area(body, "010585")},
      {"overlapping ranges", frame_with_area(body, "01050a0c03")},
      {"last range past the frame", frame_with_area(body,
                                                    "01"
                                                    "0023")},
      {"range end saturates instead of wrapping", frame_with_area(body,
                                                                  "01"
                                                                  "ffffffff0f"
                                                                  "05")},
  };
  IncomingFrameProcessor processor;
  for (const auto& c : cases) {
    processor.parse_protected_frame(c.frame);
    EXPECT_FALSE(processor.is_encrypted()) << c.name;
    EXPECT_EQ(processor.frame_nonce(), kNoFrameNonce) << c.name;
  }
}

TEST(IncomingFrameProcessor, ParsesTagNonceRangesAndSplitsTheBody) {
  Bytes body;
  // Each byte's value is its offset, so the expected strings below read directly as positions in
  // the body.
  for (int i = 0; i < 20; ++i) body.push_back(static_cast<uint8_t>(i));
  IncomingFrameProcessor processor;
  // Ranges (5, 10) and (15, 3): adjacent, accepted.
  const Bytes frame = frame_with_area(body,
                                      "ac02"
                                      "050a"
                                      "0f03");
  processor.parse_protected_frame(frame);
  ASSERT_TRUE(processor.is_encrypted());
  EXPECT_EQ(processor.frame_nonce(), 300u);
  EXPECT_EQ(processor.tag(), kTag);
  // The parser keeps adjacent ranges as they were sent, whereas the outgoing side merges them.
  EXPECT_EQ(processor.unencrypted_ranges(), (std::vector<UnencryptedRange>{{5, 10}, {15, 3}}));
  EXPECT_EQ(to_hex(processor.authenticated_bytes()),
            "05060708090a0b0c0d0e"
            "0f1011");
  // Bytes 0 to 4 lie before the first range and 18 to 19 after the second; the empty gap at 15
  // adds nothing.
  EXPECT_EQ(to_hex(processor.encrypted_bytes()),
            "0001020304"
            "1213");
  EXPECT_EQ(processor.received_size(), 20u + 8 + 6 + 3);

  // Interleaving the parts restores the body.
  Bytes out;
  EXPECT_EQ(processor.reconstruct_frame(out), body.size());
  EXPECT_EQ(out, body);
}

TEST(IncomingFrameProcessor, AcceptsLongNoncesAndRangesReachingIntoTheTrailer) {
  const Bytes body = filled(20, 0x42);
  IncomingFrameProcessor processor;
  // A six-byte nonce: only its low 32 bits count (2^35 + 7 gives 7).
  processor.parse_protected_frame(frame_with_area(body, "878080808001"));
  ASSERT_TRUE(processor.is_encrypted());
  EXPECT_EQ(processor.frame_nonce(), 7u);

  // A last range from offset 10 to the frame's end (20 + 8 + 3 + 3 = 34):
  // trailer bytes become authenticated and there is no ciphertext tail.
  const Bytes frame = frame_with_area(body,
                                      "01"
                                      "0a18");
  ASSERT_EQ(frame.size(), 34u);
  processor.parse_protected_frame(frame);
  ASSERT_TRUE(processor.is_encrypted());
  // Ten bytes of the body and all 14 of the trailer. The processor is reused, so nothing of the
  // previous frame may remain in these results.
  EXPECT_EQ(processor.authenticated_bytes().size(), 24u);
  EXPECT_EQ(to_hex(processor.encrypted_bytes()), to_hex(filled(10, 0x42)));

  // Nonce 2^24 and the largest nonce, in 4 and 5 bytes.
  processor.parse_protected_frame(frame_with_area(body, "80808008"));
  EXPECT_EQ(processor.frame_nonce(), 16777216u);
  processor.parse_protected_frame(frame_with_area(body, "ffffffff0f"));
  EXPECT_EQ(processor.frame_nonce(), 4294967295u);
}

TEST(IncomingFrameProcessor, RoundTripsAnAssembledFrame) {
  OutgoingFrameProcessor out;
  out.reset(Codec::H264, 300);
  out.add_unencrypted(filled(5, 0x01));
  out.add_encrypted(hold(filled(200, 0x02)));
  out.add_unencrypted(filled(130, 0x03));
  out.add_encrypted(hold(filled(7, 0x04)));
  // The body is 342 bytes although reset was given 300. Nonce, second offset (205) and second size
  // (130) each take more than one byte, so the round trip covers long numbers in each place.
  const auto frame = assemble(out, 16777217, 342 + 75);
  ASSERT_TRUE(frame.has_value());

  IncomingFrameProcessor in;
  in.parse_protected_frame(*frame);
  ASSERT_TRUE(in.is_encrypted());
  EXPECT_EQ(in.frame_nonce(), 16777217u);
  EXPECT_EQ(in.unencrypted_ranges(), out.unencrypted_ranges());
  EXPECT_TRUE(base::equal(in.authenticated_bytes(), out.unencrypted_bytes()));
  // These match only because assemble leaves the encrypted bytes unsealed; a real cipher would
  // change them.
  EXPECT_TRUE(base::equal(in.encrypted_bytes(), out.encrypted_bytes()));
}

}  // namespace
}  // namespace quorlin::cryptor
