// AV1 frames: OBU parsing and its refusals, the body written for the AV1 RTP
// path (minimal size fields; temporal delimiters, tile lists and padding left
// out; headers and sequence headers clear), the carrier OBU with its signal,
// what a receiver makes of forged or damaged carriers, and real encoder
// output (quorlin/test/fixtures/av1) through encryptor, a simulated RTP
// packetizer and depacketizer, and decryptor.
//
// Expected bodies are rebuilt here with an OBU walker of the test's own.
#include "quorlin/cryptor/av1.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "quorlin/cryptor/decryptor.h"
#include "quorlin/cryptor/encryptor.h"
#include "quorlin/cryptor/frame_processors.h"
#include "quorlin/cryptor/leb128.h"
#include "shared_dir.h"
#include "test_support.h"

namespace base = ::quorlin::base;

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::ByteView;
using base::from_hex;
using base::to_hex;

// --- The test's own view of OBU sequences --------------------------------------

struct WalkedObu {
  uint8_t header = 0;
  size_t begin = 0;          // header byte
  size_t payload_begin = 0;  // after header, extension and size field
  size_t end = 0;
  bool minimal_size = true;  // size field present and as short as it can be
  int type() const { return (header >> 3) & 15; }
  bool has_extension() const { return (header & 4) != 0; }
};

// The OBUs of a well-formed sequence; `complete` is false when the bytes end
// inside an OBU or a size points past them.
std::vector<WalkedObu> walk_obus(ByteView bytes, bool& complete) {
  std::vector<WalkedObu> obus;
  complete = false;
  size_t at = 0;
  while (at < bytes.size()) {
    WalkedObu obu;
    obu.begin = at;
    obu.header = bytes[at++];
    if (obu.has_extension()) ++at;
    if (at > bytes.size()) return obus;
    if ((obu.header & 2) == 0) {
      obu.minimal_size = false;
      obu.payload_begin = at;
      obu.end = bytes.size();
    } else {
      uint64_t size = 0;
      int shift = 0;
      size_t field = 0;
      while (true) {
        if (at >= bytes.size() || shift > 56) return obus;
        const uint8_t b = bytes[at++];
        ++field;
        size |= uint64_t{b & 0x7Fu} << shift;
        shift += 7;
        if ((b & 0x80) == 0) break;
      }
      if (size > bytes.size() - at) return obus;
      obu.minimal_size = field == leb128_size(size);
      obu.payload_begin = at;
      obu.end = at + size;
    }
    at = obu.end;
    obus.push_back(obu);
  }
  complete = true;
  return obus;
}

bool dropped_on_the_way(int type) { return type == 2 || type == 8 || type == 15; }

void append(Bytes& to, ByteView bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Header (with the size flag), extension byte and minimal size field.
Bytes obu_prefix(ByteView bytes, const WalkedObu& obu) {
  Bytes prefix = {static_cast<uint8_t>(obu.header | 2)};
  if (obu.has_extension()) prefix.push_back(bytes[obu.begin + 1]);
  for (uint64_t size = obu.end - obu.payload_begin;; size >>= 7) {
    prefix.push_back(static_cast<uint8_t>((size & 0x7F) | (size > 0x7F ? 0x80 : 0)));
    if (size <= 0x7F) break;
  }
  return prefix;
}

// What an AV1 RTP packetizer and depacketizer make of a frame: OBUs of types
// 2, 8 and 15 dropped, every other one sent without its size field and
// written back with a minimal one. Empty when the frame is no OBU sequence.
Bytes through_rtp(ByteView frame) {
  bool complete = false;
  const std::vector<WalkedObu> obus = walk_obus(frame, complete);
  Bytes out;
  if (!complete) return out;
  for (const WalkedObu& obu : obus) {
    if (dropped_on_the_way(obu.type())) continue;
    append(out, obu_prefix(frame, obu));
    append(out, frame.subspan(obu.payload_begin, obu.end - obu.payload_begin));
  }
  return out;
}

struct ExpectedFrame {
  Bytes body;
  std::vector<UnencryptedRange> ranges;
};

void add(ExpectedFrame& expected, ByteView bytes, bool clear) {
  const auto offset = static_cast<uint32_t>(expected.body.size());
  append(expected.body, bytes);
  if (!clear || bytes.empty()) return;
  if (!expected.ranges.empty() && expected.ranges.back().offset + expected.ranges.back().size == offset) {
    expected.ranges.back().size += static_cast<uint32_t>(bytes.size());
  } else {
    expected.ranges.push_back({offset, static_cast<uint32_t>(bytes.size())});
  }
}

// The body the encryptor should write for `frame`: the carried OBUs, each
// prefix clear, sequence header payloads clear, other payloads encrypted.
ExpectedFrame expected_layout(ByteView frame) {
  bool complete = false;
  const std::vector<WalkedObu> obus = walk_obus(frame, complete);
  EXPECT_TRUE(complete);
  ExpectedFrame expected;
  for (const WalkedObu& obu : obus) {
    if (dropped_on_the_way(obu.type())) continue;
    add(expected, obu_prefix(frame, obu), true);
    add(expected, frame.subspan(obu.payload_begin, obu.end - obu.payload_begin), obu.type() == 1);
  }
  return expected;
}

// A trailer read from the end: its size and the range list.
struct ReadTrailer {
  size_t size = 0;
  std::vector<UnencryptedRange> ranges;
};
ReadTrailer read_trailer(ByteView frame) {
  ReadTrailer trailer;
  trailer.size = frame[frame.size() - 3];
  ByteView area = frame.subspan(frame.size() - trailer.size + kTruncatedTagSize, trailer.size - kMinTrailerSize);
  area = area.subspan(read_leb128(area)->size);
  while (!area.empty()) {
    const auto offset = read_leb128(area);
    area = area.subspan(offset->size);
    const auto size = read_leb128(area);
    area = area.subspan(size->size);
    trailer.ranges.push_back({static_cast<uint32_t>(offset->value), static_cast<uint32_t>(size->value)});
  }
  return trailer;
}

// Temporal units of a low overhead bitstream: cut before every temporal
// delimiter.
std::vector<Bytes> split_temporal_units(const Bytes& stream) {
  bool complete = false;
  const std::vector<WalkedObu> obus = walk_obus(stream, complete);
  EXPECT_TRUE(complete);
  std::vector<Bytes> units;
  for (const WalkedObu& obu : obus) {
    if (obu.type() == 2) units.emplace_back();
    if (units.empty()) {
      ADD_FAILURE() << "stream does not start with a temporal delimiter";
      return units;
    }
    append(units.back(), ByteView(stream).subspan(obu.begin, obu.end - obu.begin));
  }
  return units;
}

Bytes read_fixture(const char* name) {
  return testing_support::read_file(std::filesystem::path(QUORLIN_SOURCE_DIR) / "quorlin" / "test" / "fixtures" /
                                    "av1" / name);
}

struct FramePair {
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  Encryptor encryptor{clock};
  Decryptor decryptor{clock};
  FramePair() {
    encryptor.install_ratchet(testing::test_ratchet(9));
    decryptor.install_ratchet(testing::test_ratchet(9));
  }
};

// --- Real encoder output ---------------------------------------------------------

struct FixtureCase {
  const char* file;
  size_t temporal_units;
};

class Av1Fixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(Av1Fixtures, EveryTemporalUnitCrossesTheRtpPathAndDecryptsToItsObus) {
  const FixtureCase& param = GetParam();
  const Bytes stream = read_fixture(param.file);
  ASSERT_FALSE(stream.empty()) << param.file;
  const std::vector<Bytes> units = split_temporal_units(stream);
  ASSERT_EQ(units.size(), param.temporal_units);

  FramePair pair;
  for (size_t u = 0; u < units.size(); ++u) {
    SCOPED_TRACE(std::string(param.file) + " temporal unit " + std::to_string(u));
    const ExpectedFrame expected = expected_layout(units[u]);
    auto sealed = pair.encryptor.encrypt(MediaType::VIDEO, Codec::AV1, units[u]);
    ASSERT_TRUE(sealed.has_value());
    const Bytes& out = *sealed;

    // An OBU sequence with minimal size fields and nothing the packetizer
    // drops, ending in the carrier OBU whose payload is the trailer.
    bool complete = false;
    const std::vector<WalkedObu> obus = walk_obus(out, complete);
    ASSERT_TRUE(complete);
    ASSERT_GE(obus.size(), 1u);
    for (const WalkedObu& obu : obus) {
      EXPECT_TRUE(obu.minimal_size) << "OBU at " << obu.begin;
      EXPECT_FALSE(dropped_on_the_way(obu.type())) << "OBU at " << obu.begin;
    }
    const WalkedObu& carrier = obus.back();
    const ReadTrailer trailer = read_trailer(out);
    EXPECT_EQ(carrier.header, 0x62);
    EXPECT_EQ(carrier.end - carrier.payload_begin, trailer.size);
    ASSERT_EQ(carrier.begin, expected.body.size());

    // The signal, then the clear ranges: prefixes and sequence headers hold
    // the input's bytes; everything else is ciphertext.
    ASSERT_GE(trailer.ranges.size(), 1u);
    EXPECT_EQ(trailer.ranges.front(), (UnencryptedRange{0, 0}));
    const std::vector<UnencryptedRange> ranges(trailer.ranges.begin() + 1, trailer.ranges.end());
    ASSERT_EQ(ranges, expected.ranges);
    Bytes clear_in, clear_out, other_in, other_out;
    size_t at = 0;
    for (const UnencryptedRange& range : ranges) {
      append(other_in, ByteView(expected.body).subspan(at, range.offset - at));
      append(other_out, ByteView(out).subspan(at, range.offset - at));
      append(clear_in, ByteView(expected.body).subspan(range.offset, range.size));
      append(clear_out, ByteView(out).subspan(range.offset, range.size));
      at = range.offset + range.size;
    }
    append(other_in, ByteView(expected.body).subspan(at));
    append(other_out, ByteView(out).subspan(at, expected.body.size() - at));
    EXPECT_EQ(clear_out, clear_in);
    ASSERT_EQ(other_out.size(), other_in.size());
    if (other_in.size() >= 8) {
      EXPECT_NE(other_out, other_in);
    }

    const Bytes received = through_rtp(out);
    EXPECT_EQ(to_hex(received), to_hex(out));
    auto opened = pair.decryptor.decrypt(MediaType::VIDEO, received);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_hex(*opened), to_hex(expected.body));
    // The decoder gets the temporal unit as the RTP path delivers it without
    // protection.
    EXPECT_EQ(to_hex(*opened), to_hex(through_rtp(units[u])));
  }
  EXPECT_EQ(pair.encryptor.stats(MediaType::VIDEO)->failures, 0u);
  EXPECT_EQ(pair.decryptor.stats(MediaType::VIDEO)->successes, param.temporal_units);
}

INSTANTIATE_TEST_SUITE_P(Encoders, Av1Fixtures,
                         ::testing::Values(FixtureCase{"libaom_key_delta.obu", 2},
                                           FixtureCase{"libaom_tile_groups.obu", 3},
                                           FixtureCase{"libsvtav1_hidden_frames.obu", 5}),
                         [](const auto& test_info) {
                           const std::string name = test_info.param.file;
                           return name.substr(0, name.find('.'));
                         });

// --- Hand-made frames --------------------------------------------------------------

// Hex digits with spaces between OBUs or fields.
Bytes hex(std::string_view text) {
  std::string digits;
  for (char ch : text) {
    if (ch != ' ') digits += ch;
  }
  return from_hex(digits);
}

const TruncatedTag kTag = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

TEST(Av1ProtectedFrame, WorkedExampleBytes) {
  // TD, a sequence header of 3 bytes, a frame OBU of 4 bytes; nonce 1.
  const Bytes frame = hex("1200 0a03aabbcc 320401020304");
  OutgoingFrameProcessor processor;
  processor.reset(Codec::AV1, frame.size());
  ASSERT_TRUE(av1::process_frame(processor, frame).has_value());
  Bytes out;
  ASSERT_TRUE(processor.assemble(1, kTag, 100, out).has_value());
  // body ‖ carrier 62 10 ‖ tag ‖ nonce 01 ‖ signal 00 00 ‖ range (0, 7) ‖ 10 FA FA
  EXPECT_EQ(to_hex(out), to_hex(hex("0a03aabbcc 320401020304 6210 a0a1a2a3a4a5a6a7 01 0000 0007 10 fafa")));

  IncomingFrameProcessor parsed;
  parsed.parse_protected_frame(out);
  ASSERT_TRUE(parsed.is_encrypted());
  EXPECT_EQ(parsed.unencrypted_ranges(), (std::vector<UnencryptedRange>{{0, 7}}));
  EXPECT_EQ(to_hex(parsed.authenticated_bytes()), "0a03aabbcc3204");
  EXPECT_EQ(to_hex(parsed.encrypted_bytes()), "01020304");
  Bytes plain;
  parsed.reconstruct_frame(plain);
  EXPECT_EQ(to_hex(plain), "0a03aabbcc320401020304");
}

TEST(Av1ProtectedFrame, LongTrailerGetsATwoByteCarrierSize) {
  // 60 frame header OBUs of one payload byte each: 60 ranges, a trailer of
  // more than 127 bytes.
  Bytes frame;
  for (int i = 0; i < 60; ++i) append(frame, hex("1a01 ee"));
  OutgoingFrameProcessor processor;
  processor.reset(Codec::AV1, frame.size());
  ASSERT_TRUE(av1::process_frame(processor, frame).has_value());
  Bytes out;
  ASSERT_TRUE(processor.assemble(1, kTag, 1000, out).has_value());
  const size_t trailer_size = out[out.size() - 3];
  ASSERT_GT(trailer_size, 127u);
  EXPECT_EQ(to_hex(ByteView(out).subspan(frame.size(), 3)),
            to_hex(Bytes{0x62, static_cast<uint8_t>(trailer_size | 0x80), 0x01}));
  EXPECT_EQ(out.size(), frame.size() + 3 + trailer_size);
  EXPECT_EQ(to_hex(through_rtp(out)), to_hex(out));

  IncomingFrameProcessor parsed;
  parsed.parse_protected_frame(out);
  ASSERT_TRUE(parsed.is_encrypted());
  EXPECT_EQ(parsed.unencrypted_ranges().size(), 60u);
  Bytes plain;
  parsed.reconstruct_frame(plain);
  EXPECT_EQ(to_hex(plain), to_hex(frame));
}

struct NormaliseCase {
  const char* name;
  const char* frame;
  const char* body;  // the carried OBUs
  std::vector<UnencryptedRange> ranges;
};

TEST(Av1ProtectedFrame, BodyIsTheNormalisedObuSequence) {
  const std::vector<NormaliseCase> cases = {
      {"non-minimal size fields", "0a83808000 112233 328200 aabb", "0a03 112233 3202 aabb", {{0, 7}}},
      {"last OBU without a size field", "0a01 11 30 aabbcc", "0a01 11 3203 aabbcc", {{0, 5}}},
      {"extension byte kept clear", "362803 010203", "362803 010203", {{0, 3}}},
      {"temporal delimiters, tile list, padding dropped", "1200 4202 aabb 7a01 cc 3201 dd 128000", "3201 dd", {{0, 2}}},
      {"empty payloads kept", "2a00 3200", "2a00 3200", {{0, 4}}},
      {"only a temporal delimiter", "1200", "", {}},
      {"empty frame", "", "", {}},
      {"reserved OBU type carried, payload encrypted", "6202 abcd", "6202 abcd", {{0, 2}}},
  };
  for (const NormaliseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FramePair pair;
    auto sealed = pair.encryptor.encrypt(MediaType::VIDEO, Codec::AV1, hex(c.frame));
    ASSERT_TRUE(sealed.has_value());
    const ReadTrailer trailer = read_trailer(*sealed);
    ASSERT_GE(trailer.ranges.size(), 1u);
    EXPECT_EQ(trailer.ranges.front(), (UnencryptedRange{0, 0}));
    EXPECT_EQ(std::vector<UnencryptedRange>(trailer.ranges.begin() + 1, trailer.ranges.end()), c.ranges);
    const Bytes expected_body = hex(c.body);
    ASSERT_EQ(sealed->size(), expected_body.size() + 2 + trailer.size);
    EXPECT_EQ(to_hex(through_rtp(*sealed)), to_hex(*sealed));
    auto opened = pair.decryptor.decrypt(MediaType::VIDEO, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_hex(*opened), to_hex(expected_body));
  }
}

struct MalformedCase {
  const char* name;
  const char* frame;
  av1::ObuError error;
};

TEST(Av1ProtectedFrame, MalformedObuSequencesAreRefused) {
  const std::vector<MalformedCase> cases = {
      {"forbidden bit", "b200", av1::ObuError::ForbiddenBitSet},
      {"extension byte missing", "36", av1::ObuError::TruncatedHeader},
      {"size field missing", "32", av1::ObuError::TruncatedSizeField},
      {"size field cut off", "3280", av1::ObuError::TruncatedSizeField},
      {"size field of 9 bytes", "32808080808080808000", av1::ObuError::OverlongSizeField},
      {"size 2^32", "32808080801000", av1::ObuError::SizeAboveLimit},
      {"size 2^35 - 1", "32ffffffff7f", av1::ObuError::SizeAboveLimit},
      {"size beyond the frame", "32050102", av1::ObuError::PayloadPastFrame},
      {"second OBU truncated", "0a01 11 3203 aabb", av1::ObuError::PayloadPastFrame},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = hex(c.frame);
    OutgoingFrameProcessor processor;
    processor.reset(Codec::AV1, frame.size());
    const auto status = av1::process_frame(processor, frame);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), c.error);
    processor.reset(Codec::AV1, frame.size());
    const auto dispatched = cryptor::process_frame(processor, Codec::AV1, frame);
    ASSERT_FALSE(dispatched.has_value());
    EXPECT_EQ(dispatched.error(), FrameProcessingError::MalformedObuSequence);

    FramePair pair;
    EXPECT_FALSE(pair.encryptor.encrypt(MediaType::VIDEO, Codec::AV1, frame).has_value());
    EXPECT_EQ(pair.encryptor.stats(MediaType::VIDEO)->failures, 1u);
  }
  // The longest size field accepted: 8 bytes, its value within the frame.
  const Bytes longest = hex("32 8180808080808000 aa");
  const auto obu = av1::read_obu(longest);
  ASSERT_TRUE(obu.has_value());
  EXPECT_EQ(to_hex(obu->payload), "aa");
}

// --- What a receiver makes of altered frames -----------------------------------

// `frame` cut at `body_end`, then its trailer (of `trailer_size` bytes) with
// the range list replaced by `range_bytes`.
Bytes with_range_list(ByteView frame, size_t body_end, size_t trailer_size, const Bytes& range_bytes) {
  const ByteView trailer = frame.subspan(frame.size() - trailer_size);
  const size_t nonce_size = read_leb128(trailer.subspan(kTruncatedTagSize))->size;
  Bytes out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(body_end));
  append(out, trailer.first(kTruncatedTagSize + nonce_size));
  append(out, range_bytes);
  out.push_back(static_cast<uint8_t>(kTruncatedTagSize + nonce_size + range_bytes.size() + 3));
  append(out, from_hex("fafa"));
  return out;
}

enum class Outcome { kUnprotected, kNotAuthentic };

struct AlteredCase {
  const char* name;
  Codec codec;
  const char* frame;
  const char* range_list;      // replaces the trailer's range list, unless null
  size_t flip_before_trailer;  // flips bit 0 of the byte this far before the trailer, unless 0
  Outcome outcome;
};

TEST(Av1ProtectedFrame, AlteredCarriersAndSignalsNeverDecrypt) {
  // The AV1 frame (a sequence header, a frame OBU) has the body 0a 01 11 32 03
  // and 3 encrypted bytes, and the range list 00 00 00 05. The H.264 frame is
  // one SEI NAL unit, all clear, whose body ends in 62 10: a carrier prefix,
  // were the trailer 16 bytes long (as it is with a forged signal).
  const char* av1 = "0a01 11 3203 aabbcc";
  const char* h264 = "00000001 06 6210";
  const std::vector<AlteredCase> cases = {
      {"signal removed: the carrier prefix counts as ciphertext", Codec::AV1, av1, "0005", 0, Outcome::kNotAuthentic},
      {"carrier header changed", Codec::AV1, av1, nullptr, 2, Outcome::kUnprotected},
      {"carrier size changed", Codec::AV1, av1, nullptr, 1, Outcome::kUnprotected},
      {"a clear range over the carrier prefix", Codec::AV1, av1, "0000 000a", 0, Outcome::kUnprotected},
      {"signal forged on H.264, prefix inside the clear range", Codec::H264, h264, "0000 0007", 0,
       Outcome::kUnprotected},
      {"signal forged on H.264, clear range shortened", Codec::H264, h264, "0000 0005", 0, Outcome::kNotAuthentic},
  };
  for (const AlteredCase& c : cases) {
    SCOPED_TRACE(c.name);
    FramePair pair;
    auto sealed = pair.encryptor.encrypt(MediaType::VIDEO, c.codec, hex(c.frame));
    ASSERT_TRUE(sealed.has_value());
    const size_t trailer_size = (*sealed)[sealed->size() - 3];
    const size_t body_end = sealed->size() - trailer_size;
    Bytes altered = *sealed;
    if (c.range_list != nullptr) altered = with_range_list(*sealed, body_end, trailer_size, hex(c.range_list));
    if (c.flip_before_trailer != 0) altered[body_end - c.flip_before_trailer] ^= 1;

    auto opened = pair.decryptor.decrypt(MediaType::VIDEO, altered);
    ASSERT_FALSE(opened.has_value());
    if (c.outcome == Outcome::kUnprotected) {
      EXPECT_TRUE(std::holds_alternative<UnencryptedWhenPassthroughDisabled>(opened.error()));
    } else {
      EXPECT_TRUE(std::holds_alternative<NoValidCryptorFound>(opened.error()));
    }
    // The frame as sent still opens: the refusal was the alteration's.
    EXPECT_TRUE(pair.decryptor.decrypt(MediaType::VIDEO, *sealed).has_value());
  }
}

}  // namespace
}  // namespace quorlin::cryptor
