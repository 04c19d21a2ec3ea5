/*
 * Turns a media frame into a protected frame and back. On the way out, process_frame splits the
 * frame into clear and encrypted bytes inside an OutgoingFrameProcessor; seal_into then encrypts
 * and appends the trailer, while assemble lays out bytes and a tag it is handed. On the way in,
 * parse_protected_frame reads the trailer from the end of the frame and rebuilds the same split,
 * which open_into decrypts and checks. Both directions walk the body through for_each_run, so the
 * ranges in the trailer must describe exactly the split the sender made.
 */
#include "quorlin/cryptor/frame_processors.h"

#include <algorithm>
#include <cstring>

#include "quorlin/cryptor/av1.h"
#include "quorlin/cryptor/codec_utils.h"
#include "quorlin/cryptor/leb128.h"
#include "quorlin/cryptor/vpx_frames.h"

namespace quorlin::cryptor {

namespace {

void append(base::Bytes& to, base::ByteView bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Calls place(bytes, is_clear) for the runs of the body in order: clear
// bytes at the ranges, other bytes filling the gaps and the tail. False as
// soon as place returns false.
template <class Place>
bool for_each_run(std::span<const UnencryptedRange> ranges, base::ByteView clear_bytes, base::ByteView other_bytes,
                  Place place) {
  // at is the position in the body, c and o the positions in the clear and the other bytes. Ranges
  // {0,1} and {4,2} with 3 clear and 5 other bytes give the runs clear 1, other 3, clear 2, other
  // 2.
  size_t at = 0;
  size_t c = 0;
  size_t o = 0;
  for (const UnencryptedRange& range : ranges) {
    if (at < range.offset) {
      const size_t gap = range.offset - at;
      if (!place(other_bytes.subspan(o, gap), false)) return false;
      o += gap;
      at += gap;
    }
    if (!place(clear_bytes.subspan(c, range.size), true)) return false;
    c += range.size;
    at += range.size;
  }
  // The tail is placed even when it is empty, so place must accept a run of length zero.
  return place(other_bytes.subspan(o), false);
}

}  // namespace

size_t reconstruct_frame(std::span<const UnencryptedRange> ranges, base::ByteView clear_bytes,
                         base::ByteView other_bytes, base::Bytes& out) {
  // out may already hold bytes; the result counts only those added here.
  const size_t start = out.size();
  for_each_run(ranges, clear_bytes, other_bytes, [&](base::ByteView run, bool) {
    append(out, run);
    return true;
  });
  return out.size() - start;
}

namespace {

// Writes the body into `out`: clear runs copied, the others passed through
// `cipher`, which has begun; false when the cipher fails. Several encrypted
// runs go through the cipher in one pass into `scratch` and are then placed:
// many short passes cost more than the copy.
bool cipher_body(AesGcmCipher& cipher, std::span<const UnencryptedRange> ranges, base::ByteView clear_bytes,
                 base::ByteView other_bytes, base::MutableByteView out, base::Bytes& scratch) {
  // With one range or none there are at most two encrypted runs, and these are ciphered straight
  // into out.
  if (ranges.size() > 1) {
    scratch.resize(other_bytes.size());
    if (!cipher.update(other_bytes, scratch)) return false;
    // From here on the runs come from scratch and are already ciphered; transformed makes the
    // lambda copy them, as a second update would cipher them again.
    other_bytes = scratch;
  }
  const bool transformed = ranges.size() > 1;
  size_t at = 0;
  return for_each_run(ranges, clear_bytes, other_bytes, [&](base::ByteView run, bool is_clear) {
    const base::MutableByteView to = out.subspan(at, run.size());
    at += run.size();
    if (is_clear || transformed) {
      copy_run(to.data(), run.data(), run.size());
      return true;
    }
    return cipher.update(run, to);
  });
}

}  // namespace

// Out of line: inlined with a run of known length, the compiler warns about
// the branches for other lengths.
void copy_run(uint8_t* to, const uint8_t* from, size_t size) {
  if (size > 16) {
    std::memcpy(to, from, size);
  } else if (size >= 8) {
    // Two copies that may overlap cover 8 to 16 bytes without a loop: for 11 bytes they write 0..7
    // and 3..10.
    std::memcpy(to, from, 8);
    std::memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + size - 4, from + size - 4, 4);
  } else if (size > 0) {
    // Covers 1 to 3 bytes without a further branch; for size 1 the three stores hit the same byte,
    // for size 2 the last two do.
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

// --- OutgoingFrameProcessor ---------------------------------------------------

void OutgoingFrameProcessor::reset(Codec codec, size_t frame_size) {
  unencrypted_bytes_.clear();
  encrypted_bytes_.clear();
  unencrypted_ranges_.clear();
  frame_index_ = 0;
  codec_ = codec;
  // How the frame divides is not known yet, and either buffer may receive nearly all of it: an
  // Opus frame is added wholly as encrypted bytes.
  unencrypted_bytes_.reserve(frame_size);
  encrypted_bytes_.reserve(frame_size);
}

size_t OutgoingFrameProcessor::trailer_size(uint32_t frame_nonce) const {
  // AV1: the trailer travels as the payload of a carrier OBU, signalled by
  // an empty first range.
  size_t ranges_size = codec_ == Codec::AV1 ? av1::kCarrierSignal.size() : 0;
  for (const UnencryptedRange& range : unencrypted_ranges_) {
    ranges_size += leb128_size(range.offset) + leb128_size(range.size);
  }
  // The last terms are the trailer's own size byte and two marker bytes. Nonce 300 and one range
  // {0,10} outside AV1 take the tag size plus 2 + 2 + 3 bytes. The sum must match what
  // write_trailer writes, byte for byte.
  return kTruncatedTagSize + leb128_size(frame_nonce) + ranges_size + 1 + 2;
}

size_t OutgoingFrameProcessor::max_protected_size() const {
  // The LEB128 length grows with the nonce, so the largest nonce gives a bound that holds before
  // the real one is known. Unlike protected_size, this sets no limit on the trailer itself.
  const size_t trailer_size = this->trailer_size(kMaxFrameNonce);
  const size_t carrier_size = codec_ == Codec::AV1 ? av1::carrier_prefix_size(trailer_size) : 0;
  return unencrypted_bytes_.size() + encrypted_bytes_.view().size() + carrier_size + trailer_size;
}

std::optional<size_t> OutgoingFrameProcessor::protected_size(uint32_t frame_nonce) const {
  const size_t trailer_size = this->trailer_size(frame_nonce);
  // The trailer stores its size in a single byte, so a frame with too many ranges cannot be
  // protected and gets no size.
  if (trailer_size > kMaxTrailerSize) return std::nullopt;
  const size_t carrier_size = codec_ == Codec::AV1 ? av1::carrier_prefix_size(trailer_size) : 0;
  return unencrypted_bytes_.size() + encrypted_bytes_.view().size() + carrier_size + trailer_size;
}

bool OutgoingFrameProcessor::seal_into(AesGcmCipher& cipher, uint32_t frame_nonce, base::MutableByteView out) {
  const size_t body_size = unencrypted_bytes_.size() + encrypted_bytes_.view().size();
  // The clear bytes go in as associated data: they stay readable, but the tag covers them. out
  // must have room for protected_size(frame_nonce) bytes, and that call must have returned a
  // value.
  if (!cipher.begin(make_frame_iv(frame_nonce), unencrypted_bytes_.view(), true) ||
      !cipher_body(cipher, unencrypted_ranges_, unencrypted_bytes_.view(), encrypted_bytes_.view(),
                   out.first(body_size), scratch_)) {
    return false;
  }
  // The tag is complete only after the whole body has passed through the cipher, so the trailer
  // comes last.
  const auto tag = cipher.finish_seal();
  if (!tag) return false;
  TruncatedTag truncated;
  // Only the leading bytes of the GCM tag travel with the frame.
  std::copy_n(tag->begin(), truncated.size(), truncated.begin());
  write_trailer(frame_nonce, truncated, body_size, trailer_size(frame_nonce), out);
  return true;
}

std::optional<size_t> OutgoingFrameProcessor::assemble(uint32_t frame_nonce, const TruncatedTag& tag, size_t room,
                                                       base::Bytes& out) const {
  const size_t body_size = unencrypted_bytes_.size() + encrypted_bytes_.view().size();
  // A cheap lower bound that turns away a body that cannot fit before the trailer is measured.
  if (body_size + kTruncatedTagSize > room) return std::nullopt;
  const auto size = protected_size(frame_nonce);
  if (!size || *size > room) return std::nullopt;
  // Both size checks come before this, so out keeps its old content when nullopt is returned.
  out.clear();
  reconstruct_frame(unencrypted_ranges_, unencrypted_bytes_.view(), encrypted_bytes_.view(), out);
  // The body is in place; this adds the space that write_trailer fills with the carrier prefix and
  // the trailer. No cipher runs here, so the encrypted bytes go out as they are held.
  out.resize(*size);
  write_trailer(frame_nonce, tag, body_size, trailer_size(frame_nonce), out);
  return out.size();
}

void OutgoingFrameProcessor::write_trailer(uint32_t frame_nonce, const TruncatedTag& tag, size_t body_size,
                                           size_t trailer_size, base::MutableByteView out) const {
  // The order after the body is: carrier prefix (AV1 only), tag, nonce, carrier signal (AV1 only),
  // ranges, size byte, two markers. parse_trailer depends on this order.
  const size_t nonce_size = leb128_size(frame_nonce);
  const bool obu_carrier = codec_ == Codec::AV1;
  const size_t carrier_size = obu_carrier ? av1::carrier_prefix_size(trailer_size) : 0;
  if (obu_carrier) av1::write_carrier_prefix(trailer_size, out.subspan(body_size, carrier_size));
  const base::MutableByteView trailer = out.subspan(body_size + carrier_size);
  std::copy(tag.begin(), tag.end(), trailer.begin());
  size_t at = kTruncatedTagSize;
  at += write_leb128(frame_nonce, trailer.subspan(at, nonce_size));
  if (obu_carrier) {
    // The signal has to precede the real ranges, because the receiver drops the first range once
    // it has recognised it.
    std::copy(av1::kCarrierSignal.begin(), av1::kCarrierSignal.end(), trailer.subspan(at).begin());
    at += av1::kCarrierSignal.size();
  }
  for (const UnencryptedRange& range : unencrypted_ranges_) {
    at += write_leb128(range.offset, trailer.subspan(at, leb128_size(range.offset)));
    at += write_leb128(range.size, trailer.subspan(at, leb128_size(range.size)));
  }
  // Counts from the tag to the last marker, without the carrier prefix, so the receiver finds the
  // tag at frame size minus this value.
  trailer[at++] = static_cast<uint8_t>(trailer_size);
  trailer[at++] = kFrameMarkerByte;
  trailer[at] = kFrameMarkerByte;
}

// --- IncomingFrameProcessor ---------------------------------------------------

void IncomingFrameProcessor::reset() {
  unencrypted_ranges_.clear();
  authenticated_bytes_.clear();
  encrypted_bytes_.clear();
  received_size_ = 0;
  frame_nonce_ = kNoFrameNonce;
  is_encrypted_ = false;
}

bool IncomingFrameProcessor::parse_trailer(base::ByteView frame) {
  const size_t n = frame.size();
  if (n < kMinTrailerSize) return false;
  if (frame[n - 1] != kFrameMarkerByte || frame[n - 2] != kFrameMarkerByte) return false;
  // The third byte from the end is the size byte; it may not reach back beyond the start of the
  // frame.
  const size_t trailer_size = frame[n - 3];
  if (trailer_size < kMinTrailerSize || trailer_size > n) return false;

  size_t body_size = n - trailer_size;
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(body_size), kTruncatedTagSize, tag_.begin());

  // What lies between the tag and the last three bytes: the nonce, then offset and size pairs.
  base::ByteView area = frame.subspan(body_size + kTruncatedTagSize, trailer_size - kMinTrailerSize);
  const auto nonce = read_leb128(area);
  if (!nonce) return false;
  frame_nonce_ = static_cast<uint32_t>(nonce->value);
  area = area.subspan(nonce->size);
  // The pairs must use up the area exactly; an offset with no size after it rejects the trailer.
  while (!area.empty()) {
    const auto offset = read_leb128(area);
    if (!offset) return false;
    area = area.subspan(offset->size);
    const auto size = read_leb128(area);
    if (!size) return false;
    area = area.subspan(size->size);
    unencrypted_ranges_.push_back({static_cast<uint32_t>(offset->value), static_cast<uint32_t>(size->value)});
  }

  // An AV1 frame's body ends in the carrier OBU's header and size field,
  // which lie outside the clear and the encrypted bytes.
  size_t last_limit = n;
  if (av1::has_carrier_signal(unencrypted_ranges_)) {
    const auto carrier = av1::carrier_prefix_before_trailer(frame.first(body_size), trailer_size);
    if (!carrier) return false;
    // The signal is no real range and would disturb the walk over the body. With a body of 100
    // bytes and a carrier prefix of 3, the body shrinks to 97 and no range may end beyond that.
    unencrypted_ranges_.erase(unencrypted_ranges_.begin());
    body_size -= *carrier;
    last_limit = body_size;
  }

  // Ranges ascend and stay inside the received frame (the trailer included);
  // adjacent ranges are accepted.
  for (size_t i = 0; i < unencrypted_ranges_.size(); ++i) {
    const UnencryptedRange& range = unencrypted_ranges_[i];
    // Added in 64 bits, since offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits and pass
    // the check below.
    const uint64_t end = std::min<uint64_t>(uint64_t{range.offset} + range.size, 0xFFFFFFFF);
    const uint64_t limit = i + 1 < unencrypted_ranges_.size() ? unencrypted_ranges_[i + 1].offset : last_limit;
    if (end > limit) return false;
  }

  // q is the end of the previous range. The check above guarantees q <= range.offset, so the gap
  // cannot wrap.
  size_t q = 0;
  for (const UnencryptedRange& range : unencrypted_ranges_) {
    encrypted_bytes_.append(frame.subspan(q, range.offset - q));
    authenticated_bytes_.append(frame.subspan(range.offset, range.size));
    q = size_t{range.offset} + range.size;
  }
  // Outside AV1 the last range may end within the trailer, beyond body_size; the test keeps the
  // subtraction from wrapping.
  if (q < body_size) encrypted_bytes_.append(frame.subspan(q, body_size - q));
  received_size_ = static_cast<uint32_t>(n);
  return true;
}

void IncomingFrameProcessor::parse_protected_frame(base::ByteView frame) {
  reset();
  // parse_trailer fills the members as it reads, so they must be empty before it starts.
  is_encrypted_ = parse_trailer(frame);
  if (!is_encrypted_) reset();  // nothing of a rejected trailer is kept
}

size_t IncomingFrameProcessor::reconstruct_frame(base::Bytes& out) const {
  return cryptor::reconstruct_frame(unencrypted_ranges_, authenticated_bytes_.view(), encrypted_bytes_.view(), out);
}

bool IncomingFrameProcessor::open_into(AesGcmCipher& cipher, base::MutableByteView out) {
  // The tag is checked last, when out already holds decrypted bytes; on false the caller must
  // discard them. out needs room for the body without carrier prefix and trailer.
  return cipher.begin(make_frame_iv(frame_nonce_), authenticated_bytes_.view(), false) &&
         cipher_body(cipher, unencrypted_ranges_, authenticated_bytes_.view(), encrypted_bytes_.view(), out,
                     scratch_) &&
         cipher.finish_open(tag_);
}

// --- Codec processing -----------------------------------------------------------

base::Status<FrameProcessingError> process_frame(OutgoingFrameProcessor& processor, Codec codec, base::ByteView frame) {
  // The processor is not reset here. Call reset with the same codec first, because the trailer
  // layout follows the codec stored there, not this argument.
  switch (codec) {
    case Codec::OPUS: processor.add_encrypted(frame); return {};
    case Codec::VP8: process_vp8_frame(processor, frame); return {};
    case Codec::VP9: process_vp9_frame(processor, frame); return {};
    case Codec::H264: return process_annex_b_frame(processor, frame, h264_clear_prefix);
    case Codec::H265: return process_annex_b_frame(processor, frame, h265_clear_prefix);
    case Codec::AV1:
      if (!av1::process_frame(processor, frame).has_value())
        return base::fail(FrameProcessingError::MalformedObuSequence);
      return {};
    case Codec::UNKNOWN: break;
  }
  return base::fail(FrameProcessingError::UnsupportedCodec);
}

}  // namespace quorlin::cryptor
