// Real encoder output through encryptor and decryptor: every access unit of
// the H.264 and H.265 fixture streams, every frame of the VP8 and VP9 ones
// (superframes among them) and every Opus packet.
//
// The expected layout of each protected body is rebuilt here from the
// input, independently of the encryptor's codec processing. Annex B: an
// independent splitter and Exp-Golomb reader; every NAL unit behind a
// 4-byte start code, its header and the bytes holding the leading
// slice-header fields (H.264: first_mb_in_slice, slice_type,
// pic_parameter_set_id; H.265: first_slice_segment_in_pic_flag,
// no_output_of_prior_pics_flag on IRAP pictures, slice_pic_parameter_set_id)
// clear at their place, non-slice NAL units clear, the rest encrypted; no
// encrypted run (widened by two bytes) and no trailer holds a start code.
// VP8: the payload header (10 bytes on key frames, 3 on others). VP9: per
// frame of a superframe, the uncompressed header up to the picture size on
// key frames, its first byte (two in profile 3) on others, the index clear.
// On key frames the picture size is read back from the clear bytes alone.
// Every frame decrypts to the (start-code-normalised) input, and so does
// every cut-short frame that is not refused by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quorlin/cryptor/codec_utils.h"
#include "quorlin/cryptor/decryptor.h"
#include "quorlin/cryptor/encryptor.h"
#include "quorlin/cryptor/frame_processors.h"
#include "shared_dir.h"
#include "test_support.h"

namespace base = ::quorlin::base;

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::ByteView;
using base::to_hex;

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

int nal_type(Codec codec, uint8_t first_header_byte) {
  return codec == Codec::H264 ? first_header_byte & 0x1F : (first_header_byte >> 1) & 0x3F;
}

// Access units: the stream cut before every access unit delimiter (NAL type
// 9 in H.264, 35 in H.265).
std::vector<Bytes> split_access_units(const Bytes& stream, Codec codec) {
  const int delimiter = codec == Codec::H264 ? 9 : 35;
  std::vector<size_t> cuts;
  for (const NalUnit& unit : split_nal_units(stream)) {
    if (nal_type(codec, stream[unit.begin]) == delimiter) {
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
  int read_flag() { return bit(); }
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

// Clear: the header, then the bytes holding the leading slice-header fields
// up to the byte that holds the next unread bit.
ExpectedFrame expected_annex_b_layout(ByteView frame, Codec codec) {
  ExpectedFrame expected;
  const uint8_t start_code[] = {0, 0, 0, 1};
  const size_t header_size = codec == Codec::H264 ? 1 : 2;
  for (const NalUnit& unit : split_nal_units(frame)) {
    const ByteView nal = frame.subspan(unit.begin, unit.end - unit.begin);
    add_clear(expected, 4);
    append(expected.body, start_code);
    const int type = nal_type(codec, nal[0]);
    const bool slice = codec == Codec::H264 ? type == 1 || type == 5 : type < 32;
    if (slice) {
      RbspReader reader(nal.subspan(header_size));
      if (codec == Codec::H264) {
        reader.read_ue();                 // first_mb_in_slice
        EXPECT_LE(reader.read_ue(), 9u);  // slice_type
      } else {
        reader.read_flag();                                // first_slice_segment_in_pic_flag
        if (type >= 16 && type <= 23) reader.read_flag();  // no_output_of_prior_pics_flag
      }
      EXPECT_EQ(reader.read_ue(), 0u);  // the picture parameter set id
      const size_t prefix = header_size + reader.position() / 8 + 1;
      add_clear(expected, prefix);
      append(expected.body, nal);
    } else {
      add_clear(expected, nal.size());
      append(expected.body, nal);
    }
  }
  return expected;
}

// The frames of an IVF file: a 32-byte header (its length at offset 6),
// then per frame a 4-byte little-endian size, an 8-byte timestamp and the
// frame.
std::vector<Bytes> read_ivf(const Bytes& file) {
  std::vector<Bytes> frames;
  if (file.size() < 32) return frames;
  for (size_t at = file[6] | size_t{file[7]} << 8; at + 12 <= file.size();) {
    const size_t size = file[at] | size_t{file[at + 1]} << 8 | size_t{file[at + 2]} << 16 | size_t{file[at + 3]} << 24;
    at += 12;
    if (at + size > file.size()) break;
    frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return frames;
}

// What a key frame says about itself, read from its clear bytes.
struct KeyFrameInfo {
  uint32_t width = 0;
  uint32_t height = 0;
};

ExpectedFrame clear_prefix_then_rest(ByteView frame, size_t prefix) {
  ExpectedFrame expected;
  expected.body.assign(frame.begin(), frame.end());
  if (prefix > 0) expected.ranges.push_back({0, static_cast<uint32_t>(prefix)});
  return expected;
}

// VP8: key frames (bit 0 of the frame tag clear) carry the start code
// 9D 01 2A and the 14-bit width and height little-endian at bytes 6 to 9.
KeyFrameInfo vp8_key_frame_info(ByteView clear) {
  EXPECT_EQ(to_hex(clear.subspan(3, 3)), "9d012a");
  return {(clear[6] | uint32_t{clear[7]} << 8) & 0x3FFF, (clear[8] | uint32_t{clear[9]} << 8) & 0x3FFF};
}

// VP9 uncompressed header, read from `clear` with positions counted by hand:
// the number of header bytes the receiver's media path should be able to
// read, and the picture size of a key frame.
class Vp9Header {
 public:
  explicit Vp9Header(ByteView frame) : frame_(frame) {
    EXPECT_EQ(bits(0, 2), 2u);  // frame_marker
    profile = bits(2, 1) | bits(3, 1) << 1;
    size_t at = profile == 3 ? 5 : 4;
    if (bits(at, 1) == 1) {  // show_existing_frame
      clear_bits = at + 4;
      return;
    }
    key_frame = bits(at + 1, 1) == 0;
    at += 4;  // show_existing_frame, frame_type, show_frame, error_resilient_mode
    if (!key_frame) {
      clear_bits = at;
      return;
    }
    EXPECT_EQ(bits(at, 24), 0x498342u);  // frame_sync_code
    at += 24 + (profile >= 2 ? 1 : 0);
    const bool rgb = bits(at, 3) == 7;
    at += 3;
    if (!rgb) at += 1;                                    // color_range
    if (profile == 1 || profile == 3) at += rgb ? 1 : 3;  // subsampling, reserved bit
    width = bits(at, 16) + 1;
    height = bits(at + 16, 16) + 1;
    clear_bits = at + 32;
  }
  size_t clear_bytes() const { return (clear_bits + 7) / 8; }

  uint32_t profile = 0;
  bool key_frame = false;
  uint32_t width = 0;
  uint32_t height = 0;

 private:
  // Bits past the end of the bytes given fail the test.
  uint32_t bits(size_t from, size_t count) const {
    uint32_t value = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (i / 8 >= frame_.size()) {
        ADD_FAILURE() << "the VP9 header runs past the " << frame_.size() << " bytes given";
        return 0;
      }
      value = value << 1 | ((frame_[i / 8] >> (7 - i % 8)) & 1);
    }
    return value;
  }
  ByteView frame_;
  size_t clear_bits = 0;
};

// A VP9 superframe ends in 110mmfff, (fff + 1) sizes of (mm + 1) bytes
// little-endian, and 110mmfff again.
std::vector<ByteView> vp9_frames_of(ByteView frame, size_t& index_size) {
  index_size = 0;
  const uint8_t last = frame.back();
  if ((last & 0xE0) == 0xC0) {
    const size_t count = (last & 7) + 1;
    const size_t bytes = ((last >> 3) & 3) + 1;
    const size_t size = 2 + count * bytes;
    if (frame.size() >= size && frame[frame.size() - size] == last) {
      std::vector<ByteView> frames;
      size_t at = 0;
      for (size_t f = 0; f < count; ++f) {
        size_t length = 0;
        for (size_t b = 0; b < bytes; ++b) length |= size_t{frame[frame.size() - size + 1 + f * bytes + b]} << (8 * b);
        frames.push_back(frame.subspan(at, length));
        at += length;
      }
      EXPECT_EQ(at, frame.size() - size);  // the frames fill the superframe
      index_size = size;
      return frames;
    }
  }
  return {frame};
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

Bytes read_fixture(const char* file) {
  return testing_support::read_file(std::filesystem::path(QUORLIN_SOURCE_DIR) / "quorlin" / "test" / "fixtures" / file);
}

using Layout = ExpectedFrame (*)(ByteView frame, Codec codec);

// Encrypts and decrypts every frame, checking the body against `layout`;
// the protected frames go to `sealed`.
void check_frames(const std::string& name, Codec codec, const std::vector<Bytes>& frames, Layout layout,
                  std::vector<Bytes>& sealed) {
  FramePair pair;
  IncomingFrameProcessor parsed;
  for (size_t f = 0; f < frames.size(); ++f) {
    SCOPED_TRACE(name + " frame " + std::to_string(f));
    const Bytes& frame = frames[f];
    const ExpectedFrame expected = layout(frame, codec);

    auto result = pair.encryptor.encrypt(MediaType::VIDEO, codec, frame);
    ASSERT_TRUE(result.has_value());
    const Bytes& out = *result;
    parsed.parse_protected_frame(out);
    EXPECT_TRUE(parsed.is_encrypted());
    const size_t body_size = out.size() - out[out.size() - 3];
    EXPECT_EQ(body_size, expected.body.size());
    EXPECT_EQ(parsed.unencrypted_ranges(), expected.ranges);
    if (body_size != expected.body.size() || parsed.unencrypted_ranges() != expected.ranges) return;

    // Clear bytes are the input's bytes at their place; the encrypted bytes
    // are not; for Annex B codecs every encrypted run (widened by two bytes)
    // and the trailer are free of start codes.
    size_t previous_end = 0;
    size_t encrypted = 0;
    size_t unchanged = 0;
    auto encrypted_run = [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) unchanged += out[i] == expected.body[i] ? 1 : 0;
      encrypted += end - begin;
      if (is_annex_b(codec)) {
        EXPECT_FALSE(has_start_code(out, begin < 2 ? 0 : begin - 2, std::min(end + 2, out.size())));
      }
    };
    for (const UnencryptedRange& range : expected.ranges) {
      for (size_t i = range.offset; i < range.offset + range.size; ++i) ASSERT_EQ(out[i], expected.body[i]);
      if (range.offset > previous_end) encrypted_run(previous_end, range.offset);
      previous_end = range.offset + range.size;
    }
    if (body_size > previous_end) encrypted_run(previous_end, body_size);
    if (is_annex_b(codec)) {
      EXPECT_FALSE(has_start_code(out, previous_end < 2 ? 0 : previous_end - 2, out.size()));
    }
    EXPECT_LT(unchanged * 16, encrypted + 16);  // about one byte in 256 matches by chance

    auto opened = pair.decryptor.decrypt(MediaType::VIDEO, out);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, expected.body);
    sealed.push_back(out);
  }
  const auto stats = pair.encryptor.stats(MediaType::VIDEO);
  EXPECT_EQ(stats->successes, frames.size());
  EXPECT_EQ(stats->failures, 0u);
  EXPECT_EQ(pair.decryptor.stats(MediaType::VIDEO)->successes, frames.size());
}

void check_stream(const char* file, size_t expected_frames) {
  const Bytes stream = testing_support::read_file(testing_support::shared_dir() / "fixtures" / file);
  const std::vector<Bytes> frames = split_access_units(stream, Codec::H264);
  ASSERT_EQ(frames.size(), expected_frames) << file;
  std::vector<Bytes> sealed;
  check_frames(file, Codec::H264, frames, expected_annex_b_layout, sealed);
}

TEST(MediaFixtures, BaselineStreamWithThreeSlicesPerFrame) {
  REQUIRE_SHARED_DIR();
  check_stream("baseline_slices.h264", 45);
}

TEST(MediaFixtures, HighProfileStream) {
  REQUIRE_SHARED_DIR();
  check_stream("high.h264", 30);
}

TEST(MediaFixtures, H264AccessUnitsOf24Slices) {
  const std::vector<Bytes> frames = split_access_units(read_fixture("h264_24_slices.h264"), Codec::H264);
  ASSERT_EQ(frames.size(), 3u);
  std::vector<Bytes> sealed;
  check_frames("h264_24_slices", Codec::H264, frames, expected_annex_b_layout, sealed);
  ASSERT_EQ(sealed.size(), frames.size());
  for (size_t f = 0; f < frames.size(); ++f) {
    // 24 clear ranges: more than a fixed room of 75 bytes beyond the frame
    // would hold.
    EXPECT_GT(sealed[f].size(), frames[f].size() + 75) << f;
  }
}

TEST(MediaFixtures, H265AccessUnitsOfTwoSliceSegments) {
  const std::vector<Bytes> frames = split_access_units(read_fixture("h265_two_slices.hevc"), Codec::H265);
  ASSERT_EQ(frames.size(), 8u);
  // VPS, SPS and PPS come with the IRAP pictures 0 and 4 and stay clear.
  for (size_t f = 0; f < frames.size(); ++f) {
    size_t parameter_sets = 0;
    for (const NalUnit& unit : split_nal_units(frames[f])) {
      const int type = nal_type(Codec::H265, frames[f][unit.begin]);
      parameter_sets += type >= 32 && type <= 34 ? 1 : 0;
    }
    EXPECT_EQ(parameter_sets, f % 4 == 0 ? 3u : 0u) << f;
  }
  std::vector<Bytes> sealed;
  check_frames("h265_two_slices", Codec::H265, frames, expected_annex_b_layout, sealed);
}

ExpectedFrame expected_vp8_layout(ByteView frame, Codec) {
  const bool key_frame = (frame[0] & 1) == 0;
  return clear_prefix_then_rest(frame, std::min<size_t>(frame.size(), key_frame ? 10 : 3));
}

TEST(MediaFixtures, Vp8Frames) {
  const std::vector<Bytes> frames = read_ivf(read_fixture("vp8.ivf"));
  ASSERT_EQ(frames.size(), 8u);
  std::vector<Bytes> sealed;
  check_frames("vp8", Codec::VP8, frames, expected_vp8_layout, sealed);
  ASSERT_EQ(sealed.size(), frames.size());
  for (size_t f = 0; f < sealed.size(); ++f) {
    const bool key_frame = (sealed[f][0] & 1) == 0;
    EXPECT_EQ(key_frame, f % 4 == 0) << f;
    if (!key_frame) continue;
    const KeyFrameInfo info = vp8_key_frame_info(ByteView(sealed[f]).first(10));
    EXPECT_EQ(info.width, 160u) << f;
    EXPECT_EQ(info.height, 120u) << f;
  }
}

ExpectedFrame expected_vp9_layout(ByteView frame, Codec) {
  ExpectedFrame expected;
  size_t index_size = 0;
  for (ByteView inner : vp9_frames_of(frame, index_size)) {
    add_clear(expected, std::min(inner.size(), Vp9Header(inner).clear_bytes()));
    append(expected.body, inner);
  }
  if (index_size > 0) {
    add_clear(expected, index_size);
    append(expected.body, frame.last(index_size));
  }
  return expected;
}

// Every VP9 frame of `file`, and per (inner) key frame the picture size read
// from the clear bytes of its protected frame; returns the numbers of the
// key frames and of the superframes.
void check_vp9_file(const char* file, size_t frame_count, uint32_t profile, const std::vector<size_t>& key_frames,
                    const std::vector<size_t>& superframes) {
  const std::vector<Bytes> frames = read_ivf(read_fixture(file));
  ASSERT_EQ(frames.size(), frame_count);
  std::vector<Bytes> sealed;
  check_frames(file, Codec::VP9, frames, expected_vp9_layout, sealed);
  ASSERT_EQ(sealed.size(), frames.size());
  std::vector<size_t> seen_keys;
  std::vector<size_t> seen_superframes;
  IncomingFrameProcessor parsed;
  for (size_t f = 0; f < sealed.size(); ++f) {
    SCOPED_TRACE(std::string(file) + " frame " + std::to_string(f));
    size_t index_size = 0;
    const std::vector<ByteView> inner = vp9_frames_of(frames[f], index_size);
    if (index_size > 0) seen_superframes.push_back(f);
    parsed.parse_protected_frame(sealed[f]);
    // The first range of each inner frame sits where that frame begins.
    size_t at = 0;
    for (size_t i = 0; i < inner.size(); ++i) {
      const UnencryptedRange& range = parsed.unencrypted_ranges()[i];
      ASSERT_EQ(range.offset, at);
      const Vp9Header header(ByteView(sealed[f]).subspan(range.offset, range.size));
      EXPECT_EQ(header.profile, profile);
      if (header.key_frame) {
        seen_keys.push_back(f);
        EXPECT_EQ(header.width, 160u);
        EXPECT_EQ(header.height, 120u);
      }
      at += inner[i].size();
    }
  }
  EXPECT_EQ(seen_keys, key_frames);
  EXPECT_EQ(seen_superframes, superframes);
}

TEST(MediaFixtures, Vp9FramesWithSuperframes) { check_vp9_file("vp9_superframes.ivf", 10, 0, {0, 5}, {1, 6}); }

TEST(MediaFixtures, Vp9Profile1Frames) { check_vp9_file("vp9_profile1.ivf", 6, 1, {0, 3}, {}); }

// An Annex B frame as the receiver gets it back: every NAL unit behind a
// 4-byte start code, bytes before the first dropped, and a NAL unit whose
// first byte ends the frame dropped; frames under 4 bytes as they are.
Bytes normalised_annex_b(ByteView frame) {
  if (frame.size() < 4) return Bytes(frame.begin(), frame.end());
  Bytes body;
  for (const NalUnit& unit : split_nal_units(frame)) {
    if (unit.begin + 1 == frame.size()) continue;
    body.insert(body.end(), {0, 0, 0, 1});
    append(body, frame.subspan(unit.begin, unit.end - unit.begin));
  }
  return body;
}

TEST(MediaFixtures, TruncatedFramesRoundTripOrFailByName) {
  // A key frame, a superframe and an access unit with parameter sets, cut
  // short at every length up to 64 bytes, then every 97 bytes, and in the
  // first bytes after every 00 00 01: VP8 and VP9 frames are always
  // protected; an H.265 frame is protected unless a slice header was cut,
  // which codec processing names.
  struct Source {
    Codec codec;
    Bytes frame;
  };
  const Source sources[] = {
      {Codec::VP8, read_ivf(read_fixture("vp8.ivf")).at(0)},
      {Codec::VP9, read_ivf(read_fixture("vp9_superframes.ivf")).at(1)},
      {Codec::H265, split_access_units(read_fixture("h265_two_slices.hevc"), Codec::H265).at(0)},
  };
  for (const Source& source : sources) {
    FramePair pair;
    size_t refused = 0;
    std::set<size_t> lengths;
    for (size_t n = 0; n <= source.frame.size(); n += n < 64 ? 1 : 97) lengths.insert(n);
    for (const NalUnit& unit : split_nal_units(source.frame)) {
      for (size_t n = unit.begin; n < unit.begin + 4 && n <= source.frame.size(); ++n) lengths.insert(n);
    }
    for (size_t n : lengths) {
      SCOPED_TRACE("codec " + std::to_string(static_cast<int>(source.codec)) + ", " + std::to_string(n) + " bytes");
      const ByteView cut = ByteView(source.frame).first(n);
      auto sealed = pair.encryptor.encrypt(MediaType::VIDEO, source.codec, cut);
      if (!sealed.has_value()) {
        ASSERT_TRUE(is_annex_b(source.codec));
        OutgoingFrameProcessor processor;
        processor.reset(source.codec, n);
        const auto status = process_frame(processor, source.codec, cut);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), FrameProcessingError::SlicePrefixPastNalUnit);
        ++refused;
        continue;
      }
      auto opened = pair.decryptor.decrypt(MediaType::VIDEO, *sealed);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, is_annex_b(source.codec) ? normalised_annex_b(cut) : Bytes(cut.begin(), cut.end()));
    }
    // Some cut of the access unit ends inside a slice header.
    EXPECT_EQ(refused > 0, is_annex_b(source.codec));
  }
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
    ASSERT_TRUE(sealed.has_value());
    // No ranges: tag, a one-byte nonce (1 to 51), size byte and marker.
    ASSERT_EQ(sealed->size(), packets[i].size() + 8 + 1 + 3);
    EXPECT_EQ((*sealed)[packets[i].size() + 8], i + 1);
    EXPECT_NE(Bytes(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(packets[i].size())), packets[i]);
    auto opened = pair.decryptor.decrypt(MediaType::AUDIO, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, packets[i]);
  }
  const auto stats = pair.encryptor.stats(MediaType::AUDIO);
  EXPECT_EQ(stats->attempts, 51u);
  EXPECT_EQ(stats->max_attempts, 1u);
}

}  // namespace
}  // namespace quorlin::cryptor
