// The frame cipher: IV layout, NIST SP 800-38D known answers (the GCM
// reference test cases 1 and 2, whose all-zero IV is make_frame_iv(0)), a
// case with a non-zero frame nonce computed by an independent GCM
// implementation, truncated-tag checks and in-place behaviour.
#include "quorlin/aes_gcm.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace base = ::quorlin::base;

namespace quorlin {
namespace {

using base::Bytes;
using base::from_hex;
using base::to_hex;

// A view, not a copy: it covers the first bytes of the tag and is valid only while the tag lives.
std::span<const uint8_t, kTruncatedTagSize> truncated(const FullTag& tag) {
  return std::span<const uint8_t, kTruncatedTagSize>(tag.data(), kTruncatedTagSize);
}

TEST(FrameIv, NonceLittleEndianInTheLastFourBytes) {
  // Eight zero bytes, then the nonce with its lowest byte first: 0x01020304 ends in 04 03 02 01.
  EXPECT_EQ(to_hex(make_frame_iv(0x01020304)), "000000000000000004030201");
  EXPECT_EQ(to_hex(make_frame_iv(0)), "000000000000000000000000");
  EXPECT_EQ(to_hex(make_frame_iv(0xFFFFFFFF)), "0000000000000000ffffffff");
  // Same low 24 bits, different generation byte: different IVs.
  EXPECT_NE(make_frame_iv(1), make_frame_iv(16777217));
}

struct KnownAnswer {
  const char* key;
  uint32_t frame_nonce;
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  // The full 16 bytes that seal returns; open is given only the first eight.
  const char* tag;
};

const KnownAnswer kKnownAnswers[] = {
    {"00000000000000000000000000000000", 0, "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", 0, "", "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"feffe9928665731c6d6a8f9467308308", 0x01020304, "000000016742",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72",
     "9db6e1bc616df3daeee9ca4fc5a77b61e1b26af78f2589f872905a3f8eb43cbe", "98d52931c0b6d92ebd836ba823c0a354"},
};

TEST(AesGcmCipher, KnownAnswersThroughTheFrameIv) {
  for (const auto& c : kKnownAnswers) {
    auto cipher = AesGcmCipher::create(from_hex(c.key));
    ASSERT_TRUE(cipher.has_value());
    const FrameIv iv = make_frame_iv(c.frame_nonce);
    const Bytes aad = from_hex(c.aad);
    Bytes buffer = from_hex(c.plaintext);
    // seal overwrites the buffer with the ciphertext, and open below turns the same buffer back
    // into plaintext.
    const auto tag = cipher->seal(iv, aad, buffer);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(to_hex(buffer), c.ciphertext);
    EXPECT_EQ(to_hex(*tag), c.tag);

    EXPECT_TRUE(cipher->open(iv, aad, buffer, truncated(*tag)));
    EXPECT_EQ(to_hex(buffer), c.plaintext);
  }
}

// A refused open has to leave the buffer as ciphertext, which lets the same buffer serve the next
// attempt. The one successful open comes last because it decrypts in place.
TEST(AesGcmCipher, MismatchedTagLeavesTheCiphertext) {
  const auto& c = kKnownAnswers[2];
  auto cipher = AesGcmCipher::create(from_hex(c.key));
  ASSERT_TRUE(cipher.has_value());
  const FrameIv iv = make_frame_iv(c.frame_nonce);
  Bytes buffer = from_hex(c.ciphertext);
  FullTag tag{};
  const Bytes expected_tag = from_hex(c.tag);
  std::copy(expected_tag.begin(), expected_tag.end(), tag.begin());

  FullTag last_byte_wrong = tag;
  // Index 7 is the last byte of the truncated tag, so a comparison that stopped short of it would
  // show here.
  last_byte_wrong[7] ^= 0x01;
  EXPECT_FALSE(cipher->open(iv, from_hex(c.aad), buffer, truncated(last_byte_wrong)));
  EXPECT_EQ(to_hex(buffer), c.ciphertext);
  // Wrong associated data or IV fail the same way.
  EXPECT_FALSE(cipher->open(iv, from_hex("000000016743"), buffer, truncated(tag)));
  EXPECT_FALSE(cipher->open(make_frame_iv(c.frame_nonce + 1), from_hex(c.aad), buffer, truncated(tag)));
  EXPECT_EQ(to_hex(buffer), c.ciphertext);
  // Only the first eight tag bytes matter.
  FullTag tail_wrong = tag;
  // Index 15 lies beyond the truncated tag, so flipping it cannot change what open is given.
  tail_wrong[15] ^= 0xFF;
  EXPECT_TRUE(cipher->open(iv, from_hex(c.aad), buffer, truncated(tail_wrong)));
  EXPECT_EQ(to_hex(buffer), c.plaintext);
}

TEST(AesGcmCipher, AllClearFrameIsAuthenticatedByItsTag) {
  auto cipher = AesGcmCipher::create(from_hex("000102030405060708090a0b0c0d0e0f"));
  ASSERT_TRUE(cipher.has_value());
  const Bytes clear = from_hex("0000000167");
  // The whole frame is associated data and the plaintext is empty, so the tag is the only output.
  // Changing the last clear byte from 67 to 68 must then be enough for a refusal.
  const auto tag = cipher->seal(make_frame_iv(9), clear, {});
  ASSERT_TRUE(tag.has_value());
  EXPECT_TRUE(cipher->open(make_frame_iv(9), clear, {}, truncated(*tag)));
  EXPECT_FALSE(cipher->open(make_frame_iv(9), from_hex("0000000168"), {}, truncated(*tag)));
}

TEST(AesGcmCipher, RefusesKeysOfTheWrongLength) {
  EXPECT_FALSE(AesGcmCipher::create(Bytes(15, 1)).has_value());
  // 32 bytes is a valid AES-256 key length, but this cipher takes 16-byte keys like those used
  // above.
  EXPECT_FALSE(AesGcmCipher::create(Bytes(32, 1)).has_value());
  EXPECT_FALSE(AesGcmCipher::create({}).has_value());
}

}  // namespace
}  // namespace quorlin
