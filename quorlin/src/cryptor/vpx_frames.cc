/*
 * Decides how many leading bytes of a VP8 or VP9 frame stay clear and hands the rest over for
 * encryption. VP8 needs only one bit of the first byte, while VP9 is read bit by bit through the
 * start of its uncompressed header. A VP9 superframe is split by the index at its end, and each
 * inner frame gets its own clear prefix.
 */
#include "quorlin/cryptor/vpx_frames.h"

#include <algorithm>

namespace quorlin::cryptor {

namespace {

// Reads bits most significant first; bits past the end read as zero (only
// positions matter once the frame has run out).
class BitReader {
 public:
  explicit BitReader(base::ByteView bytes) : bytes_(bytes) {}
  uint32_t read(unsigned count) {
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i, ++position_) {
      const size_t byte = position_ / 8;
      // Bit position 10 is in byte 1, shifted right by 5.
      const uint32_t bit = byte < bytes_.size() ? (bytes_[byte] >> (7 - position_ % 8)) & 1 : 0;
      value = value << 1 | bit;
    }
    return value;
  }
  bool flag() { return read(1) != 0; }
  // A byte read only in part counts as whole.
  size_t bytes_touched() const { return (position_ + 7) / 8; }

 private:
  base::ByteView bytes_;
  size_t position_ = 0;
};

constexpr uint32_t kVp9KeyFrame = 0;  // frame_type
constexpr uint32_t kVp9ColorSpaceRgb = 7;

void add_frame(OutgoingFrameProcessor& processor, base::ByteView frame, size_t clear_prefix) {
  processor.add_unencrypted(frame.first(clear_prefix));
  processor.add_encrypted(frame.subspan(clear_prefix));
}

}  // namespace

size_t vp8_clear_prefix(base::ByteView frame) {
  if (frame.empty()) return 0;
  // In VP8 a zero low bit marks a key frame.
  const bool key_frame = (frame[0] & 1) == 0;
  return std::min(frame.size(), key_frame ? kVp8KeyFrameHeaderSize : kVp8FrameTagSize);
}

size_t vp9_clear_prefix(base::ByteView frame) {
  if (frame.empty()) return 0;
  BitReader header(frame);
  header.read(2);  // frame_marker
  const uint32_t profile = header.read(1) | header.read(1) << 1;
  if (profile == 3) header.read(1);  // reserved_zero
  if (header.flag()) {               // show_existing_frame
    header.read(3);                  // frame_to_show_map_idx
  } else {
    const uint32_t frame_type = header.read(1);
    header.read(2);  // show_frame, error_resilient_mode
    if (frame_type == kVp9KeyFrame) {
      header.read(24);                   // frame_sync_code
      if (profile >= 2) header.read(1);  // ten_or_twelve_bit
      const uint32_t color_space = header.read(3);
      const bool four_four_four_capable = profile == 1 || profile == 3;
      if (color_space != kVp9ColorSpaceRgb) {
        header.read(1);                              // color_range
        if (four_four_four_capable) header.read(3);  // subsampling_x, subsampling_y, reserved_zero
      } else if (four_four_four_capable) {
        header.read(1);  // reserved_zero
      }
      header.read(32);  // frame_width_minus_1, frame_height_minus_1
    }
  }
  // A key frame of profile 0 that is not RGB reads 68 bits, so 9 bytes stay clear; an inter frame
  // reads 8 bits, so 1 byte does.
  return std::min(frame.size(), header.bytes_touched());
}

std::optional<Vp9SuperframeIndex> parse_vp9_superframe_index(base::ByteView frame) {
  if (frame.empty()) return std::nullopt;
  const uint8_t marker = frame.back();
  if ((marker & 0xE0) != 0xC0) return std::nullopt;
  Vp9SuperframeIndex index;
  // Marker 0xC9 means 2 frames with 2-byte sizes, so the index takes 2 + 2 * 2 = 6 bytes.
  index.frame_count = (marker & 0x07) + 1;
  const size_t size_bytes = ((marker >> 3) & 0x03) + 1;
  index.index_size = 2 + size_bytes * index.frame_count;
  // The marker stands at both ends of the index, which tells an index from frame data that happens
  // to end in a similar byte.
  if (frame.size() < index.index_size || frame[frame.size() - index.index_size] != marker) return std::nullopt;

  const base::ByteView sizes = frame.last(index.index_size).subspan(1);
  size_t room = frame.size() - index.index_size;
  for (size_t f = 0; f < index.frame_count; ++f) {
    uint32_t size = 0;
    for (size_t b = 0; b < size_bytes; ++b) size |= uint32_t{sizes[f * size_bytes + b]} << (8 * b);
    // Keeps the sum of the sizes within the bytes before the index, on which the subspan calls in
    // process_vp9_frame rely.
    if (size > room) return std::nullopt;
    room -= size;
    index.frame_sizes[f] = size;
  }
  return index;
}

void process_vp8_frame(OutgoingFrameProcessor& processor, base::ByteView frame) {
  add_frame(processor, frame, vp8_clear_prefix(frame));
}

void process_vp9_frame(OutgoingFrameProcessor& processor, base::ByteView frame) {
  const std::optional<Vp9SuperframeIndex> index = parse_vp9_superframe_index(frame);
  // A frame whose index does not parse is treated as one plain frame.
  if (!index) {
    add_frame(processor, frame, vp9_clear_prefix(frame));
    return;
  }
  size_t at = 0;
  for (size_t f = 0; f < index->frame_count; ++f) {
    const base::ByteView inner = frame.subspan(at, index->frame_sizes[f]);
    add_frame(processor, inner, vp9_clear_prefix(inner));
    at += inner.size();
  }
  const size_t index_start = frame.size() - index->index_size;
  processor.add_encrypted(frame.subspan(at, index_start - at));  // bytes no frame claims
  // The index stays clear so that the superframe can still be split without the key.
  processor.add_unencrypted(frame.subspan(index_start));
}

}  // namespace quorlin::cryptor
