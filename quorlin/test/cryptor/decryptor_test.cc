// The decryptor: passthrough windows, key transitions across installed
// ratchets (with ManualClock), one expiry per superseded state and the bound
// on states held, frames in completion order, attempts per manager, failure
// values and their diagnostic text, and statistics.
#include "quorlin/cryptor/decryptor.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "base/bytes.h"
#include "test_support.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace quorlin::cryptor {
namespace {

using base::Bytes;
using base::from_hex;
using std::chrono::seconds;

// Frames sealed from one seed do not open under the other's ratchet, so a successful decrypt also
// tells which installed state did the work.
constexpr uint8_t kOldSeed = 1;
constexpr uint8_t kNewSeed = 2;

// Carries no protection trailer, so the decryptor takes it down the unprotected path, where the
// passthrough setting decides.
const Bytes kPlainFrame = from_hex("0102030405060708");

// The clock is declared before the decryptor because members initialise in that order and the
// decryptor is built from it. Both share the one clock, so advancing it in a test moves the
// decryptor's expiries.
struct DecryptorTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  Decryptor decryptor{clock};

  // Returns a snapshot by value. Dereferencing is valid because AUDIO is inside the enumeration;
  // stats() gives an empty optional for values outside it.
  DecryptionStats audio() const { return *decryptor.stats(MediaType::AUDIO); }
};

TEST_F(DecryptorTest, UnprotectedFramesAreRefusedUntilPassthroughIsEnabled) {
  auto refused = decryptor.decrypt(MediaType::AUDIO, kPlainFrame);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "UnencryptedWhenPassthroughDisabled");
  EXPECT_FALSE(decryptor.can_passthrough());
  // In order the values are frames opened, frames refused, duration, manager attempts and frames
  // passed through. A refused plain frame reaches no manager, so attempts stays 0.
  EXPECT_EQ(audio(), (DecryptionStats{0, 1, 0, 0, 0}));

  decryptor.set_passthrough_mode(true, 0);
  EXPECT_TRUE(decryptor.can_passthrough());
  auto passed = decryptor.decrypt(MediaType::AUDIO, kPlainFrame);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, kPlainFrame);
  // The earlier failure stays counted, and the passed frame raises the last value without counting
  // as a success.
  EXPECT_EQ(audio(), (DecryptionStats{0, 1, 0, 0, 1}));

  // Protected frames are still decrypted while passthrough is on.
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  // The same payload, now sealed, goes through a manager: successes and attempts rise by one while
  // the passthrough count stays at 1.
  auto opened = decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kNewSeed, 1, kPlainFrame));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, kPlainFrame);
  EXPECT_EQ(audio(), (DecryptionStats{1, 1, 0, 1, 1}));
}

TEST_F(DecryptorTest, PassthroughWindowShrinksButNeverGrows) {
  decryptor.set_passthrough_mode(true, 0);
  // Switching off with a delay leaves the window open until 10 s from now instead of closing it at
  // once.
  decryptor.set_passthrough_mode(false, 10);
  decryptor.set_passthrough_mode(false, 20);  // does not extend the window
  // The window's end is exclusive: open at 10 s minus 1 ns, closed at exactly 10 s. Superseded
  // ratchets differ, as they still open frames at exactly 10 s.
  clock->advance(seconds(10) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(decryptor.can_passthrough());
  EXPECT_TRUE(decryptor.decrypt(MediaType::VIDEO, kPlainFrame).has_value());
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(decryptor.can_passthrough());
  EXPECT_FALSE(decryptor.decrypt(MediaType::VIDEO, kPlainFrame).has_value());

  // Enabling reopens a window that has already closed, and disabling with a delay of 0 closes it
  // immediately.
  decryptor.set_passthrough_mode(true, 0);
  EXPECT_TRUE(decryptor.can_passthrough());
  decryptor.set_passthrough_mode(false, 0);
  EXPECT_FALSE(decryptor.can_passthrough());
  // One frame passed and one was refused; the can_passthrough() queries leave the statistics
  // alone.
  EXPECT_EQ(*decryptor.stats(MediaType::VIDEO), (DecryptionStats{0, 1, 0, 0, 1}));
}

TEST_F(DecryptorTest, PreviousKeyStaysUsableForTheTransitionWindow) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  ASSERT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kOldSeed, 1)).has_value());
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  EXPECT_EQ(decryptor.manager_count(), 2u);

  // Exactly at the expiry the old state still works, and both states open frames side by side.
  clock->advance(seconds(10));
  EXPECT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kOldSeed, 2)).has_value());
  EXPECT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kNewSeed, 1)).has_value());

  clock->advance(std::chrono::nanoseconds(1));
  // Uses a nonce not yet opened, so the refusal comes from the expiry and not from the replay
  // check.
  const Bytes late = testing::sealed_frame(kOldSeed, 3);
  auto refused = decryptor.decrypt(MediaType::VIDEO, late);
  ASSERT_FALSE(refused.has_value());
  // Both sizes are the whole protected frame's length. The manager_count of 1 shows that the
  // expired state was dropped before the error was built.
  EXPECT_EQ(diag::text(refused.error()),
            "NoValidCryptorFound { media_type: VIDEO, encrypted_size: " + std::to_string(late.size()) +
                ", plaintext_size: " + std::to_string(late.size()) + ", manager_count: 1 }");
  EXPECT_EQ(decryptor.manager_count(), 1u);
  EXPECT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kNewSeed, 2)).has_value());
}

TEST_F(DecryptorTest, EachStateExpiresTenSecondsAfterItWasSuperseded) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  clock->advance(seconds(8));
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));  // the first state expires at 18 s
  clock->advance(seconds(8));
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed + 1));  // the second at 26 s
  // Now 8 + 8 + 2 = 18 s, exactly the first state's expiry, which still counts as inside.
  clock->advance(seconds(2));
  EXPECT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kOldSeed, 1)).has_value());
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kOldSeed, 2)).has_value());
  EXPECT_EQ(decryptor.manager_count(), 2u);
  // Cancels the extra nanosecond, landing on exactly 26 s, the second state's last usable moment.
  clock->advance(seconds(8) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kNewSeed, 1)).has_value());
  clock->advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kNewSeed, 2)).has_value());
  EXPECT_EQ(decryptor.manager_count(), 1u);
}

// Epochs keep coming faster than the transition window: the first epoch's
// keys still close 10 seconds after they were superseded.
TEST_F(DecryptorTest, LaterEpochsNeverExtendAnOldStatesWindow) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  ASSERT_TRUE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kOldSeed, 1)).has_value());
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  const TimePoint closes = clock->now() + seconds(10);
  // Nonce 1 was opened above. Each round takes a fresh nonce, so replay cannot be what causes a
  // refusal.
  uint32_t nonce = 2;
  for (uint8_t seed = kNewSeed + 1; seed < 200; ++seed) {
    clock->advance(seconds(1));
    decryptor.install_ratchet(testing::test_ratchet(seed));
    EXPECT_LE(decryptor.manager_count(), kMaxCryptorManagers);
    const bool opened = decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kOldSeed, nonce++)).has_value();
    // Seed 3 arrives at 1 s, seed 12 at 10 s (still opens) and seed 13 at 11 s (refused). At 10 s
    // twelve states are held, so a kMaxCryptorManagers below 12 would push the first state out
    // early and fail here.
    ASSERT_EQ(opened, clock->now() <= closes) << "epoch of seed " << int{seed};
  }
}

// Expiry needs no frames: installing drops what has expired, and the number
// held settles at the states superseded within the window, or the bound.
TEST(Decryptor, HeldStatesFollowTheChurnUpToTheBound) {
  // `held` counts the current state plus the superseded ones still kept right after the last
  // installation.
  struct Case {
    const char* name;
    Duration interval;
    size_t held;
  };
  const std::vector<Case> cases = {
      // The current state, and those superseded 0, 2, 4, 6, 8 and 10 s ago
      // (an expiry exactly now has not passed yet).
      {"an epoch every 2 s", seconds(2), 7},
      {"an epoch every 3 s", seconds(3), 5},  // 0, 3, 6 and 9 s ago
      {"an epoch every second", seconds(1), 12},
      {"an epoch every 0.5 s", std::chrono::milliseconds(500), kMaxCryptorManagers},
      {"a quiet hour between epochs", std::chrono::hours(1), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = testing::manual_clock();
    Decryptor decryptor(clock);
    for (uint8_t seed = 1; seed <= 100; ++seed) {
      decryptor.install_ratchet(testing::test_ratchet(seed));
      clock->advance(c.interval);
    }
    // The loop also advances after the last installation. Without stepping back, the decrypts
    // below would run one interval late and the oldest state could already have expired, as in the
    // one-hour case.
    clock->set(clock->now() - c.interval);  // back to the last installation
    EXPECT_EQ(decryptor.manager_count(), c.held);
    // The newest and the oldest held state both open frames; the one before
    // the oldest does not.
    const uint8_t oldest = static_cast<uint8_t>(100 - c.held + 1);
    EXPECT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(100, 1)).has_value());
    EXPECT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(oldest, 1)).has_value());
    EXPECT_FALSE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(oldest - 1, 1)).has_value());
  }
}

// Audio and video share the sender's counter; frames reach the decryptor in
// completion order, not in nonce order.
TEST_F(DecryptorTest, FramesOlderThanAStatesFirstFrameOpenOnce) {
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  const std::vector<std::pair<MediaType, uint32_t>> arrivals = {
      {MediaType::AUDIO, 3}, {MediaType::VIDEO, 1}, {MediaType::VIDEO, 2}};
  for (const auto& [media_type, nonce] : arrivals) {
    EXPECT_TRUE(decryptor.decrypt(media_type, testing::sealed_frame(kNewSeed, nonce)).has_value()) << nonce;
  }
  EXPECT_FALSE(decryptor.decrypt(MediaType::VIDEO, testing::sealed_frame(kNewSeed, 1)).has_value());
  // The replayed nonce 1 is still tried by the manager, so three video frames make 3 attempts with
  // 2 successes. The audio frame is counted separately.
  EXPECT_EQ(*decryptor.stats(MediaType::VIDEO), (DecryptionStats{2, 1, 0, 3, 0}));
}

TEST_F(DecryptorTest, EachManagerTriedCountsAnAttempt) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed));
  decryptor.install_ratchet(testing::test_ratchet(kNewSeed + 1));
  ASSERT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kNewSeed + 1, 1)).has_value());
  // The newest state's frame needed all three managers and the oldest state's frame below needs
  // one, so managers are tried from oldest to newest.
  EXPECT_EQ(audio().attempts, 3u);
  ASSERT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kOldSeed, 1)).has_value());
  EXPECT_EQ(audio().attempts, 4u);
  EXPECT_FALSE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kNewSeed + 2, 1)).has_value());
  // The unknown key is tried against all three managers before failing: 3 + 1 + 3 = 7 attempts.
  EXPECT_EQ(audio(), (DecryptionStats{2, 1, 0, 7, 0}));
}

TEST_F(DecryptorTest, ProtectedFrameWithoutManagersFails) {
  decryptor.set_passthrough_mode(true, 0);  // never a fallback for protected frames
  const Bytes frame = testing::sealed_frame(kOldSeed, 1);
  auto refused = decryptor.decrypt(MediaType::AUDIO, frame);
  ASSERT_FALSE(refused.has_value());
  // The last value is the manager count. With none installed the frame fails without an attempt,
  // and the passthrough count stays 0 although passthrough is on.
  EXPECT_EQ(std::get<NoValidCryptorFound>(refused.error()),
            (NoValidCryptorFound{MediaType::AUDIO, frame.size(), frame.size(), 0}));
  EXPECT_EQ(audio(), (DecryptionStats{0, 1, 0, 0, 0}));
}

TEST_F(DecryptorTest, SilenceFrameDecryptsToItselfUncounted) {
  // Succeeds with no ratchet installed and passthrough off, so the silence check must come before
  // both of those decisions.
  auto out = decryptor.decrypt(MediaType::AUDIO, from_hex("f8fffe"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, from_hex("f8fffe"));
  EXPECT_EQ(audio(), DecryptionStats{});
}

TEST_F(DecryptorTest, TruncatedProtectedFrameIsHandledAsUnprotected) {
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  Bytes frame = testing::sealed_frame(kOldSeed, 1);
  // Losing the last byte breaks the trailer, so the frame is no longer recognised as protected. No
  // manager is tried, which is why attempts is 0 below despite the installed ratchet.
  frame.pop_back();
  EXPECT_FALSE(decryptor.decrypt(MediaType::AUDIO, frame).has_value());
  decryptor.set_passthrough_mode(true, 0);
  auto passed = decryptor.decrypt(MediaType::AUDIO, frame);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, frame);
  EXPECT_EQ(audio(), (DecryptionStats{0, 1, 0, 0, 1}));
}

TEST(Decryptor, OnlyProtectedFramesAddDuration) {
  auto clock = std::make_shared<testing::SteppingClock>(std::chrono::microseconds(250));
  Decryptor decryptor(clock);
  decryptor.set_passthrough_mode(true, 0);
  decryptor.install_ratchet(testing::test_ratchet(kOldSeed));
  ASSERT_TRUE(decryptor.decrypt(MediaType::AUDIO, kPlainFrame).has_value());
  EXPECT_EQ(decryptor.stats(MediaType::AUDIO)->duration, 0u);
  ASSERT_TRUE(decryptor.decrypt(MediaType::AUDIO, testing::sealed_frame(kOldSeed, 1)).has_value());
  // The clock steps on every read; the frame's start and end are read.
  const uint32_t duration = decryptor.stats(MediaType::AUDIO)->duration;
  // Only a lower bound and a multiple of the 250 us step are checked, so extra clock reads between
  // start and end do not break the test.
  EXPECT_GE(duration, 250u);
  EXPECT_EQ(duration % 250, 0u);
  EXPECT_EQ(*decryptor.stats(MediaType::VIDEO), DecryptionStats{});
  // 7 lies outside the enumeration, and the result is an empty optional instead of another type's
  // counters.
  EXPECT_FALSE(decryptor.stats(static_cast<MediaType>(7)).has_value());
}

}  // namespace
}  // namespace quorlin::cryptor
