// Annex B (H.264 and H.265) helpers: start codes, the NAL-unit walk that
// keeps headers, slice-header prefixes and non-slice NAL units clear, and
// the check that the encrypted parts of a frame neither show a start code
// nor end a NAL unit in 00.
//
//   junk ‖ 00 00 01 ‖ NAL ‖ 00 00 00 01 ‖ NAL …
//     ─► 00 00 00 01 ‖ NAL …   (every NAL unit behind a 4-byte start code)
//   NAL = header ‖ slice-header prefix ‖ slice data   (a slice: data encrypted)
//       | header ‖ rest                               (any other: all clear)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "quorlin/cryptor/frame_processors.h"

namespace quorlin::cryptor {

// The start code written before every NAL unit of a protected frame.
constexpr std::array<uint8_t, 4> kAnnexBStartCode = {0x00, 0x00, 0x00, 0x01};

// Codecs whose frames are Annex B NAL units. Their protected frames must
// not show a start code where no NAL unit begins, nor a NAL unit that ends
// in 00: an encrypted run that happens to do either is sealed again under
// the next nonce.
constexpr bool is_annex_b(Codec codec) { return codec == Codec::H264 || codec == Codec::H265; }

// H.264 NAL unit types 1 (non-IDR slice) and 5 (IDR slice), whatever
// nal_ref_idc.
constexpr bool is_h264_slice(uint8_t nal_header) { return (nal_header & 0x1B) == 1; }

// H.265 NAL units have a two-byte header; the type is bits 1-6 of the first
// byte. Types 0-31 carry slice segments (VCL), 16-23 those of IRAP pictures;
// 32 and up are parameter sets (VPS 32, SPS 33, PPS 34), delimiters, SEI and
// the like.
constexpr size_t kH265NalHeaderSize = 2;
constexpr uint8_t h265_nal_type(uint8_t first_header_byte) { return (first_header_byte >> 1) & 0x3F; }
constexpr bool is_h265_vcl(uint8_t nal_type) { return nal_type < 32; }
constexpr bool is_h265_irap(uint8_t nal_type) { return nal_type >= 16 && nal_type <= 23; }

struct StartCode {
  size_t nal_start = 0;        // first byte after 00 00 01
  size_t start_code_size = 0;  // 4 when a 00 precedes the 00 00 01, else 3
};

// The next 00 00 01 at or after `from` that is followed by at least one byte.
std::optional<StartCode> find_next_start_code(base::ByteView bytes, size_t from);
// The same as the position of its first 00; bytes.size() when there is none.
size_t start_code_position(base::ByteView bytes, size_t from);

// How the search skips data that cannot hold a start code: 16-byte vectors
// on every processor, or 32-byte AVX2 or 64-byte AVX-512 vectors on x86-64
// processors that have them. The search above takes the fastest the
// processor supports; the results never differ (tests run every supported
// way).
enum class StartCodeScan { kPortable, kAvx2, kAvx512 };
bool start_code_scan_supported(StartCodeScan scan);
std::optional<StartCode> find_next_start_code(base::ByteView bytes, size_t from, StartCodeScan scan);

// Syntax elements at the start of a slice header: a one-bit flag or an
// unsigned Exp-Golomb value ue(v).
enum class HeaderField : uint8_t { kFlag, kExpGolomb };

// Payload bytes (after the NAL header) covering `fields`, counting the byte
// that holds the next unread bit; 0 when an Exp-Golomb value cannot be
// parsed (32 leading zeros). Emulation prevention bytes that the scan meets
// at a byte boundary are skipped.
uint16_t bytes_covering_fields(base::ByteView payload, std::span<const HeaderField> fields);
// H.264: first_mb_in_slice, slice_type and pic_parameter_set_id.
uint16_t bytes_covering_slice_header(base::ByteView payload);
// H.265: first_slice_segment_in_pic_flag, no_output_of_prior_pics_flag when
// `irap`, slice_pic_parameter_set_id.
uint16_t bytes_covering_h265_slice_header(base::ByteView payload, bool irap);

// The clear bytes at the start of the NAL unit that `unit` begins with (it
// runs on to the end of the frame): header and slice-header prefix of a
// slice, 0 for a NAL unit that stays clear whole (a slice's prefix holds
// at least its header). A plain count: an optional returned through memory
// costs a stalled load on every NAL unit.
using ClearPrefix = size_t (*)(base::ByteView unit);
size_t h264_clear_prefix(base::ByteView unit);
size_t h265_clear_prefix(base::ByteView unit);

// Codec processing of an Annex B frame: every NAL unit behind a 4-byte
// start code, bytes before the first start code and a NAL unit whose first
// byte ends the frame dropped; a frame under 4 bytes is encrypted whole.
// Fails when a slice-header prefix runs past its NAL unit.
base::Status<FrameProcessingError> process_annex_b_frame(OutgoingFrameProcessor& processor, base::ByteView frame,
                                                         ClearPrefix clear_prefix);

// Whether the encrypted parts of an assembled protected frame would change
// its NAL units on the media path: a 00 00 01 followed by a byte in an
// encrypted run widened by two bytes on each side or in the trailer (a new
// NAL unit), or an encrypted run that ends its NAL unit in 00, before the
// next start code (a byte that parsers drop).
bool encrypted_sections_break_nal_units(base::ByteView protected_frame, std::span<const UnencryptedRange> ranges);

}  // namespace quorlin::cryptor
