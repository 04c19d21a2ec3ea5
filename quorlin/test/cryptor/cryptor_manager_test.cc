// The cryptor manager: replay window (duplicates, reordering, the 1000-nonce
// window, frames older than the first, the bitmap against the plain rule),
// generation lookahead, the lifetime bound, and the
// expiry of older generations once a newer one is confirmed.
#include "quorlin/cryptor/cryptor_manager.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "test_support.h"

namespace base = ::quorlin::base;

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
  Bytes plain;

  bool offer(const Bytes& frame) {
    processor.parse_protected_frame(frame);
    EXPECT_TRUE(processor.is_encrypted());
    plain.assign(processor.plain_size(), 0);
    return manager.try_decrypt(processor, plain, clock->now());
  }
  bool offer_nonce(uint32_t nonce) { return offer(testing::sealed_frame(kSeed, nonce)); }
};

TEST_F(CryptorManagerTest, OpensAFrameAndRefusesItsReplay) {
  const Bytes payload = {1, 2, 3, 4};
  const Bytes frame = testing::sealed_frame(kSeed, 7, payload);
  ASSERT_TRUE(offer(frame));
  EXPECT_TRUE(base::equal(plain, payload));
  EXPECT_FALSE(offer(frame));
}

// Frames arrive in completion order, and audio and video share one counter:
// every nonce not seen before opens once, also below a manager's first frame,
// as long as it lies within 1000 of the newest opened.
TEST(CryptorManager, EveryNonceInsideTheWindowOpensOnceInAnyOrder) {
  struct Step {
    uint32_t nonce;
    bool opens;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"reordered", {{1, true}, {3, true}, {2, true}, {2, false}, {1, false}, {3, false}}},
      {"key frame completing after the next delta", {{2, true}, {1, true}, {1, false}, {2, false}}},
      {"a newer frame of the other media type opened first",
       {{40, true}, {1, true}, {39, true}, {0, true}, {39, false}}},
      {"first frame far up the counter",
       {{0xFFFFFF, true}, {0xFFFFFE, true}, {0xFFFFFF - 1000, true}, {0xFFFFFF - 1001, false}, {0xFFFFFE, false}}},
      {"window floor below the first frame", {{1000, true}, {0, true}, {0, false}}},
      {"just below the floor", {{1001, true}, {0, false}, {1, true}}},
      {"after a jump", {{1, true}, {5000, true}, {3999, false}, {4000, true}, {4000, false}, {4999, true}, {1, false}}},
      {"a later jump forgets what falls below it",
       {{1, true}, {5000, true}, {4600, true}, {5500, true}, {4499, false}, {4500, true}, {4600, false}, {5499, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = testing::manual_clock();
    CryptorManager manager(testing::test_ratchet(kSeed), clock);
    IncomingFrameProcessor processor;
    for (const Step& step : c.steps) {
      const Bytes frame = testing::sealed_frame(kSeed, step.nonce);
      processor.parse_protected_frame(frame);
      Bytes plain(processor.plain_size());
      EXPECT_EQ(manager.try_decrypt(processor, plain, clock->now()), step.opens) << "nonce " << step.nonce;
    }
  }
}

TEST_F(CryptorManagerTest, RefusalLeavesTheNonceStateUnchanged) {
  EXPECT_TRUE(offer_nonce(1));
  Bytes forged = testing::sealed_frame(kSeed, 2000);
  forged[0] ^= 0x01;
  EXPECT_FALSE(offer(forged));
  // Another sender's key fails authentication the same way.
  EXPECT_FALSE(offer(testing::sealed_frame(kSeed + 1, 2000)));
  // Had either moved the window up to 2000, nonce 2 would lie below it.
  EXPECT_TRUE(offer_nonce(2));
  EXPECT_TRUE(offer_nonce(2000));
  EXPECT_FALSE(offer_nonce(999));
  EXPECT_TRUE(offer_nonce(1000));
}

// The ring bitmap against the plain rule it implements, over a walk with
// steps across word and ring boundaries, backwards and far forwards.
TEST(ReplayWindow, AgreesWithTheSetOfOpenedNonces) {
  ReplayWindow window;
  std::set<uint64_t> opened;
  std::optional<uint64_t> newest;
  auto fresh = [&](uint64_t nonce) {
    if (!newest || nonce > *newest) return true;
    return *newest - nonce <= kReplayWindow && !opened.contains(nonce);
  };
  const std::vector<int64_t> steps = {1,    2,    3,    5,    63,   64,    65,    127,   128,  999,
                                      1000, 1001, 1063, 1064, 1088, 1089,  2048,  5000,  -1,   -2,
                                      -63,  -64,  -65,  -500, -999, -1000, -1001, -1064, -1089};
  std::mt19937_64 random(13);
  uint64_t nonce = 1u << 20;
  for (int i = 0; i < 20000; ++i) {
    const int64_t step = steps[random() % steps.size()];
    nonce = static_cast<uint64_t>(static_cast<int64_t>(nonce) + step);
    const bool expected = fresh(nonce);
    ASSERT_EQ(window.is_fresh(nonce), expected) << "step " << i << ", nonce " << nonce;
    if (!expected) continue;
    window.record(nonce);
    opened.insert(nonce);
    newest = std::max(newest.value_or(0), nonce);
    ASSERT_FALSE(window.is_fresh(nonce));
  }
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

TEST_F(CryptorManagerTest, ACipherMadeForAnOlderGenerationExpiresTenSecondsAfterItWasMade) {
  clock->advance(2 * kGeneration1Age);
  EXPECT_TRUE(offer_nonce(kGeneration1 - 20));     // generation 0
  EXPECT_TRUE(offer_nonce(2 * kGeneration1 + 5));  // generation 2 confirmed: 0 expires in 10 s
  clock->advance(seconds(5));
  // Generation 1, first seen now: its cipher is made with 10 s to live.
  EXPECT_TRUE(offer_nonce(2 * kGeneration1 - 10));
  EXPECT_EQ(manager.cipher_count(), 3u);
  clock->advance(seconds(5) + std::chrono::nanoseconds(1));
  EXPECT_TRUE(offer_nonce(2 * kGeneration1 - 9));
  EXPECT_EQ(manager.cipher_count(), 2u);
  EXPECT_EQ(manager.oldest_generation(), 1u);
  // Once generation 0 is gone, generation 1 still expires on time.
  clock->advance(seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(offer_nonce(2 * kGeneration1 - 8));
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(offer_nonce(2 * kGeneration1 - 7));
  EXPECT_EQ(manager.cipher_count(), 1u);
  EXPECT_EQ(manager.oldest_generation(), 2u);
}

TEST_F(CryptorManagerTest, ExpiryIsStrictlyEarlierThanNowAndNeverExtended) {
  const TimePoint expiry = clock->now() + seconds(10);
  manager.supersede(expiry);
  manager.supersede(expiry + seconds(10));
  EXPECT_FALSE(manager.is_expired(expiry));
  EXPECT_TRUE(manager.is_expired(expiry + std::chrono::nanoseconds(1)));
  CryptorManager fresh(testing::test_ratchet(kSeed), clock);
  EXPECT_FALSE(fresh.is_expired(expiry + std::chrono::hours(1000)));
}

}  // namespace
}  // namespace quorlin::cryptor
