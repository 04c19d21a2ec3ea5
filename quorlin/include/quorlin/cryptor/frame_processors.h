// Protected frames: assembly on the way out, parsing on the way in.
//
//   protected frame = body ‖ trailer
//   body            = the frame bytes in order; clear runs plain, the rest
//                     AES-128-GCM ciphertext (same length as the plaintext)
//   trailer         = tag[8] ‖ LEB128(frame nonce)
//                     ‖ { LEB128(offset) ‖ LEB128(size) } per clear range
//                     ‖ trailer size[1] ‖ FA FA
//
// The trailer size counts the whole trailer, itself and the marker included.
// AV1 frames put a carrier OBU header between body and trailer (av1.h).
//
//   out:  frame ─► process_frame ─► OutgoingFrameProcessor ─► seal ─► assemble
//   in:   frame ─► IncomingFrameProcessor::parse_protected_frame ─► open
//               ─► reconstruct_frame
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "quorlin/aes_gcm.h"
#include "quorlin/cryptor/media_types.h"

namespace quorlin::cryptor {

constexpr uint8_t kFrameMarkerByte = 0xFA;  // both marker bytes (FRAME_MARKER 0xFAFA)
constexpr size_t kMinTrailerSize = 11;      // tag, trailer size byte and marker
constexpr size_t kMaxTrailerSize = 255;     // the trailer size is one byte
constexpr uint32_t kNoFrameNonce = 0xFFFFFFFF;
constexpr uint32_t kMaxFrameNonce = 0xFFFFFFFF;  // the longest LEB128 encoding, 5 bytes

using TruncatedTag = std::array<uint8_t, kTruncatedTagSize>;

// A run of clear bytes in the body.
struct UnencryptedRange {
  uint32_t offset = 0;
  uint32_t size = 0;
  friend bool operator==(const UnencryptedRange&, const UnencryptedRange&) = default;
};

// Interleaves `clear_bytes` (placed at the ranges) with `other_bytes` (filling
// the gaps and the tail), appending to `out`; returns the bytes written,
// always clear_bytes.size() + other_bytes.size(). Callers reserve the
// capacity beforehand, so that nothing is reallocated or zero-filled.
size_t reconstruct_frame(std::span<const UnencryptedRange> ranges, base::ByteView clear_bytes,
                         base::ByteView other_bytes, base::Bytes& out);

// Bytes appended run by run into memory kept from frame to frame: an append
// copies without zero-filling, and a short run (a start code, a header)
// without a library call.
class AppendBuffer {
 public:
  void clear() { size_ = 0; }
  void reserve(size_t size) {
    if (storage_.size() < size) storage_.resize(size);
  }
  void append(base::ByteView bytes);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  base::ByteView view() const { return {storage_.data(), size_}; }

 private:
  base::Bytes storage_;  // as long as the memory kept
  size_t size_ = 0;
};

// Bytes gathered piece by piece and read as one run. A single piece is kept
// as a view of the caller's memory, which must stay valid until clear();
// from the second piece on they are copied into storage.
class PieceBuffer {
 public:
  void clear() {
    storage_.clear();
    view_ = {};
  }
  void reserve(size_t size) { storage_.reserve(size); }
  void append(base::ByteView piece);
  base::ByteView view() const { return view_; }

 private:
  AppendBuffer storage_;
  base::ByteView view_;
};

// Where encrypt and decrypt write a result frame: memory the caller provides.
class FrameSink {
 public:
  // Writable memory for a result of exactly `size` bytes, replacing what an
  // earlier call gave; none when the caller cannot provide it.
  virtual std::optional<base::MutableByteView> room(size_t size) = 0;

 protected:
  ~FrameSink() = default;
};

// A sink into a byte vector, resized in place (its capacity is reused).
class BytesSink final : public FrameSink {
 public:
  explicit BytesSink(base::Bytes& bytes) : bytes_(bytes) {}
  std::optional<base::MutableByteView> room(size_t size) override {
    bytes_.resize(size);
    return base::MutableByteView(bytes_);
  }

 private:
  base::Bytes& bytes_;
};

// Collects the clear and to-be-encrypted bytes of one outgoing frame and
// assembles the protected frame. The to-be-encrypted bytes are views of the
// frame being processed (copied only when there are several runs), so the
// frame must outlive assembly. Reused from frame to frame.
class OutgoingFrameProcessor {
 public:
  // Empties everything (keeping capacity) and reserves `frame_size` bytes.
  void reset(Codec codec, size_t frame_size);
  // Appends clear bytes; a run that continues the last range extends it,
  // an empty one adds nothing.
  void add_unencrypted(base::ByteView bytes);
  void add_encrypted(base::ByteView bytes);

  // Replaces the contents of `out` with body (clear bytes and, by now,
  // ciphertext) and trailer; the length of the protected frame, or none (and
  // `out` untouched) when it would exceed `room` bytes or the trailer would
  // exceed 255 bytes.
  std::optional<size_t> assemble(uint32_t frame_nonce, const TruncatedTag& tag, size_t room, base::Bytes& out) const;

  // The length of the protected frame under `frame_nonce`, or none when the
  // trailer would exceed 255 bytes.
  std::optional<size_t> protected_size(uint32_t frame_nonce) const;
  // Writes the protected frame into `out` (protected_size(frame_nonce)
  // bytes): clear bytes copied, the rest sealed by `cipher` under the nonce's
  // IV straight from the frame into place. False when the cipher fails.
  bool seal_into(AesGcmCipher& cipher, uint32_t frame_nonce, base::MutableByteView out);

  // The length of the trailer that assembly under `frame_nonce` writes
  // (more than kMaxTrailerSize when the frame cannot be assembled).
  size_t trailer_size(uint32_t frame_nonce) const;
  // The length of the protected frame under the longest nonce: the room
  // that assembly under any nonce needs.
  size_t max_protected_size() const;

  Codec codec() const { return codec_; }
  uint32_t frame_index() const { return frame_index_; }
  const std::vector<UnencryptedRange>& unencrypted_ranges() const { return unencrypted_ranges_; }
  base::ByteView unencrypted_bytes() const { return unencrypted_bytes_.view(); }
  base::ByteView encrypted_bytes() const { return encrypted_bytes_.view(); }

 private:
  // The carrier OBU prefix and trailer (trailer_size(frame_nonce) bytes)
  // after a body of body_size bytes.
  void write_trailer(uint32_t frame_nonce, const TruncatedTag& tag, size_t body_size, size_t trailer_size,
                     base::MutableByteView out) const;

  AppendBuffer unencrypted_bytes_;  // clear bytes in body order: the associated data
  PieceBuffer encrypted_bytes_;     // the rest in body order, plaintext
  base::Bytes scratch_;             // ciphertext of several runs before it is placed
  std::vector<UnencryptedRange> unencrypted_ranges_;
  uint32_t frame_index_ = 0;
  Codec codec_ = Codec::UNKNOWN;
};

// Validates a received frame and splits it into tag, nonce, clear bytes and
// encrypted bytes (a view of the received frame, copied only when there are
// several runs, so the frame must outlive the record). A candidate cipher
// opens them into the caller's output; the record stays as received, for the
// next candidate. Reused from frame to frame.
class IncomingFrameProcessor {
 public:
  void reset();
  // Resets, then fills the record. A frame that fails any check leaves
  // is_encrypted() false; there is no other error path.
  void parse_protected_frame(base::ByteView frame);
  // The body as received (clear bytes and ciphertext), appended to `out`.
  size_t reconstruct_frame(base::Bytes& out) const;
  // The length of the plain frame.
  size_t plain_size() const { return authenticated_bytes_.size() + encrypted_bytes_.view().size(); }
  // Opens the encrypted bytes with `cipher` under the frame nonce's IV into
  // `out` (plain_size() bytes), the clear bytes copied between them: the
  // plain frame. False on a tag mismatch (`out` then holds unauthenticated
  // bytes to discard) or a cipher failure.
  bool open_into(AesGcmCipher& cipher, base::MutableByteView out);

  bool is_encrypted() const { return is_encrypted_; }
  uint32_t frame_nonce() const { return frame_nonce_; }
  uint32_t received_size() const { return received_size_; }
  const TruncatedTag& tag() const { return tag_; }
  const std::vector<UnencryptedRange>& unencrypted_ranges() const { return unencrypted_ranges_; }
  base::ByteView authenticated_bytes() const { return authenticated_bytes_.view(); }
  base::ByteView encrypted_bytes() const { return encrypted_bytes_.view(); }

 private:
  bool parse_trailer(base::ByteView frame);

  std::vector<UnencryptedRange> unencrypted_ranges_;
  AppendBuffer authenticated_bytes_;  // clear body bytes: the associated data
  PieceBuffer encrypted_bytes_;       // the rest: ciphertext
  base::Bytes scratch_;               // plaintext of several runs before it is placed
  TruncatedTag tag_{};
  uint32_t received_size_ = 0;
  uint32_t frame_nonce_ = kNoFrameNonce;
  bool is_encrypted_ = false;
};

DIAG_ENUM(FrameProcessingError,
          UnsupportedCodec,        // no clear-byte rules for the codec (UNKNOWN)
          SlicePrefixPastNalUnit,  // an H.264/H.265 slice header runs past its NAL unit or the frame
          MalformedObuSequence);   // an AV1 frame is not a sequence of OBUs (av1::ObuError says why)

// Codec processing: fills `processor` (already reset for the frame) with the
// clear and to-be-encrypted bytes of `frame`. OPUS is encrypted whole; H.264
// and H.265 keep every NAL unit header, every slice-header prefix and every
// non-slice NAL unit clear, each NAL unit behind a 4-byte start code
// (codec_utils.h); VP8 and VP9 keep their leading header bytes clear
// (vpx_frames.h); AV1 as av1.h describes.
base::Status<FrameProcessingError> process_frame(OutgoingFrameProcessor& processor, Codec codec, base::ByteView frame);

// --- Inline definitions: called for every run of every frame.

// Copies `size` bytes; runs of up to 16 bytes without a library call.
void copy_run(uint8_t* to, const uint8_t* from, size_t size);

inline void AppendBuffer::append(base::ByteView bytes) {
  if (storage_.size() - size_ < bytes.size()) storage_.resize(std::max(2 * storage_.size(), size_ + bytes.size()));
  copy_run(storage_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

inline void PieceBuffer::append(base::ByteView piece) {
  if (piece.empty()) return;
  if (view_.empty()) {
    view_ = piece;
    return;
  }
  if (storage_.empty()) storage_.append(view_);
  storage_.append(piece);
  view_ = storage_.view();
}

inline void OutgoingFrameProcessor::add_unencrypted(base::ByteView bytes) {
  if (bytes.empty()) return;  // an empty run would be a range of size 0
  const auto count = static_cast<uint32_t>(bytes.size());
  if (!unencrypted_ranges_.empty() &&
      unencrypted_ranges_.back().offset + unencrypted_ranges_.back().size == frame_index_) {
    unencrypted_ranges_.back().size += count;
  } else {
    unencrypted_ranges_.push_back({frame_index_, count});
  }
  unencrypted_bytes_.append(bytes);
  frame_index_ += count;
}

inline void OutgoingFrameProcessor::add_encrypted(base::ByteView bytes) {
  encrypted_bytes_.append(bytes);
  frame_index_ += static_cast<uint32_t>(bytes.size());
}

}  // namespace quorlin::cryptor
