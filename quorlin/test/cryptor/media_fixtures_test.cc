// Real encoder output through encryptor and decryptor: every access unit of
// both H.264 fixture streams and every Opus packet.
//
// For H.264 the expected layout of each protected body is rebuilt here from
// the input with an independent Annex B splitter and Exp-Golomb reader:
// every NAL unit behind a 4-byte start code, its header byte and the bytes
// holding first_mb_in_slice, slice_type and pic_parameter_set_id clear at
// their place, non-slice NAL units clear, the rest encrypted. The test also
// checks that no encrypted run (widened by two bytes) and no trailer holds a
// start code, and that decryption gives the start-code-normalised frame.
#include <gtest/gtest.h>

#include <vector>

#include "base/bytes.h"
#include "cryptor/decryptor.h"
#include "cryptor/encryptor.h"
#include "cryptor/frame_processors.h"
#include "shared_dir.h"
#include "test_support.h"

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::ByteView;

struct NalUnit {
  size_t begin = 0;  // header byte
  size_t end = 0;    // one past the last byte (before the next start code)
};

// Plain Annex B split: a NAL unit runs from after 00 00 01 to the next
// 00 00 01, minus one 00 that makes that start code 4 bytes long.
std::vector<NalUnit> split_nal_units(ByteView frame) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<NalUnit> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = frame.size();
    if (k + 1 < starts.size()) {
      end = starts[k + 1] - 3;
      if (end > starts[k] && frame[end - 1] == 0) --end;
    }
    units.push_back({starts[k], end});
  }
  return units;
}

// Access units: the stream cut before every access unit delimiter (NAL type 9).
std::vector<Bytes> split_access_units(const Bytes& stream) {
  std::vector<size_t> cuts;
  for (const NalUnit& unit : split_nal_units(stream)) {
    if ((stream[unit.begin] & 0x1F) == 9) {
      const size_t code = unit.begin - 3;
      cuts.push_back(code > 0 && stream[code - 1] == 0 ? code - 1 : code);
    }
  }
  std::vector<Bytes> frames;
  for (size_t k = 0; k < cuts.size(); ++k) {
    const size_t end = k + 1 < cuts.size() ? cuts[k + 1] : stream.size();
    frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return frames;
}

// Reads Exp-Golomb values from the RBSP of a slice (emulation prevention
// removed) and reports how many bits the first three took.
class RbspReader {
 public:
  explicit RbspReader(ByteView payload) {
    int zeros = 0;
    for (uint8_t b : payload) {
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }
  uint64_t read_ue() {
    int leading = 0;
    while (bit() == 0) ++leading;
    uint64_t value = 1;
    for (int i = 0; i < leading; ++i) value = value << 1 | bit();
    return value - 1;
  }
  size_t position() const { return position_; }

 private:
  int bit() {
    const size_t i = position_ / 8;
    const int b = i < rbsp_.size() ? (rbsp_[i] >> (7 - position_ % 8)) & 1 : 1;
    ++position_;
    return b;
  }
  Bytes rbsp_;
  size_t position_ = 0;
};

struct ExpectedFrame {
  Bytes body;  // the start-code-normalised frame
  std::vector<UnencryptedRange> ranges;
};

void add_clear(ExpectedFrame& expected, size_t count) {
  const auto offset = static_cast<uint32_t>(expected.body.size());
  if (!expected.ranges.empty() && expected.ranges.back().offset + expected.ranges.back().size == offset) {
    expected.ranges.back().size += static_cast<uint32_t>(count);
  } else {
    expected.ranges.push_back({offset, static_cast<uint32_t>(count)});
  }
}

void append(Bytes& to, ByteView bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

ExpectedFrame expected_layout(ByteView frame) {
  ExpectedFrame expected;
  const uint8_t start_code[] = {0, 0, 0, 1};
  for (const NalUnit& unit : split_nal_units(frame)) {
    const ByteView nal = frame.subspan(unit.begin, unit.end - unit.begin);
    add_clear(expected, 4);
    append(expected.body, start_code);
    const int type = nal[0] & 0x1F;
    if (type == 1 || type == 5) {
      RbspReader reader(nal.subspan(1));
      reader.read_ue();                 // first_mb_in_slice
      EXPECT_LE(reader.read_ue(), 9u);  // slice_type
      EXPECT_EQ(reader.read_ue(), 0u);  // pic_parameter_set_id
      const size_t prefix = 1 + (reader.position() + 7) / 8;
      add_clear(expected, prefix);
      append(expected.body, nal);
    } else {
      add_clear(expected, nal.size());
      append(expected.body, nal);
    }
  }
  return expected;
}

// 00 00 01 followed by a byte anywhere in bytes[begin, end).
bool has_start_code(ByteView bytes, size_t begin, size_t end) {
  for (size_t i = begin; i + 3 < end; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) return true;
  }
  return false;
}

struct FramePair {
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  Encryptor encryptor{clock};
  Decryptor decryptor{clock};
  FramePair() {
    encryptor.install_ratchet(testing::test_ratchet(7));
    decryptor.install_ratchet(testing::test_ratchet(7));
  }
};

void check_stream(const char* file, size_t expected_frames) {
  const Bytes stream = testing_support::read_file(testing_support::shared_dir() / "fixtures" / file);
  const std::vector<Bytes> frames = split_access_units(stream);
  ASSERT_EQ(frames.size(), expected_frames) << file;

  FramePair pair;
  IncomingFrameProcessor parsed;
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(std::string(file) + " frame " + std::to_string(f));
    const Bytes& frame = frames[f];
    const ExpectedFrame expected = expected_layout(frame);

    auto sealed = pair.encryptor.encrypt(MediaType::VIDEO, Codec::H264, frame);
    ASSERT_TRUE(sealed.ok());
    const Bytes& out = *sealed;
    parsed.parse_protected_frame(out);
    ASSERT_TRUE(parsed.is_encrypted());
    const size_t body_size = out.size() - out[out.size() - 3];
    ASSERT_EQ(body_size, expected.body.size());
    ASSERT_EQ(parsed.unencrypted_ranges(), expected.ranges);

    // Clear bytes are the input's bytes at their place; every encrypted run
    // (widened by two bytes) and the trailer are free of start codes.
    size_t previous_end = 0;
    for (const UnencryptedRange& range : expected.ranges) {
      for (size_t i = range.offset; i < range.offset + range.size; ++i) ASSERT_EQ(out[i], expected.body[i]);
      if (range.offset > previous_end) {
        EXPECT_FALSE(has_start_code(out, previous_end < 2 ? 0 : previous_end - 2,
                                    std::min<size_t>(range.offset + 2, out.size())));
      }
      previous_end = range.offset + range.size;
    }
    EXPECT_FALSE(has_start_code(out, previous_end < 2 ? 0 : previous_end - 2, out.size()));

    auto opened = pair.decryptor.decrypt(MediaType::VIDEO, out);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, expected.body);
  }
  const auto stats = pair.encryptor.stats(MediaType::VIDEO);
  EXPECT_EQ(stats->successes, expected_frames);
  EXPECT_EQ(stats->failures, 0u);
  EXPECT_EQ(pair.decryptor.stats(MediaType::VIDEO)->successes, expected_frames);
}

TEST(MediaFixtures, BaselineStreamWithThreeSlicesPerFrame) {
  REQUIRE_SHARED_DIR();
  check_stream("baseline_slices.h264", 45);
}

TEST(MediaFixtures, HighProfileStream) {
  REQUIRE_SHARED_DIR();
  check_stream("high.h264", 30);
}

TEST(MediaFixtures, OpusPacketsRoundTrip) {
  REQUIRE_SHARED_DIR();
  const Bytes file = testing_support::read_file(testing_support::shared_dir() / "fixtures" / "opus_packets.bin");
  std::vector<Bytes> packets;
  for (size_t at = 0; at + 2 <= file.size();) {
    const size_t size = size_t{file[at]} << 8 | file[at + 1];
    ASSERT_LE(at + 2 + size, file.size());
    packets.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at + 2),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 2 + size));
    at += 2 + size;
  }
  ASSERT_EQ(packets.size(), 51u);

  FramePair pair;
  for (size_t i = 0; i < packets.size(); ++i) {
    auto sealed = pair.encryptor.encrypt(MediaType::AUDIO, Codec::OPUS, packets[i]);
    ASSERT_TRUE(sealed.ok());
    // No ranges: tag, a one-byte nonce (1 to 51), size byte and marker.
    ASSERT_EQ(sealed->size(), packets[i].size() + 8 + 1 + 3);
    EXPECT_EQ((*sealed)[packets[i].size() + 8], i + 1);
    EXPECT_NE(Bytes(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(packets[i].size())), packets[i]);
    auto opened = pair.decryptor.decrypt(MediaType::AUDIO, *sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, packets[i]);
  }
  const auto stats = pair.encryptor.stats(MediaType::AUDIO);
  EXPECT_EQ(stats->attempts, 51u);
  EXPECT_EQ(stats->max_attempts, 1u);
}

}  // namespace
}  // namespace quorlin::cryptor
