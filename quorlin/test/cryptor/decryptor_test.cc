// The decryptor: passthrough windows, key transitions across installed
// ratchets (with ManualClock), the manager queue's expiry, attempts per
// manager, failure values and their diagnostic text, and statistics.
#include "cryptor/decryptor.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "test_support.h"

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::from_hex;
using std::chrono::seconds;

constexpr uint8_t kOldSeed = 1;
constexpr uint8_t kNewSeed = 2;

const Bytes kPlainFrame = from_hex("0102030405060708");

struct DecryptorTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  Decryptor decryptor{clock};

  DecryptionStats audio() const { return *decryptor.stats(MediaType::AUDIO); }
};

TEST_F(DecryptorTest, UnprotectedFramesAreRefusedUntilPassthroughIsEnabled) {
  auto refused = decryptor.decrypt(MediaType::AUDIO, kPlainFrame);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(diag::text(refused.error()), "UnencryptedWhenPassthroughDisabled");
  EXPECT_FALSE(decryptor.can_passthrough());
  EXPECT_EQ(audio(), (DecryptionStats{0, 1, 0, 0, 0}));

  decryptor.set_passthrough_mode(true, 0);
  EXPECT_TRUE(decryptor.can_passthrough());
  auto passed = decryptor.decrypt(MediaType::AUDIO, kPlainFrame);
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, kPlainFrame);
  EXPECT_EQ(audio(), (DecryptionStats{0, 1, 0, 0, 1}));

  // Protected frames are still decrypted while passthrough is on.
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  auto opened = decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kNewSeed, 1, kPlainFrame));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, kPlainFrame);
  EXPECT_EQ(audio(), (DecryptionStats{1, 1, 0, 1, 1}));
}

TEST_F(DecryptorTest, PassthroughWindowShrinksButNeverGrows) {
  decryptor.set_passthrough_mode(true, 0);
  decryptor.set_passthrough_mode(false, 10);
  decryptor.set_passthrough_mode(false, 20);  // does not extend the window
  clock->advance(seconds(10) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(decryptor.can_passthrough());
  EXPECT_TRUE(decryptor.decrypt(MediaType::VIDEO, kPlainFrame).ok());
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(decryptor.can_passthrough());
  EXPECT_FALSE(decryptor.decrypt(MediaType::VIDEO, kPlainFrame).ok());

  decryptor.set_passthrough_mode(true, 0);
  EXPECT_TRUE(decryptor.can_passthrough());
  decryptor.set_passthrough_mode(false, 0);
  EXPECT_FALSE(decryptor.can_passthrough());
  EXPECT_EQ(*decryptor.stats(MediaType::VIDEO), (DecryptionStats{0, 1, 0, 0, 1}));
}

TEST_F(DecryptorTest, PreviousKeyStaysUsableForTheTransitionWindow) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  ASSERT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kOldSeed, 1)).ok());
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  EXPECT_EQ(decryptor.manager_count(), 2u);

  clock->advance(seconds(10));
  EXPECT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kOldSeed, 2)).ok());
  EXPECT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kNewSeed, 1)).ok());

  clock->advance(std::chrono::nanoseconds(1));
  const Bytes late = testing::sealed_frame(kOldSeed, 3);
  auto refused = decryptor.decrypt(MediaType::VIDEO, late);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(diag::text(refused.error()),
            "NoValidCryptorFound { media_type: VIDEO, encrypted_size: " + std::to_string(late.size()) +
                ", plaintext_size: " + std::to_string(late.size()) + ", manager_count: 1 }");
  EXPECT_EQ(decryptor.manager_count(), 1u);
  EXPECT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kNewSeed, 2)).ok());
}

TEST_F(DecryptorTest, EveryInstallationRestartsTheOlderManagersWindows) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  clock->advance(seconds(8));
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  clock->advance(seconds(8));
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed + 1));
  // 16 seconds after the first change, the oldest manager still lives.
  clock->advance(seconds(9));
  EXPECT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kOldSeed, 1)).ok());
  EXPECT_EQ(decryptor.manager_count(), 3u);
  clock->advance(seconds(2));
  EXPECT_FALSE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kOldSeed, 2)).ok());
  EXPECT_EQ(decryptor.manager_count(), 1u);
}

TEST_F(DecryptorTest, EachManagerTriedCountsAnAttempt) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed + 1));
  ASSERT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kNewSeed + 1, 1)).ok());
  EXPECT_EQ(audio().attempts, 3u);
  ASSERT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kOldSeed, 1)).ok());
  EXPECT_EQ(audio().attempts, 4u);
  EXPECT_FALSE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kNewSeed + 2, 1)).ok());
  EXPECT_EQ(audio(), (DecryptionStats{2, 1, 0, 7, 0}));
}

TEST_F(DecryptorTest, ProtectedFrameWithoutManagersFails) {
  decryptor.set_passthrough_mode(true, 0);  // never a fallback for protected frames
  const Bytes frame = testing::sealed_frame(kOldSeed, 1);
  auto refused = decryptor.decrypt(MediaType::AUDIO, frame);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(std::get<NoValidCryptorFound>(refused.error()),
            (NoValidCryptorFound{MediaType::AUDIO, frame.size(), frame.size(), 0}));
  EXPECT_EQ(audio(), (DecryptionStats{0, 1, 0, 0, 0}));
}

TEST_F(DecryptorTest, SilenceFrameDecryptsToItselfUncounted) {
  auto out = decryptor.decrypt(MediaType::AUDIO, from_hex("f8fffe"));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, from_hex("f8fffe"));
  EXPECT_EQ(audio(), DecryptionStats{});
}

TEST_F(DecryptorTest, TruncatedProtectedFrameIsHandledAsUnprotected) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  Bytes frame = testing::sealed_frame(kOldSeed, 1);
  frame.pop_back();
  EXPECT_FALSE(decryptor.decrypt(MediaType::AUDIO, frame).ok());
  decryptor.set_passthrough_mode(true, 0);
  auto passed = decryptor.decrypt(MediaType::AUDIO, frame);
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, frame);
  EXPECT_EQ(audio(), (DecryptionStats{0, 1, 0, 0, 1}));
}

TEST(Decryptor, OnlyProtectedFramesAddDuration) {
  auto clock = std::make_shared<testing::SteppingClock>(std::chrono::microseconds(250));
  Decryptor decryptor(clock);
  decryptor.set_passthrough_mode(true, 0);
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  ASSERT_TRUE(decryptor.decrypt(MediaType::AUDIO, kPlainFrame).ok());
  EXPECT_EQ(decryptor.stats(MediaType::AUDIO)->duration, 0u);
  ASSERT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kOldSeed, 1)).ok());
  const uint32_t duration = decryptor.stats(MediaType::AUDIO)->duration;
  EXPECT_GE(duration, 500u);
  EXPECT_EQ(duration % 250, 0u);
  EXPECT_EQ(*decryptor.stats(MediaType::VIDEO), DecryptionStats{});
  EXPECT_FALSE(decryptor.stats(static_cast<MediaType>(7)).has_value());
}

}  // namespace
}  // namespace quorlin::cryptor
