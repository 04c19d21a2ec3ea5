// The receive path of protected frames: trailer parsing and the whole
// decryption of a cryptor::Decryptor that holds real keys.
//
// An input is a script of steps, each [op][length: 2 bytes, big-endian]
// [payload] (a short last payload takes what is left):
//
//   op % 6 = 0  decrypt the payload as a received frame
//            1  re-tag: parse the payload's trailer and, when it parses,
//               replace its tag with the real one under the sender's key, so
//               that arbitrary clear ranges and nonces reach decryption
//            2  encrypt: payload[0] picks the codec, the rest is a frame that
//               the sender's Encryptor protects and the decryptor must open
//            3  advance the clock by payload[0..2] seconds
//            4  a new epoch: sender and decryptor get the next ratchet, the
//               older key states expire after payload[0] seconds
//            5  passthrough mode: on when payload[0] is odd, else off after
//               payload[1] seconds
//   bit 3 of op picks the media type (AUDIO or VIDEO).
//
// Every decryption must return a value; the checks below hold whatever the
// input (a failed one aborts):
//   - each non-silence decryption counts exactly one success, failure or
//     passthrough;
//   - a plain frame is never longer than the frame received;
//   - a frame that the decryptor must accept (real tag, generation 0, a
//     nonce beyond every one opened so far by the newest key state) is
//     accepted, and its plain bytes are the clear ranges at their offsets
//     with the decrypted bytes in the gaps.
//
// The seed corpus (fuzz/corpus/frame_decrypt_fuzzer/) holds Opus and H.264
// frames that an Encryptor made with the epoch-0 ratchet below (op 0), one
// of them to re-tag (op 1), and a script of frames out of order and
// replayed, plain frames to encrypt (op 2), a new epoch, clock steps and
// passthrough changes; and AV1 frames (temporal units of
// quorlin/test/fixtures/av1) to decrypt, to re-tag, and to encrypt.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "quorlin/aes_gcm.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/decryptor.h"
#include "quorlin/cryptor/encryptor.h"
#include "quorlin/cryptor/frame_processors.h"
#include "quorlin/cryptor/hash_ratchet.h"
#include "quorlin/cryptor/leb128.h"
#include "quorlin/cryptor/media_types.h"

namespace base = ::quorlin::base;

namespace {

using namespace quorlin;
using namespace quorlin::cryptor;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "frame_decrypt_fuzzer: %s\n", what);
  std::abort();
}

// The base secret of epoch `epoch`: 16 bytes, fixed.
base::SecretBytes epoch_secret(uint32_t epoch) {
  base::SecretBytes secret(16);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xA5 ^ (epoch * 29 + i * 7));
  return secret;
}

// What the script knows about the newest key state: the largest big nonce it
// opened, and whether it opened anything beyond generation 0 (after which
// generation arithmetic no longer lets the script predict acceptance).
struct NewestKeys {
  uint32_t epoch = 0;
  std::optional<uint64_t> largest_opened;
  bool beyond_generation_zero = false;

  bool must_accept(uint32_t frame_nonce) const {
    if (beyond_generation_zero || (frame_nonce >> kGenerationShift) != 0) return false;
    return !largest_opened || big_nonce(0, frame_nonce) > *largest_opened;
  }
  void opened(uint32_t frame_nonce) {
    if ((frame_nonce >> kGenerationShift) != 0) beyond_generation_zero = true;
    const uint64_t big = big_nonce(frame_nonce >> kGenerationShift, frame_nonce);
    largest_opened = std::max(largest_opened.value_or(0), big);
  }
};

class Script {
 public:
  Script() : clock_(std::make_shared<ManualClock>()), decryptor_(clock_), sender_(clock_) {
    decryptor_.install_ratchet(HashRatchet(epoch_secret(0)));
    sender_.install_ratchet(HashRatchet(epoch_secret(0)));
  }

  void step(uint8_t op, base::ByteView payload) {
    const MediaType media_type = (op & 8) ? MediaType::VIDEO : MediaType::AUDIO;
    switch (op % 6) {
      case 0: decrypt_received(media_type, payload); break;
      case 1: retag_and_decrypt(media_type, payload); break;
      case 2: encrypt_and_decrypt(media_type, payload); break;
      case 3: {
        const uint32_t seconds = payload.size() >= 2 ? uint32_t{payload[0]} << 8 | payload[1] : 1;
        clock_->advance(std::chrono::seconds(seconds));
        break;
      }
      case 4: {
        const uint32_t epoch = newest_.epoch + 1;
        const auto transition = std::chrono::seconds(payload.empty() ? 10 : payload[0]);
        decryptor_.install_ratchet(HashRatchet(epoch_secret(epoch)), transition);
        sender_.install_ratchet(HashRatchet(epoch_secret(epoch)));
        newest_ = NewestKeys{epoch, std::nullopt, false};
        break;
      }
      default:
        decryptor_.set_passthrough_mode(!payload.empty() && (payload[0] & 1), payload.size() >= 2 ? payload[1] : 10);
        break;
    }
  }

 private:
  // Decrypts and checks the counters and the length of the result.
  base::Result<base::Bytes, DecryptorError> decrypt(MediaType media_type, base::ByteView frame) {
    const DecryptionStats before = *decryptor_.stats(media_type);
    auto result = decryptor_.decrypt(media_type, frame);
    const DecryptionStats after = *decryptor_.stats(media_type);
    const uint32_t counted = (after.successes - before.successes) + (after.failures - before.failures) +
                             (after.passthroughs - before.passthroughs);
    if (counted != (is_opus_silence_frame(frame) ? 0u : 1u)) fault("a decryption was not counted exactly once");
    if (result.has_value() && result->size() > frame.size()) fault("plain frame longer than the received frame");
    return result;
  }

  // A frame as received; what it opens counts as opened by the newest keys,
  // which can only make the script expect less.
  void decrypt_received(MediaType media_type, base::ByteView frame) {
    auto result = decrypt(media_type, frame);
    if (!result.has_value() || is_opus_silence_frame(frame)) return;
    IncomingFrameProcessor parsed;
    parsed.parse_protected_frame(frame);
    if (parsed.is_encrypted()) newest_.opened(parsed.frame_nonce());
  }

  // AV1 frames: a range list that opens with (0, 0) means that the body ends
  // in a carrier OBU header and size field (2 or 3 bytes, the size being the
  // trailer's), which belong to neither the clear nor the encrypted bytes.
  // Read for a frame that parsed, so the carrier is known to be there.
  static size_t carrier_prefix_size(base::ByteView frame) {
    const size_t trailer_size = frame[frame.size() - 3];
    base::ByteView area =
        frame.subspan(frame.size() - trailer_size + kTruncatedTagSize, trailer_size - kMinTrailerSize);
    const auto nonce = read_leb128(area);
    if (!nonce) return 0;
    area = area.subspan(nonce->size);
    const auto offset = read_leb128(area);
    if (!offset || static_cast<uint32_t>(offset->value) != 0) return 0;
    const auto size = read_leb128(area.subspan(offset->size));
    if (!size || static_cast<uint32_t>(size->value) != 0) return 0;
    return trailer_size < 128 ? 2 : 3;
  }

  // The associated data and the ciphertext of a parsed frame, split here from
  // its clear ranges: range bytes, and every other byte of the body or
  // below the end of the last range.
  struct Split {
    base::Bytes clear;
    base::Bytes encrypted;
    bool operator==(const Split&) const = default;
  };
  static Split split(base::ByteView frame, const IncomingFrameProcessor& parsed) {
    const size_t body_size = frame.size() - frame[frame.size() - 3] - carrier_prefix_size(frame);
    Split out;
    size_t at = 0;
    for (const UnencryptedRange& range : parsed.unencrypted_ranges()) {
      out.encrypted.insert(out.encrypted.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                           frame.begin() + range.offset);
      out.clear.insert(out.clear.end(), frame.begin() + range.offset, frame.begin() + range.offset + range.size);
      at = size_t{range.offset} + range.size;
    }
    if (at < body_size) {
      out.encrypted.insert(out.encrypted.end(), frame.begin() + static_cast<std::ptrdiff_t>(at),
                           frame.begin() + static_cast<std::ptrdiff_t>(body_size));
    }
    return out;
  }

  void retag_and_decrypt(MediaType media_type, base::ByteView payload) {
    IncomingFrameProcessor parsed;
    parsed.parse_protected_frame(payload);
    if (!parsed.is_encrypted()) {
      decrypt_received(media_type, payload);
      return;
    }
    const Split original = split(payload, parsed);
    const uint32_t nonce = parsed.frame_nonce();
    HashRatchet ratchet(epoch_secret(newest_.epoch));
    auto key = ratchet.get_key(compute_wrapped_generation(0, static_cast<uint8_t>(nonce >> kGenerationShift)));
    if (!key.has_value()) fault("sender key derivation failed");
    auto cipher = AesGcmCipher::create(*key);
    if (!cipher) fault("frame cipher unavailable");
    // Counter mode is its own inverse: sealing the ciphertext yields the
    // plaintext, sealing that yields the ciphertext again and its tag.
    const FrameIv iv = make_frame_iv(nonce);
    base::Bytes plaintext = original.encrypted;
    if (!cipher->seal(iv, {}, plaintext)) fault("seal failed");
    base::Bytes ciphertext = plaintext;
    const std::optional<FullTag> tag = cipher->seal(iv, original.clear, ciphertext);
    if (!tag || ciphertext != original.encrypted) fault("re-sealing changed the ciphertext");

    base::Bytes frame(payload.begin(), payload.end());
    const size_t trailer_size = frame[frame.size() - 3];
    std::copy_n(tag->begin(), kTruncatedTagSize,
                frame.begin() + static_cast<std::ptrdiff_t>(frame.size() - trailer_size));

    // A clear range or a gap may reach into the trailer and take in the tag
    // bytes: then the new tag changed what it covers and the frame is no
    // longer authentic.
    IncomingFrameProcessor retagged;
    retagged.parse_protected_frame(frame);
    const bool authentic = retagged.is_encrypted() && split(frame, retagged) == original;
    const bool must_accept = authentic && newest_.must_accept(nonce) && !is_opus_silence_frame(frame);
    auto result = decrypt(media_type, frame);
    if (!result.has_value()) {
      if (must_accept) fault("an authentic frame of the newest keys was refused");
      return;
    }
    if (is_opus_silence_frame(frame)) return;
    newest_.opened(nonce);
    if (authentic) check_plain_frame(frame, parsed.unencrypted_ranges(), original.clear.size(), plaintext, *result);
  }

  // The expected plain frame, built position by position: clear range bytes
  // from the received frame at their offsets, decrypted bytes in order in
  // every other position.
  static void check_plain_frame(const base::Bytes& frame, const std::vector<UnencryptedRange>& ranges,
                                size_t clear_size, const base::Bytes& plaintext, const base::Bytes& plain) {
    const size_t size = clear_size + plaintext.size();
    if (plain.size() != size) fault("plain frame of the wrong length");
    std::vector<bool> clear(size, false);
    for (const UnencryptedRange& range : ranges) {
      for (size_t i = range.offset; i < size_t{range.offset} + range.size; ++i) {
        if (i >= size) fault("clear range beyond the plain frame");
        clear[i] = true;
      }
    }
    size_t next_plain = 0;
    for (size_t i = 0; i < size; ++i) {
      const uint8_t expected = clear[i] ? frame[i] : plaintext.at(next_plain++);
      if (plain[i] != expected) fault("plain frame differs from clear ranges and decrypted bytes");
    }
  }

  void encrypt_and_decrypt(MediaType media_type, base::ByteView payload) {
    if (payload.empty()) return;
    const auto codec = static_cast<Codec>(payload[0] % kCodecCount);
    const base::ByteView plain = payload.subspan(1);
    auto sent = sender_.encrypt(media_type, codec, plain);
    if (!sent.has_value()) {
      if (codec == Codec::OPUS) fault("an Opus frame could not be encrypted");
      return;
    }
    if (is_opus_silence_frame(plain)) {
      if (!base::equal(*sent, plain)) fault("the Opus silence frame was changed");
      return;
    }
    IncomingFrameProcessor parsed;
    parsed.parse_protected_frame(*sent);
    if (!parsed.is_encrypted()) fault("the encryptor's frame does not parse");
    const bool must_accept = newest_.must_accept(parsed.frame_nonce());
    auto received = decrypt(media_type, *sent);
    if (!received.has_value()) {
      if (must_accept) fault("the sender's frame was refused");
      return;
    }
    newest_.opened(parsed.frame_nonce());
    if (codec == Codec::OPUS && !base::equal(*received, plain)) fault("the Opus frame came back changed");
  }

  std::shared_ptr<ManualClock> clock_;
  Decryptor decryptor_;
  Encryptor sender_;
  NewestKeys newest_;
};

constexpr int kMaxSteps = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView input(data, size);
  Script script;
  for (int steps = 0; steps < kMaxSteps && input.size() >= 3; ++steps) {
    const uint8_t op = input[0];
    const size_t length = std::min<size_t>(size_t{input[1]} << 8 | input[2], input.size() - 3);
    script.step(op, input.subspan(3, length));
    input = input.subspan(3 + length);
  }
  return 0;
}
