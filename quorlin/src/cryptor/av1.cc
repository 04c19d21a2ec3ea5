/*
 * Splits an AV1 frame into OBUs and hands them to the frame processor as clear and encrypted
 * pieces: headers and sequence headers stay readable, other payloads are encrypted. process_frame
 * calls read_obu until the frame is used up. The carrier functions build and recognise an OBU
 * header and length placed directly before a trailer.
 */
#include "quorlin/cryptor/av1.h"

#include <algorithm>

#include "quorlin/cryptor/leb128.h"

namespace quorlin::cryptor::av1 {

base::Result<Obu, ObuError> read_obu(base::ByteView bytes) {
  if (bytes.empty()) return base::fail(ObuError::TruncatedHeader);
  Obu obu;
  obu.header = bytes[0];
  if ((obu.header & kObuForbiddenBit) != 0) return base::fail(ObuError::ForbiddenBitSet);
  size_t at = 1;
  if ((obu.header & kObuExtensionFlag) != 0) {
    if (bytes.size() < 2) return base::fail(ObuError::TruncatedHeader);
    obu.extension = bytes[1];
    at = 2;
  }
  // Without a size field the OBU takes all remaining bytes, so it is the last one.
  if ((obu.header & kObuHasSizeField) == 0) {
    obu.payload = bytes.subspan(at);
    obu.encoded_size = bytes.size();
    return obu;
  }

  uint64_t size = 0;
  for (size_t i = 0;; ++i) {
    if (i == kMaxObuSizeFieldBytes) return base::fail(ObuError::OverlongSizeField);
    if (at + i == bytes.size()) return base::fail(ObuError::TruncatedSizeField);
    const uint8_t byte = bytes[at + i];
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
    size |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      at += i + 1;
      break;
    }
  }
  if (size > kMaxObuSize) return base::fail(ObuError::SizeAboveLimit);
  // Comparing with the bytes left avoids adding an unchecked size to at.
  if (size > bytes.size() - at) return base::fail(ObuError::PayloadPastFrame);
  obu.payload = bytes.subspan(at, static_cast<size_t>(size));
  obu.encoded_size = at + static_cast<size_t>(size);
  return obu;
}

base::Status<ObuError> process_frame(OutgoingFrameProcessor& processor, base::ByteView frame) {
  while (!frame.empty()) {
    // An error returns at once, and pieces of earlier OBUs stay in the processor.
    const Obu obu = TRY(read_obu(frame));
    frame = frame.subspan(obu.encoded_size);
    const uint8_t type = obu_type(obu.header);
    // These types are left out of the output altogether.
    if (type == kObuTemporalDelimiter || type == kObuTileList || type == kObuPadding) continue;

    // Header, extension byte and a minimal obu_size: 2 + 5 bytes at most.
    std::array<uint8_t, 7> prefix{};
    size_t length = 0;
    // The size flag is set even where the input had none, so each OBU written marks its own end:
    // header 30 with a 5-byte payload becomes 32 05.
    prefix[length++] = obu.header | kObuHasSizeField;
    if (obu.extension) prefix[length++] = *obu.extension;
    const size_t size_length = leb128_size(obu.payload.size());
    length += write_leb128(obu.payload.size(), base::MutableByteView(prefix).subspan(length, size_length));
    processor.add_unencrypted(base::ByteView(prefix).first(length));
    if (type == kObuSequenceHeader) {
      processor.add_unencrypted(obu.payload);
    } else {
      processor.add_encrypted(obu.payload);
    }
  }
  return {};
}

// One header byte plus the length: 2 bytes for a trailer of 20, 3 for one of 200.
size_t carrier_prefix_size(size_t trailer_size) { return 1 + leb128_size(trailer_size); }

void write_carrier_prefix(size_t trailer_size, base::MutableByteView out) {
  out[0] = kCarrierObuHeader;
  write_leb128(trailer_size, out.subspan(1));
}

bool has_carrier_signal(std::span<const UnencryptedRange> ranges) {
  return !ranges.empty() && ranges.front() == UnencryptedRange{0, 0};
}

std::optional<size_t> carrier_prefix_before_trailer(base::ByteView body, size_t trailer_size) {
  // Room for the header and a two-byte length, so trailers above 16383 bytes are never matched.
  std::array<uint8_t, 3> expected{};
  const size_t length = carrier_prefix_size(trailer_size);
  if (length > expected.size()) return std::nullopt;
  write_carrier_prefix(trailer_size, base::MutableByteView(expected).first(length));
  // The length test must come first, or the comparison would start before the body.
  if (body.size() < length || !std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(length),
                                          body.end() - static_cast<std::ptrdiff_t>(length))) {
    return std::nullopt;
  }
  return length;
}

}  // namespace quorlin::cryptor::av1
