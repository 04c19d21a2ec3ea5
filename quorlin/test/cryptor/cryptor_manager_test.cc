// The cryptor manager: replay window (duplicates, reordering, the 1000-nonce
// window, first frames), generation lookahead, the lifetime bound, and the
// expiry of older generations once a newer one is confirmed.
#include "cryptor/cryptor_manager.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/bytes.h"
#include "test_support.h"

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using std::chrono::seconds;

constexpr uint8_t kSeed = 9;
constexpr uint32_t kGeneration1 = 1u << 24;
// The lifetime bound admits generation 1 after 2^24 / 170 seconds, rounded up.
constexpr seconds kGeneration1Age{98690};

struct CryptorManagerTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  CryptorManager manager{testing::test_ratchet(kSeed), clock};
  IncomingFrameProcessor processor;

  bool offer(const Bytes& frame) {
    processor.parse_protected_frame(frame);
    EXPECT_TRUE(processor.is_encrypted());
    return manager.try_decrypt(processor);
  }
  bool offer_nonce(uint32_t nonce) { return offer(testing::sealed_frame(kSeed, nonce)); }
};

TEST_F(CryptorManagerTest, OpensAFrameAndRefusesItsReplay) {
  const Bytes payload = {1, 2, 3, 4};
  const Bytes frame = testing::sealed_frame(kSeed, 7, payload);
  ASSERT_TRUE(offer(frame));
  EXPECT_TRUE(base::equal(processor.encrypted_bytes(), payload));
  EXPECT_FALSE(offer(frame));
}

TEST_F(CryptorManagerTest, ReorderedFramesAreAcceptedOnce) {
  EXPECT_TRUE(offer_nonce(1));
  EXPECT_TRUE(offer_nonce(3));
  EXPECT_EQ(manager.missing_nonces(), (std::deque<uint64_t>{2}));
  EXPECT_TRUE(offer_nonce(2));
  EXPECT_TRUE(manager.missing_nonces().empty());
  EXPECT_FALSE(offer_nonce(2));
  EXPECT_FALSE(offer_nonce(1));
}

TEST_F(CryptorManagerTest, ReplayWindowHoldsTheLast1000Nonces) {
  EXPECT_TRUE(offer_nonce(1));
  EXPECT_TRUE(offer_nonce(5000));
  ASSERT_EQ(manager.missing_nonces().size(), 1000u);
  EXPECT_EQ(manager.missing_nonces().front(), 4000u);
  EXPECT_EQ(manager.missing_nonces().back(), 4999u);
  EXPECT_FALSE(offer_nonce(3999));
  EXPECT_TRUE(offer_nonce(4000));
  EXPECT_FALSE(offer_nonce(4000));
  EXPECT_EQ(manager.missing_nonces().size(), 999u);
  // A later jump forgets what falls below the new floor.
  EXPECT_TRUE(offer_nonce(5500));
  EXPECT_EQ(manager.missing_nonces().front(), 4500u);
  EXPECT_EQ(manager.missing_nonces().size(), 500u + 499u);  // 4500..4999 and 5001..5499
}

TEST_F(CryptorManagerTest, FirstFrameIsNeverAReplay) {
  EXPECT_TRUE(offer_nonce(0xFFFFFF));
  // It sets the newest nonce without opening a window below it.
  EXPECT_TRUE(manager.missing_nonces().empty());
  EXPECT_FALSE(offer_nonce(0xFFFFFE));
}

TEST_F(CryptorManagerTest, RefusalLeavesTheNonceStateUnchanged) {
  EXPECT_TRUE(offer_nonce(1));
  Bytes forged = testing::sealed_frame(kSeed, 10);
  forged[0] ^= 0x01;
  EXPECT_FALSE(offer(forged));
  EXPECT_TRUE(manager.missing_nonces().empty());
  // Another sender's key fails authentication the same way.
  EXPECT_FALSE(offer(testing::sealed_frame(kSeed + 1, 10)));
  EXPECT_TRUE(offer_nonce(10));
  EXPECT_EQ(manager.missing_nonces().size(), 8u);
}

TEST_F(CryptorManagerTest, LifetimeBoundHoldsBackGeneration1) {
  clock->advance(kGeneration1Age - seconds(1));
  EXPECT_FALSE(offer_nonce(kGeneration1));
  clock->advance(seconds(1));
  EXPECT_TRUE(offer_nonce(kGeneration1));
  EXPECT_EQ(manager.newest_generation(), 1u);
}

TEST_F(CryptorManagerTest, GenerationLookaheadIs250) {
  clock->advance(std::chrono::hours(24 * 365 * 2));  // far beyond the lifetime bound
  EXPECT_FALSE(offer_nonce(251u << 24));
  EXPECT_TRUE(offer_nonce(250u << 24));
  EXPECT_EQ(manager.newest_generation(), 250u);
  EXPECT_TRUE(offer_nonce(251u << 24));
}

TEST_F(CryptorManagerTest, OlderGenerationExpiresTenSecondsAfterANewerOneIsConfirmed) {
  // Late frames of generation 0 stay inside the replay window as long as
  // they are close to the boundary.
  clock->advance(kGeneration1Age);
  EXPECT_TRUE(offer_nonce(kGeneration1 - 10));
  EXPECT_TRUE(offer_nonce(kGeneration1 + 5));
  EXPECT_EQ(manager.cipher_count(), 2u);

  // Generation 0 frames still open for 10 seconds...
  clock->advance(seconds(10));
  EXPECT_TRUE(offer_nonce(kGeneration1 - 5));
  // ...and not a moment longer: the cipher goes, the key is erased and the
  // window moves up to generation 1.
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(offer_nonce(kGeneration1 - 4));
  EXPECT_EQ(manager.oldest_generation(), 1u);
  EXPECT_EQ(manager.cipher_count(), 1u);
  EXPECT_TRUE(offer_nonce(kGeneration1 + 6));
}

TEST_F(CryptorManagerTest, ExpiryIsStrictlyEarlierThanNow) {
  const TimePoint expiry = clock->now() + seconds(10);
  manager.set_expiry(expiry);
  EXPECT_FALSE(manager.is_expired(expiry));
  EXPECT_TRUE(manager.is_expired(expiry + std::chrono::nanoseconds(1)));
  CryptorManager fresh(testing::test_ratchet(kSeed), clock);
  EXPECT_FALSE(fresh.is_expired(expiry + std::chrono::hours(1000)));
}

}  // namespace
}  // namespace quorlin::cryptor
