// H.264 Annex B helpers: start codes, the slice-header prefix kept clear, and
// the check that no start code shows up in the encrypted parts of a frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "cryptor/frame_processors.h"

namespace quorlin::cryptor {

// The start code written before every NAL unit of a protected H.264 frame.
constexpr std::array<uint8_t, 4> kH264StartCode = {0x00, 0x00, 0x00, 0x01};

// NAL unit types 1 (non-IDR slice) and 5 (IDR slice), whatever nal_ref_idc.
constexpr bool is_h264_slice(uint8_t nal_header) { return (nal_header & 0x1B) == 1; }

struct StartCode {
  size_t nal_start = 0;        // first byte after 00 00 01
  size_t start_code_size = 0;  // 4 when a 00 precedes the 00 00 01, else 3
};

// The next 00 00 01 at or after `from` that is followed by at least one byte.
std::optional<StartCode> find_next_start_code(base::ByteView bytes, size_t from);

// How the search skips data that cannot hold a start code: 16-byte vectors
// on every processor, or 32-byte AVX2 vectors on x86-64 processors that have
// them. The search above takes the fastest the processor supports; the
// results never differ (tests run every supported way).
enum class StartCodeScan { kPortable, kAvx2 };
bool start_code_scan_supported(StartCodeScan scan);
std::optional<StartCode> find_next_start_code(base::ByteView bytes, size_t from, StartCodeScan scan);

// Payload bytes (after the NAL header byte) covering first_mb_in_slice,
// slice_type and pic_parameter_set_id, counting the byte that holds the next
// unread bit; 0 when the Exp-Golomb values cannot be parsed.
uint16_t bytes_covering_slice_header(base::ByteView payload);

// Whether a 00 00 01 followed by a byte occurs in an encrypted run widened by
// two bytes on each side, or in the trailer, of an assembled protected frame.
bool encrypted_sections_contain_start_code(base::ByteView protected_frame, std::span<const UnencryptedRange> ranges);

}  // namespace quorlin::cryptor
