// The send path of frames: codec processing and encryption of arbitrary
// input by a cryptor::Encryptor holding real keys.
//
// Input: byte 0 picks the codec (bits 0-2, modulo the seven codecs) and the
// generation g the frame nonces start in (bits 3-7: the first nonce is the
// last one of generation g - 1, so a retry crosses into generation g); the
// rest is the frame.
//
// Checks, whatever the input (a failed one aborts):
//   - the Opus silence frame comes back unchanged; any other Opus, VP8 or
//     VP9 frame is protected; codecs without clear-byte rules are refused;
//   - a protected frame's body is as long as the expected plain frame
//     (below), and it took between 1 and kMaxEncryptionAttempts seals;
//   - a protected H.264 or H.265 frame holds start codes only where the
//     frame's NAL units begin, none in its encrypted bytes or its trailer
//     (but see the one exception below);
//   - a decryptor with the same ratchet opens every protected frame, and the
//     result is the input frame, for H.264 and H.265 with its start codes
//     normalised (computed here independently of the encryptor's codec
//     processing): bytes before the first start code dropped, every start
//     code written as 00 00 00 01, a NAL unit whose first byte ends the
//     frame dropped;
//   - an AV1 frame is refused exactly when it is no OBU sequence (read here
//     independently), and otherwise protected whenever its trailer fits; the
//     protected body is the OBU sequence with temporal delimiters, tile lists
//     and padding left out and minimal size fields, with OBU headers, size
//     fields and sequence headers clear at their place, followed by the
//     carrier OBU header 62 and the trailer's size, a range list opening
//     with 00 00; it decrypts to that OBU sequence.
//
// The seed corpus (fuzz/corpus/frame_encrypt_fuzzer/) holds Opus packets and
// H.264 access units of the shared fixtures, a hand-made H.264 frame with
// 3-byte start codes, emulation prevention bytes and leading bytes, the Opus
// silence frame, frames of the VP8, VP9 (a superframe among them) and H.265
// fixtures in quorlin/test/fixtures/, AV1 temporal units of
// quorlin/test/fixtures/av1 and hand-made AV1 frames (non-minimal sizes,
// extension byte, padding, tile list, a last OBU without size field; a
// truncated OBU).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/codec_utils.h"
#include "quorlin/cryptor/decryptor.h"
#include "quorlin/cryptor/encryptor.h"
#include "quorlin/cryptor/hash_ratchet.h"
#include "quorlin/cryptor/media_types.h"

namespace base = ::quorlin::base;

namespace {

using namespace quorlin;
using namespace quorlin::cryptor;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "frame_encrypt_fuzzer: %s\n", what);
  std::abort();
}

base::SecretBytes sender_secret() {
  base::SecretBytes secret(16);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0x3C + i * 11);
  return secret;
}

// 00 00 01 followed by at least one byte, found the plain way: the position
// after the 01 and whether a 00 precedes the pattern.
struct Found {
  size_t nal_start;
  bool four_bytes;
};
std::optional<Found> next_start_code(base::ByteView bytes, size_t from) {
  for (size_t p = from; p + 3 < bytes.size(); ++p) {
    if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) return Found{p + 3, p > 0 && bytes[p - 1] == 0};
  }
  return std::nullopt;
}

// The frame as a receiver gets it back, and where its NAL units begin.
struct Normalised {
  base::Bytes frame;
  std::set<size_t> nal_starts;
};
Normalised normalise_annex_b(base::ByteView frame) {
  Normalised out;
  if (frame.size() < 4) {
    out.frame.assign(frame.begin(), frame.end());
    return out;
  }
  for (auto start = next_start_code(frame, 0); start && start->nal_start < frame.size() - 1;) {
    const auto next = next_start_code(frame, start->nal_start);
    const size_t end = next ? next->nal_start - (next->four_bytes ? 4 : 3) : frame.size();
    out.frame.insert(out.frame.end(), {0, 0, 0, 1});
    out.nal_starts.insert(out.frame.size());
    out.frame.insert(out.frame.end(), frame.begin() + static_cast<std::ptrdiff_t>(start->nal_start),
                     frame.begin() + static_cast<std::ptrdiff_t>(end));
    start = next;
  }
  return out;
}

// The AV1 frame as a receiver gets it back and which of its bytes are clear,
// or none when the frame is no OBU sequence.
struct NormalisedObus {
  base::Bytes frame;
  std::vector<bool> clear;
};
void append_leb128(base::Bytes& out, uint64_t value) {
  do {
    out.push_back(static_cast<uint8_t>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
    value >>= 7;
  } while (value != 0);
}
std::optional<NormalisedObus> normalise_av1(base::ByteView frame) {
  NormalisedObus out;
  size_t at = 0;
  while (at < frame.size()) {
    const uint8_t header = frame[at++];
    if (header & 0x80) return std::nullopt;
    const bool extension = header & 0x04;
    if (extension && at == frame.size()) return std::nullopt;
    const size_t extension_at = at;
    if (extension) ++at;
    uint64_t size = frame.size() - at;
    if (header & 0x02) {
      size = 0;
      for (int i = 0;; ++i) {
        if (i == 8 || at == frame.size()) return std::nullopt;
        size |= uint64_t{frame[at] & 0x7Fu} << (7 * i);
        if ((frame[at++] & 0x80) == 0) break;
      }
      if (size > 0xFFFFFFFF || size > frame.size() - at) return std::nullopt;
    }
    const int type = (header >> 3) & 15;
    if (type != 2 && type != 8 && type != 15) {
      out.frame.push_back(header | 0x02);
      if (extension) out.frame.push_back(frame[extension_at]);
      append_leb128(out.frame, size);
      out.clear.resize(out.frame.size(), true);
      out.frame.insert(out.frame.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                       frame.begin() + static_cast<std::ptrdiff_t>(at + size));
      out.clear.resize(out.frame.size(), type == 1);
    }
    at += size;
  }
  return out;
}

size_t leb128_length(uint64_t value) {
  base::Bytes bytes;
  append_leb128(bytes, value);
  return bytes.size();
}

// The range list of a clear-byte map: (offset, size) of each clear run.
base::Bytes clear_range_list(const std::vector<bool>& clear) {
  base::Bytes list;
  for (size_t i = 0; i < clear.size();) {
    if (!clear[i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < clear.size() && clear[end]) ++end;
    append_leb128(list, i);
    append_leb128(list, end - i);
    i = end;
  }
  return list;
}

void check_av1(base::ByteView frame, const base::Result<base::Bytes, EncryptionFailed>& sent, Decryptor& decryptor) {
  const std::optional<NormalisedObus> expected = normalise_av1(frame);
  if (!expected) {
    if (sent.has_value()) fault("a frame that is no OBU sequence was encrypted");
    return;
  }
  const base::Bytes ranges = clear_range_list(expected->clear);
  // With the longest nonce: 8 tag bytes, 5 nonce bytes, the signal, the
  // ranges, size byte and marker; then the carrier prefix.
  const size_t longest_trailer = 8 + 5 + 2 + ranges.size() + 3;
  const size_t needed = expected->frame.size() + 1 + leb128_length(longest_trailer) + longest_trailer;
  if (!sent.has_value()) {
    if (longest_trailer <= 255) fault("an AV1 frame was refused");
    return;
  }
  const base::Bytes& out = *sent;
  const size_t body = expected->frame.size();
  const size_t trailer = out[out.size() - 3];
  base::Bytes carrier = {0x62};
  append_leb128(carrier, trailer);
  if (out.size() != body + carrier.size() + trailer) fault("AV1 frame of the wrong length");
  if (out.size() > needed) fault("protected frame longer than it needs");
  for (size_t i = 0; i < body; ++i) {
    if (expected->clear[i] && out[i] != expected->frame[i]) fault("an AV1 clear byte changed");
  }
  if (!std::equal(carrier.begin(), carrier.end(), out.begin() + static_cast<std::ptrdiff_t>(body))) {
    fault("no carrier OBU before the trailer");
  }
  const base::ByteView tail(out.data() + out.size() - 3 - 2 - ranges.size(), 2 + ranges.size());
  if (tail[0] != 0 || tail[1] != 0 || !std::equal(ranges.begin(), ranges.end(), tail.begin() + 2)) {
    fault("AV1 range list is not the signal and the clear runs");
  }
  auto received = decryptor.decrypt(MediaType::VIDEO, out);
  if (!received.has_value()) fault("the protected AV1 frame does not decrypt");
  if (!base::equal(*received, expected->frame)) fault("the decrypted AV1 frame is not the normalised OBUs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto codec = static_cast<Codec>((data[0] & 7) % kCodecCount);
  const uint32_t generation = data[0] >> 3;
  const base::ByteView frame(data + 1, size - 1);

  auto clock = std::make_shared<ManualClock>();
  Decryptor decryptor(clock);
  decryptor.install_ratchet(HashRatchet(sender_secret()));
  // Old enough for a sender at 170 frames per second to have reached any
  // generation this input can name.
  clock->advance(std::chrono::hours(24 * 365));
  Encryptor encryptor(clock);
  encryptor.install_ratchet(HashRatchet(sender_secret()));
  if (generation > 0) encryptor.set_nonce_counter_for_testing((generation << kGenerationShift) - 2);

  auto sent = encryptor.encrypt(MediaType::VIDEO, codec, frame);
  if (is_opus_silence_frame(frame)) {
    if (!sent.has_value() || !base::equal(*sent, frame)) fault("the Opus silence frame was changed");
    return 0;
  }
  if (codec == Codec::AV1) {
    check_av1(frame, sent, decryptor);
    return 0;
  }
  const bool annex_b = is_annex_b(codec);
  if (codec != Codec::OPUS && codec != Codec::VP8 && codec != Codec::VP9 && !annex_b) {
    if (sent.has_value()) fault("a codec without clear-byte rules was encrypted");
    return 0;
  }
  if (!sent.has_value()) {
    // Only an Annex B frame can be malformed (a truncated slice header).
    if (!annex_b) fault("an Opus, VP8 or VP9 frame could not be encrypted");
    return 0;
  }
  const EncryptionStats stats = *encryptor.stats(MediaType::VIDEO);
  if (stats.attempts < 1 || stats.max_attempts > kMaxEncryptionAttempts || stats.successes != 1) {
    fault("encryption statistics out of bounds");
  }

  const Normalised expected = annex_b ? normalise_annex_b(frame) : Normalised{base::to_bytes(frame), {}};
  const size_t trailer_size = (*sent)[sent->size() - 3];
  if (sent->size() < trailer_size || sent->size() - trailer_size != expected.frame.size()) {
    fault("the body is not as long as the plain frame");
  }
  if (annex_b && frame.size() >= 4) {
    // One exception by design: a frame that ends in 00 00 01 keeps those
    // clear bytes at the end of the body, where the trailer's first byte
    // completes them to a start code; the post-encryption check looks two
    // bytes before the trailer only, so re-sealing cannot and does not
    // avoid it.
    const size_t body_size = expected.frame.size();
    for (auto found = next_start_code(*sent, 0); found; found = next_start_code(*sent, found->nal_start)) {
      if (!expected.nal_starts.contains(found->nal_start) && found->nal_start != body_size) {
        fault("a start code where no NAL unit begins");
      }
    }
  }

  auto received = decryptor.decrypt(MediaType::VIDEO, *sent);
  if (!received.has_value()) fault("the protected frame does not decrypt");
  if (!base::equal(*received, expected.frame)) fault("the decrypted frame is not the normalised input");
  return 0;
}
