// AV1 frames: a temporal unit as a sequence of OBUs (low overhead bitstream
// format: obu_has_size_field set on every OBU, except perhaps the last), and
// the protected form that an AV1 RTP packetizer and depacketizer carry
// unchanged.
//
//   frame:      TD · SH · FR ...            (TD = temporal delimiter)
//   body:       [hdr ext size]clear · payload ... per carried OBU
//   protected:  body · 62 LEB128(trailer size) · trailer
//               └─ carrier OBU: type 12, size field, payload = trailer ─┘
//
// The depacketizer writes every OBU back with its size field present and
// minimal, and the packetizer drops temporal delimiter, tile list and padding
// OBUs; so the sender leaves those out and writes each carried OBU in exactly
// that form. Headers (with the extension byte) and size fields stay clear for
// the packetizer, sequence header OBUs stay whole for key frame detection on
// the media path, every other payload is encrypted.
//
// The trailer tells the receiver that the carrier is there: its range
// list begins with the empty range (0, 0), bytes 00 00, which no sender of
// other codecs emits. The carrier's two or three bytes sit in no range and
// are not sealed: a receiver that sees the signal takes them off the body
// before it splits the clear and encrypted bytes, one that does not (or a
// forged signal) finds the ciphertext changed and authentication fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "quorlin/cryptor/frame_processors.h"

namespace quorlin::cryptor::av1 {

// obu_type values (the 4 bits after the forbidden bit of the OBU header).
constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuTemporalDelimiter = 2;
constexpr uint8_t kObuTileList = 8;
constexpr uint8_t kObuPadding = 15;

constexpr uint8_t kObuForbiddenBit = 0x80;
constexpr uint8_t kObuExtensionFlag = 0x04;
constexpr uint8_t kObuHasSizeField = 0x02;
constexpr size_t kMaxObuSizeFieldBytes = 8;  // leb128() reads at most 8 bytes
constexpr uint64_t kMaxObuSize = 0xFFFFFFFF;

// The carrier OBU's header: obu_type 12 (reserved, which decoders ignore),
// no extension, obu_has_size_field set.
constexpr uint8_t kCarrierObuHeader = 0x62;
// The first range of a protected AV1 frame's range list: offset 0, size 0.
constexpr std::array<uint8_t, 2> kCarrierSignal = {0x00, 0x00};

constexpr uint8_t obu_type(uint8_t header) { return (header >> 3) & 0x0F; }

// Why a frame is not an OBU sequence. The encryptor refuses such a frame
// (EncryptionFailed): the packetizer would refuse it as well.
DIAG_ENUM(ObuError,
          ForbiddenBitSet,     // obu_forbidden_bit is 1
          TruncatedHeader,     // the frame ends where the extension byte belongs
          TruncatedSizeField,  // obu_size ends with the frame
          OverlongSizeField,   // obu_size longer than 8 bytes
          SizeAboveLimit,      // obu_size above 2^32 - 1
          PayloadPastFrame);   // obu_size larger than the bytes left

// One OBU as found in a frame.
struct Obu {
  uint8_t header = 0;
  std::optional<uint8_t> extension;
  base::ByteView payload;
  size_t encoded_size = 0;  // bytes it takes in the frame
};

// The OBU at the front of `bytes` (not empty). Without obu_has_size_field
// the payload runs to the end of `bytes`.
base::Result<Obu, ObuError> read_obu(base::ByteView bytes);

// Codec processing of an AV1 frame into `processor` (already reset):
// temporal delimiters, tile lists and padding left out, every other OBU
// written with a minimal size field. A malformed frame leaves the processor
// partly filled.
base::Status<ObuError> process_frame(OutgoingFrameProcessor& processor, base::ByteView frame);

// Length of the carrier OBU's header and size field for a trailer of
// `trailer_size` bytes (2 or 3).
size_t carrier_prefix_size(size_t trailer_size);
// Writes that header and size field into `out` (exactly carrier_prefix_size
// bytes).
void write_carrier_prefix(size_t trailer_size, base::MutableByteView out);

// Whether a parsed range list carries the signal.
bool has_carrier_signal(std::span<const UnencryptedRange> ranges);
// The length of the carrier prefix at the end of `body`, which precedes a
// trailer of `trailer_size` bytes; none when the body does not end in one.
std::optional<size_t> carrier_prefix_before_trailer(base::ByteView body, size_t trailer_size);

}  // namespace quorlin::cryptor::av1
