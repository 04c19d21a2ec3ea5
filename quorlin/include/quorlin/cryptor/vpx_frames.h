// VP8 and VP9 frames: the leading bytes that stay clear.
//
// Packetizers, depacketizers and SFUs read the first bytes of a VP8 or VP9
// frame to tell key frames from others and to learn the picture size; the
// RTP payload descriptors themselves are written from the encoder's
// metadata, not from the frame.
//
//   VP8 (RFC 7741 payload header): frame tag, 3 bytes; a key frame (bit 0
//       of the first byte clear) adds start code 9D 01 2A and the two
//       16-bit sizes, 10 bytes in all.
//   VP9 (RFC 9628; uncompressed header): the bits up to error_resilient_mode
//       (marker, profile, show_existing_frame, frame_type, show_frame); on a
//       key frame on to frame_height_minus_1 (sync code, colour config,
//       picture size). A superframe is a run of such frames followed by an
//       index; each frame keeps its own clear prefix and the index stays
//       clear at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "quorlin/cryptor/frame_processors.h"

namespace quorlin::cryptor {

constexpr size_t kVp8FrameTagSize = 3;
constexpr size_t kVp8KeyFrameHeaderSize = 10;

// The clear bytes at the start of a VP8 frame, at most the whole frame.
size_t vp8_clear_prefix(base::ByteView frame);

// The clear bytes at the start of one VP9 frame (not a superframe), at most
// the whole frame. Nothing is validated: a frame that is not VP9 gets the
// prefix its leading bits would give.
size_t vp9_clear_prefix(base::ByteView frame);

constexpr size_t kVp9MaxSuperframeFrames = 8;

// The index at the end of a VP9 superframe: marker byte 110mmfff (frame
// count fff + 1, bytes per size mm + 1), the little-endian frame sizes, and
// the marker byte again.
struct Vp9SuperframeIndex {
  std::array<uint32_t, kVp9MaxSuperframeFrames> frame_sizes{};
  size_t frame_count = 0;
  size_t index_size = 0;  // bytes of the index, both marker bytes included
};

// The index of `frame`, when it ends in one whose frames fit in front of it
// (as a decoder reads it); none otherwise.
std::optional<Vp9SuperframeIndex> parse_vp9_superframe_index(base::ByteView frame);

// Codec processing: the clear prefix, then the rest encrypted; for a VP9
// superframe per frame, with the index clear.
void process_vp8_frame(OutgoingFrameProcessor& processor, base::ByteView frame);
void process_vp9_frame(OutgoingFrameProcessor& processor, base::ByteView frame);

}  // namespace quorlin::cryptor
