// The encryptor: nonce and generation discipline (first nonces, the 2^24
// generation boundary, the 32-bit wrap), re-sealing of H.264 and H.265
// frames that show a start code or end a NAL unit in 00 (one retry, none for
// VP8, and exhaustion after 10 attempts, with frames crafted from the known
// keystream), output sized to the frame (start-code growth, long range
// lists, the 255-byte trailer limit), silence frames, refused frames and
// statistics (microsecond durations, 32-bit wrapping).
#include "quorlin/cryptor/encryptor.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "quorlin/cryptor/frame_processors.h"
#include "test_support.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

constexpr uint8_t kSeed = 3;

// Opens `frame` with the key of `generation` of the test ratchet.
bool opens_with_generation(const Bytes& frame, uint32_t generation, Bytes* plain = nullptr) {
  HashRatchet ratchet = testing::test_ratchet(kSeed);
  auto cipher = AesGcmCipher::create(ratchet.get_key(generation).value());
  IncomingFrameProcessor processor;
  processor.parse_protected_frame(frame);
  if (!processor.is_encrypted()) return false;
  Bytes opened(processor.encrypted_bytes().begin(), processor.encrypted_bytes().end());
  if (!cipher->open(make_frame_iv(processor.frame_nonce()), processor.authenticated_bytes(), opened, processor.tag())) {
    return false;
  }
  if (plain != nullptr) {
    plain->clear();
    reconstruct_frame(processor.unencrypted_ranges(), processor.authenticated_bytes(), opened, *plain);
  }
  return true;
}

uint32_t frame_nonce_of(const Bytes& frame) {
  IncomingFrameProcessor processor;
  processor.parse_protected_frame(frame);
  return processor.frame_nonce();
}

struct EncryptorTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  Encryptor encryptor{clock};
  const Bytes opus = from_hex("48656c6c6f");
  void SetUp() override { encryptor.install_ratchet(testing::test_ratchet(kSeed)); }
  Bytes encrypt_opus() { return encryptor.encrypt(MediaType::AUDIO, Codec::OPUS, opus).value(); }
};

TEST_F(EncryptorTest, NoncesCountFromOneAfterInstallation) {
  const Bytes first = encrypt_opus();
  EXPECT_EQ(to_hex(base::ByteView(first).subspan(5 + 8)), "010cfafa");
  EXPECT_EQ(to_hex(base::ByteView(encrypt_opus()).subspan(5 + 8)), "020cfafa");
  for (int i = 3; i < 128; ++i) encrypt_opus();
  EXPECT_EQ(to_hex(base::ByteView(encrypt_opus()).subspan(5 + 8)), "80010dfafa");

  Bytes plain;
  ASSERT_TRUE(opens_with_generation(first, 0, &plain));
  EXPECT_EQ(plain, opus);

  // A new ratchet restarts the counter; statistics carry on.
  encryptor.install_ratchet(testing::test_ratchet(kSeed));
  EXPECT_EQ(frame_nonce_of(encrypt_opus()), 1u);
  EXPECT_EQ(encryptor.stats(MediaType::AUDIO)->successes, 129u);
}

TEST_F(EncryptorTest, GenerationChangesWithTheNonceTopByte) {
  encrypt_opus();
  encryptor.set_nonce_counter_for_testing(16777214);
  const Bytes last_of_zero = encrypt_opus();
  const Bytes first_of_one = encrypt_opus();
  EXPECT_EQ(frame_nonce_of(last_of_zero), 16777215u);
  EXPECT_EQ(frame_nonce_of(first_of_one), 16777216u);
  EXPECT_TRUE(opens_with_generation(last_of_zero, 0));
  EXPECT_TRUE(opens_with_generation(first_of_one, 1));
  EXPECT_FALSE(opens_with_generation(first_of_one, 0));
}

TEST_F(EncryptorTest, CounterWrapMovesToTheNextGenerationBlock) {
  encryptor.set_nonce_counter_for_testing(0xFFFFFFFE);
  const Bytes before_wrap = encrypt_opus();
  const Bytes after_wrap = encrypt_opus();
  EXPECT_EQ(frame_nonce_of(before_wrap), 0xFFFFFFFFu);
  EXPECT_EQ(to_hex(base::ByteView(after_wrap).subspan(5 + 8, 1)), "00");
  EXPECT_EQ(frame_nonce_of(after_wrap), 0u);
  EXPECT_TRUE(opens_with_generation(before_wrap, 255));
  // Nonce 0 again, but under generation 256: never the key of generation 0.
  EXPECT_TRUE(opens_with_generation(after_wrap, 256));
  EXPECT_FALSE(opens_with_generation(after_wrap, 0));
}

TEST_F(EncryptorTest, SilenceFramesPassUnchangedAndUncounted) {
  const Bytes silence = from_hex("f8fffe");
  for (auto [type, codec] : {std::pair{MediaType::AUDIO, Codec::OPUS}, std::pair{MediaType::VIDEO, Codec::H264},
                             std::pair{MediaType::VIDEO, Codec::VP8}}) {
    auto out = encryptor.encrypt(type, codec, silence);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, silence);
  }
  EXPECT_EQ(encryptor.stats(MediaType::AUDIO), EncryptionStats{});
  EXPECT_EQ(encryptor.stats(MediaType::VIDEO), EncryptionStats{});
  EXPECT_EQ(frame_nonce_of(encrypt_opus()), 1u);
}

TEST(Encryptor, WithoutRatchetEveryFrameFailsWithoutDurationOrAttempt) {
  Encryptor encryptor(std::make_shared<testing::SteppingClock>(std::chrono::milliseconds(3)));
  auto out = encryptor.encrypt(MediaType::VIDEO, Codec::H264, from_hex("0000000165e01122"));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(diag::text(out.error()), "EncryptionFailed");
  EXPECT_EQ(encryptor.stats(MediaType::VIDEO), (EncryptionStats{0, 1, 0, 0, 0}));
  EXPECT_EQ(encryptor.stats(MediaType::AUDIO), EncryptionStats{});
}

TEST_F(EncryptorTest, RefusedFramesCountAFailureAndConsumeNoNonce) {
  const std::pair<Codec, const char*> frames[] = {
      {Codec::H264,
       "000001"
       "6500"},  // slice header past the frame
      {Codec::H264,
       "000001"
       "4180"
       "000001"
       "67ffffffff"},  // slice header past its NAL unit
      {Codec::H265,
       "000001"
       "2601"},  // slice header past the frame
  };
  for (const auto& [codec, hex] : frames) {
    EXPECT_FALSE(encryptor.encrypt(MediaType::VIDEO, codec, from_hex(hex)).has_value()) << hex;
  }
  EXPECT_FALSE(
      encryptor.encrypt(MediaType::VIDEO, Codec::AV1, from_hex("3205aabb")).has_value());  // OBU past the frame
  for (Codec codec : {Codec::UNKNOWN}) {
    EXPECT_FALSE(encryptor.encrypt(MediaType::VIDEO, codec, from_hex("0102030405")).has_value());
  }
  EXPECT_EQ(encryptor.stats(MediaType::VIDEO), (EncryptionStats{0, 5, 0, 0, 0}));
  EXPECT_EQ(frame_nonce_of(encrypt_opus()), 1u);
}

// `count` NAL units, each behind `start_code`: a slice header byte and a
// one-byte slice-header prefix (E0) before `data` bytes of 55, or, with no
// data, a delimiter (type 9) with one byte.
Bytes nal_units(size_t count, const Bytes& start_code, size_t data) {
  Bytes frame;
  for (size_t i = 0; i < count; ++i) {
    frame.insert(frame.end(), start_code.begin(), start_code.end());
    if (data == 0) {
      frame.insert(frame.end(), {0x09, 0x10});
    } else {
      frame.insert(frame.end(), {0x41, 0xE0});
      frame.insert(frame.end(), data, 0x55);
    }
  }
  return frame;
}

TEST_F(EncryptorTest, OutputIsSizedToWhatTheFrameNeeds) {
  const Bytes three = {0, 0, 1};
  const Bytes four = {0, 0, 0, 1};
  struct Case {
    const char* name;
    Bytes frame;
    Bytes plain;  // the frame with every start code 4 bytes long
    size_t trailer_size;
  };
  const Case cases[] = {
      // The body grows by a byte per start code: 80 bytes beyond the frame.
      {"80 NAL units behind 3-byte start codes", nal_units(80, three, 0), nal_units(80, four, 0), 8 + 1 + 3 + 3},
      // 24 ranges, from the second on at two-byte offsets: the trailer alone
      // is longer than 75 bytes.
      {"24 slices", nal_units(24, four, 130), nal_units(24, four, 130), 8 + 1 + 2 + 23 * 3 + 3},
      {"24 slices behind 3-byte start codes", nal_units(24, three, 130), nal_units(24, four, 130),
       8 + 1 + 2 + 23 * 3 + 3},
      // Offsets from 206 on take two LEB128 bytes, the last one (16480)
      // three: a trailer of exactly 255 bytes.
      {"81 slices: the longest trailer", nal_units(81, four, 200), nal_units(81, four, 200),
       8 + 1 + 2 + 79 * 3 + 4 + 3},
  };
  for (const auto& c : cases) {
    encryptor.install_ratchet(testing::test_ratchet(kSeed));
    auto out = encryptor.encrypt(MediaType::VIDEO, Codec::H264, c.frame);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(out->size(), c.plain.size() + c.trailer_size) << c.name;
    EXPECT_EQ((*out)[out->size() - 3], c.trailer_size) << c.name;
    Bytes plain;
    ASSERT_TRUE(opens_with_generation(*out, 0, &plain)) << c.name;
    EXPECT_EQ(plain, c.plain) << c.name;
  }
  EXPECT_EQ(encryptor.stats(MediaType::VIDEO)->failures, 0u);
}

TEST_F(EncryptorTest, TrailerOverflowFails) {
  // 82 slices with 200 encrypted bytes each: every range after the first
  // takes 3 LEB128 bytes and the trailer outgrows 255 bytes.
  Bytes frame;
  for (int i = 0; i < 82; ++i) {
    for (uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x41, 0xE0}) frame.push_back(b);
    frame.insert(frame.end(), 200, 0x55);
  }
  EXPECT_FALSE(encryptor.encrypt(MediaType::VIDEO, Codec::H264, frame).has_value());
  EXPECT_EQ(encryptor.stats(MediaType::VIDEO)->failures, 1u);
  EXPECT_EQ(encryptor.stats(MediaType::VIDEO)->attempts, 1u);
}

// `clear` (the bytes a codec keeps clear) and a payload that, sealed under
// any of the nonces `nonces`, shows 00 00 01 at a position of its own in the
// ciphertext.
Bytes frame_with_start_codes_under(const char* clear, std::initializer_list<uint32_t> nonces) {
  const Bytes prefix = from_hex(clear);
  Bytes payload(4 * 10 + 4, 0x77);
  HashRatchet ratchet = testing::test_ratchet(kSeed);
  auto cipher = AesGcmCipher::create(ratchet.get_key(0).value());
  size_t at = 0;
  for (uint32_t nonce : nonces) {
    Bytes keystream(payload.size(), 0);
    EXPECT_TRUE(cipher->seal(make_frame_iv(nonce), {}, keystream).has_value());
    payload[at] = keystream[at] ^ 0x00;
    payload[at + 1] = keystream[at + 1] ^ 0x00;
    payload[at + 2] = keystream[at + 2] ^ 0x01;
    at += 4;
  }
  Bytes frame = prefix;
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

TEST(Encryptor, StartCodeInCiphertextIsResealedUnderTheNextNonce) {
  struct Case {
    Codec codec;
    const char* clear;  // start code, NAL header and slice-header prefix, or the VP8 frame tag
    uint32_t nonce;     // of the protected frame
  };
  // Annex B frames are sealed again; a start code means nothing to VP8.
  const Case cases[] = {
      {Codec::H264, "0000000165e0", 2},
      {Codec::H265, "000000012601e0", 2},
      {Codec::VP8, "b11100", 1},
  };
  for (const auto& c : cases) {
    Encryptor encryptor(testing::manual_clock());
    encryptor.install_ratchet(testing::test_ratchet(kSeed));
    const Bytes frame = frame_with_start_codes_under(c.clear, {1});
    auto out = encryptor.encrypt(MediaType::VIDEO, c.codec, frame);
    ASSERT_TRUE(out.has_value()) << c.clear;
    EXPECT_EQ(frame_nonce_of(*out), c.nonce) << c.clear;
    Bytes plain;
    ASSERT_TRUE(opens_with_generation(*out, 0, &plain)) << c.clear;
    EXPECT_EQ(plain, frame) << c.clear;
    EXPECT_EQ(encryptor.stats(MediaType::VIDEO), (EncryptionStats{1, 0, 0, c.nonce, c.nonce})) << c.clear;
  }
}

TEST(Encryptor, CiphertextEndingANalUnitInZeroIsResealedUnderTheNextNonce) {
  struct Case {
    Codec codec;
    const char* clear;  // start code, NAL header and slice-header prefix
    bool followed;      // by another NAL unit, or else by the trailer
    uint32_t nonce;     // of the protected frame
  };
  // Parsers drop a 00 that ends a NAL unit before the next start code; at
  // the end of the body the trailer follows it and it stays.
  const Case cases[] = {
      {Codec::H264, "0000000165e0", true, 2},
      {Codec::H265, "000000012601e0", true, 2},
      {Codec::H265, "000000012601e0", false, 1},
  };
  for (const auto& c : cases) {
    Encryptor encryptor(testing::manual_clock());
    encryptor.install_ratchet(testing::test_ratchet(kSeed));
    // A slice whose last byte seals to 00 under nonce 1.
    Bytes payload(24, 0x77);
    Bytes keystream(payload.size(), 0);
    auto cipher = AesGcmCipher::create(testing::test_ratchet(kSeed).get_key(0).value());
    ASSERT_TRUE(cipher->seal(make_frame_iv(1), {}, keystream).has_value());
    payload.back() = keystream.back();
    Bytes frame = from_hex(c.clear);
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (c.followed) {
      const Bytes next = from_hex(c.clear);
      frame.insert(frame.end(), next.begin(), next.end());
      frame.insert(frame.end(), 8, 0x55);
    }
    auto out = encryptor.encrypt(MediaType::VIDEO, c.codec, frame);
    ASSERT_TRUE(out.has_value()) << c.clear;
    EXPECT_EQ(frame_nonce_of(*out), c.nonce) << c.clear << " followed " << c.followed;
    Bytes plain;
    ASSERT_TRUE(opens_with_generation(*out, 0, &plain)) << c.clear;
    EXPECT_EQ(plain, frame) << c.clear;
  }
}

TEST_F(EncryptorTest, TenAttemptsWithStartCodesFailTheFrame) {
  const Bytes frame = frame_with_start_codes_under("0000000165e0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_FALSE(encryptor.encrypt(MediaType::VIDEO, Codec::H264, frame).has_value());
  EXPECT_EQ(encryptor.stats(MediaType::VIDEO), (EncryptionStats{0, 1, 0, 10, 10}));
  // Ten nonces were used up.
  EXPECT_EQ(frame_nonce_of(encrypt_opus()), 11u);
  EXPECT_EQ(encryptor.stats(MediaType::AUDIO)->max_attempts, 1u);
}

TEST(Encryptor, DurationsInMicrosecondsWrapAt32Bits) {
  // Each frame reads the clock twice: start and end 1.5 ms apart.
  Encryptor encryptor(std::make_shared<testing::SteppingClock>(std::chrono::microseconds(1500)));
  encryptor.install_ratchet(testing::test_ratchet(kSeed));
  ASSERT_TRUE(encryptor.encrypt(MediaType::AUDIO, Codec::OPUS, from_hex("0102")).has_value());
  ASSERT_TRUE(encryptor.encrypt(MediaType::AUDIO, Codec::OPUS, from_hex("0304")).has_value());
  EXPECT_EQ(encryptor.stats(MediaType::AUDIO), (EncryptionStats{2, 0, 3000, 2, 1}));

  // 3000 s per frame: the sum of two frames wraps modulo 2^32 microseconds.
  Encryptor slow(std::make_shared<testing::SteppingClock>(std::chrono::seconds(3000)));
  slow.install_ratchet(testing::test_ratchet(kSeed));
  ASSERT_TRUE(slow.encrypt(MediaType::VIDEO, Codec::OPUS, from_hex("01")).has_value());
  ASSERT_TRUE(slow.encrypt(MediaType::VIDEO, Codec::OPUS, from_hex("02")).has_value());
  EXPECT_EQ(slow.stats(MediaType::VIDEO)->duration, static_cast<uint32_t>(uint64_t{6'000'000'000}));
}

TEST(Encryptor, StatsOutsideTheEnumerationAreNone) {
  Encryptor encryptor(testing::manual_clock());
  EXPECT_FALSE(encryptor.stats(static_cast<MediaType>(2)).has_value());
}

}  // namespace
}  // namespace quorlin::cryptor
