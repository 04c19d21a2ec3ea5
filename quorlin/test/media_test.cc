// The session's media operations on sessions without a group: the ready
// check, missing decryptors, and (with decryptors placed in the session's
// map the way the ratchet hand-off places them) decryption, passthrough
// across all decryptors and statistics, with the failure texts the host sees.
#include "quorlin/session/media.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/bytes.h"
#include "base/diag.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/hash_ratchet.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace quorlin::session {
namespace {

using base::Bytes;
using cryptor::Codec;
using cryptor::MediaType;

constexpr uint64_t kAlice = 1001;
constexpr uint64_t kBob = 1002;

// Sixteen copies of the seed. The sending and receiving helpers both derive their ratchet from
// this, so equal seeds give matching keys and different seeds do not.
base::SecretBytes sender_secret(uint8_t seed) { return base::SecretBytes(16, seed); }

struct MediaTest : ::testing::Test {
  std::unique_ptr<TeskSession> session = TeskSession::create(1, 42, 4242, std::nullopt).value();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // Must run before add_member, which hands the session's current clock to the decryptor it
  // builds. A decryptor made earlier would be built with the former clock, and advancing `clock`
  // would not end its passthrough transition.
  void SetUp() override { session->replace_clock(clock); }

  // A decryptor for `user` holding the ratchet of `seed`.
  void add_member(uint64_t user, uint8_t seed) {
    auto decryptor = std::make_unique<cryptor::Decryptor>(session->clock());
    decryptor->install_ratchet(cryptor::HashRatchet(sender_secret(seed)));
    // Assigning through the index replaces a decryptor already held for this user, along with its
    // statistics.
    session->decryptors()[user] = std::move(decryptor);
  }

  // A frame as the member with the ratchet of `seed` sends it.
  Bytes frame_from(uint8_t seed, const Bytes& payload) {
    // A new encryptor for each call, so no sender state carries over from one frame to the next.
    cryptor::Encryptor sender(clock);
    sender.install_ratchet(cryptor::HashRatchet(sender_secret(seed)));
    return sender.encrypt(MediaType::AUDIO, Codec::OPUS, payload).value();
  }
};

TEST_F(MediaTest, EncryptBeforeReadyIsNotReadyWhateverTheFrame) {
  // The empty frame and the mixed codecs show that readiness is checked before the frame is looked
  // at: all nine combinations give the same error.
  for (const Bytes& frame : {Bytes{0xF8, 0xFF, 0xFE}, Bytes{}, Bytes{1, 2, 3, 4}}) {
    for (Codec codec : {Codec::OPUS, Codec::H264, Codec::AV1}) {
      auto out = encrypt(*session, MediaType::VIDEO, codec, frame);
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(diag::text(out.error()), "NotReady");
    }
  }
  // Nothing was counted.
  EXPECT_EQ(encryption_stats(*session, MediaType::VIDEO), cryptor::EncryptionStats{});
  EXPECT_EQ(encryption_stats(*session, MediaType::AUDIO), cryptor::EncryptionStats{});
}

TEST_F(MediaTest, UnknownSenders) {
  auto out = decrypt(*session, kAlice, MediaType::AUDIO, Bytes{0xF8, 0xFF, 0xFE});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(diag::text(out.error()), "NoDecryptorForUser");
  // A missing decryptor is a plain false here, while decrypt and decryption_stats report it as an
  // error.
  EXPECT_FALSE(can_passthrough(*session, kAlice));
  auto stats = decryption_stats(*session, kAlice, MediaType::AUDIO);
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(diag::text(stats.error()), "NoDecryptorForUser");
}

TEST_F(MediaTest, DecryptsThroughTheSendersDecryptor) {
  add_member(kAlice, 1);
  add_member(kBob, 2);
  const Bytes payload = {9, 8, 7, 6, 5};
  auto out = decrypt(*session, kAlice, MediaType::AUDIO, frame_from(1, payload));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, payload);

  // Bob's decryptor cannot open Alice's frame.
  const Bytes alice_frame = frame_from(1, payload);
  // Sent as VIDEO so that this failure lands in Bob's video statistics and leaves his audio
  // statistics at zero, as checked at the end.
  auto refused = decrypt(*session, kBob, MediaType::VIDEO, alice_frame);
  ASSERT_FALSE(refused.has_value());
  // Taken from the frame itself, so the expected text does not depend on how many bytes protection
  // adds. The error reports the whole frame size for both sizes.
  const std::string size = std::to_string(alice_frame.size());
  EXPECT_EQ(diag::text(refused.error()), "DecryptionFailed(NoValidCryptorFound { media_type: VIDEO, encrypted_size: " +
                                             size + ", plaintext_size: " + size + ", manager_count: 1 })");

  // The bare payload was never sealed. With passthrough off it gets its own error, distinct from
  // the one for a frame sealed under another key.
  auto unprotected = decrypt(*session, kAlice, MediaType::AUDIO, payload);
  ASSERT_FALSE(unprotected.has_value());
  EXPECT_EQ(diag::text(unprotected.error()), "DecryptionFailed(UnencryptedWhenPassthroughDisabled)");

  // Alice's audio saw one opened frame and one refusal, Bob's video only a refusal, so the two
  // expectations differ just in the first field.
  EXPECT_EQ(decryption_stats(*session, kAlice, MediaType::AUDIO).value(), (cryptor::DecryptionStats{1, 1, 0, 1, 0}));
  EXPECT_EQ(decryption_stats(*session, kBob, MediaType::VIDEO).value(), (cryptor::DecryptionStats{0, 1, 0, 1, 0}));
  EXPECT_EQ(decryption_stats(*session, kBob, MediaType::AUDIO).value(), cryptor::DecryptionStats{});
}

TEST_F(MediaTest, PassthroughModeAppliesToEveryHeldDecryptor) {
  add_member(kAlice, 1);
  add_member(kBob, 2);
  EXPECT_FALSE(can_passthrough(*session, kAlice));
  // Enabling takes effect at once: the clock does not move before the checks that follow.
  set_passthrough_mode(*session, true, kDefaultPassthroughTransitionSeconds);
  EXPECT_TRUE(can_passthrough(*session, kAlice));
  EXPECT_TRUE(can_passthrough(*session, kBob));
  // These bytes are not a sealed frame and still come through. This is the single passthrough
  // counted at the end of the test.
  EXPECT_TRUE(decrypt(*session, kBob, MediaType::VIDEO, Bytes{1, 2, 3, 4}).has_value());

  // Disabling starts the transition at the current clock reading, and decryptors already held go
  // on accepting unprotected frames until it ends.
  set_passthrough_mode(*session, false, kDefaultPassthroughTransitionSeconds);
  // A member who arrives later starts with passthrough refused.
  add_member(1003, 3);
  clock->advance(std::chrono::seconds(9));
  EXPECT_TRUE(can_passthrough(*session, kAlice));
  EXPECT_FALSE(can_passthrough(*session, 1003));
  // 9 + 1 = 10 seconds since disabling. Passthrough was still allowed at 9 and is refused at
  // exactly 10, so the end of the transition is exclusive.
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(can_passthrough(*session, kAlice));
  EXPECT_FALSE(can_passthrough(*session, kBob));

  // With a transition of zero, switching off applies at the same clock reading, with no advance
  // needed.
  set_passthrough_mode(*session, true, 0);
  set_passthrough_mode(*session, false, 0);
  EXPECT_FALSE(can_passthrough(*session, kAlice));
  // Still 1 after the later mode switches, which do not reset the count.
  EXPECT_EQ(decryption_stats(*session, kBob, MediaType::VIDEO)->value().passthroughs, 1u);
}

}  // namespace
}  // namespace quorlin::session
