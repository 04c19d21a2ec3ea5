// The key schedule beyond key-schedule.json and psk_secret.json: welcome
// key and nonce, tags and their verification, transcript hashes, exporter
// bounds, and the PSK secret with resumption PSKs and missing PSKs.
// Known answers were computed independently from RFC 9420's definitions.
#include "mls/key_schedule.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mls/psk.h"

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
using mls::MlsCryptoError;

// Compares secrets as hex, so that a failed expectation prints both values in readable form.
std::string hex_of(const base::SecretBytes& secret) { return base::to_hex(base::to_bytes(secret)); }

TEST(KeySchedule, WelcomeKeyAndNonce) {
  // The key is 16 bytes and the nonce 12, which is why the expected strings have 32 and 24 hex
  // digits.
  auto welcome = mls::welcome_key_nonce(Bytes(32, 0x01));
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(hex_of(welcome->key), "d10141362aff22eec965376a08d6c842");
  EXPECT_EQ(hex_of(welcome->nonce), "dab6e7837f7caebaba4700d4");
}

TEST(KeySchedule, TranscriptHashes) {
  // The two inputs are filled with different bytes, so swapping the arguments would change the
  // hash and fail the test. The same holds for the confirmed hash below, where the second input is
  // plain text.
  auto interim = mls::interim_transcript_hash(Bytes(32, 0x02), Bytes(32, 0x03));
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(base::to_hex(*interim), "728365833d66e63f51978841200d2661a8f10bf2ca8e52bd8a9adf8548aff3c9");
  auto confirmed = mls::confirmed_transcript_hash(Bytes(32, 0x04), base::view("input"));
  ASSERT_TRUE(confirmed.has_value());
  EXPECT_EQ(base::to_hex(*confirmed), "fc3dad8969c0df8c19bd5dcbabaa98c1ab828494d4fd5594c8e166f8eb8b7327");
}

// Runs the same checks on both kinds of tag through function pointers, so the two pairs of
// functions have to keep matching signatures.
TEST(KeySchedule, TagsVerifyOnlyWhenExact) {
  const Bytes key(32, 0x11);
  const Bytes input = {1, 2, 3};
  struct Tag {
    const char* name;
    mls::CryptoResult<Bytes> (*make)(base::ByteView, base::ByteView);
    bool (*verify)(base::ByteView, base::ByteView, base::ByteView);
  };
  for (const Tag& t : {Tag{"confirmation", mls::confirmation_tag, mls::verify_confirmation_tag},
                       Tag{"membership", mls::membership_tag, mls::verify_membership_tag}}) {
    auto tag = t.make(key, input);
    ASSERT_TRUE(tag.has_value()) << t.name;
    EXPECT_EQ(tag->size(), mls::kHashSize) << t.name;
    EXPECT_TRUE(t.verify(key, input, *tag)) << t.name;
    Bytes flipped = *tag;
    // One bit in the middle of the tag is enough; index 17 relies on the tag being longer than
    // that, which the size check above covers for a 32-byte hash.
    flipped[17] ^= 0x80;
    EXPECT_FALSE(t.verify(key, input, flipped)) << t.name;
    // A correct prefix must fail too: a comparison running over just the given bytes would accept
    // this 31-byte tag, and the empty one on the next line.
    EXPECT_FALSE(t.verify(key, input, Bytes(tag->begin(), tag->end() - 1))) << t.name;
    EXPECT_FALSE(t.verify(key, input, {})) << t.name;
    EXPECT_FALSE(t.verify(Bytes(32, 0x12), input, *tag)) << t.name;
    EXPECT_FALSE(t.verify(key, Bytes{1, 2}, *tag)) << t.name;
  }
}

// Follows both routes into an epoch. The committer starts from the init secret and the commit
// secret; the joiner starts from the joiner secret, which is what a Welcome carries, and has to
// arrive at the same values.
TEST(KeySchedule, JoinerAndCommitterDeriveTheSameEpoch) {
  const Bytes init_secret(32, 0x21);
  const Bytes commit_secret(32, 0x22);
  const Bytes psk_secret(32, 0x23);
  const Bytes group_context = {0, 1, 0, 2};
  auto committer = mls::key_schedule_from_init(init_secret, commit_secret, psk_secret, group_context);
  ASSERT_TRUE(committer.has_value());
  auto joiner_secret = mls::derive_joiner_secret(init_secret, commit_secret, group_context);
  ASSERT_TRUE(joiner_secret.has_value());
  EXPECT_EQ(hex_of(*joiner_secret), hex_of(committer->joiner_secret));
  auto joiner = mls::key_schedule_from_joiner(*joiner_secret, psk_secret, group_context);
  ASSERT_TRUE(joiner.has_value());
  EXPECT_EQ(hex_of(joiner->epoch_authenticator), hex_of(committer->epoch_authenticator));
  // The init secret feeds the next epoch, so a mismatch here would split the members one commit
  // later even with equal authenticators now.
  EXPECT_EQ(hex_of(joiner->init_secret), hex_of(committer->init_secret));

  // The PSK secret and the context both enter the epoch.
  auto other_psk = mls::key_schedule_from_joiner(*joiner_secret, mls::zero_secret(), group_context);
  // The context differs from the committer's in its last byte alone, 3 instead of 2.
  auto other_context = mls::key_schedule_from_joiner(*joiner_secret, psk_secret, Bytes{0, 1, 0, 3});
  ASSERT_TRUE(other_psk.has_value() && other_context.has_value());
  EXPECT_NE(hex_of(other_psk->epoch_authenticator), hex_of(committer->epoch_authenticator));
  EXPECT_NE(hex_of(other_psk->welcome_secret), hex_of(committer->welcome_secret));
  EXPECT_NE(hex_of(other_context->epoch_authenticator), hex_of(committer->epoch_authenticator));
  // The welcome secret does not depend on the context.
  EXPECT_EQ(hex_of(other_context->welcome_secret), hex_of(committer->welcome_secret));
}

TEST(KeySchedule, ExporterLengthIsBounded) {
  const Bytes exporter_secret(32, 0x31);
  // The limit itself is allowed and one byte more is refused, so an off-by-one in either direction
  // would show.
  auto longest = mls::mls_exporter(exporter_secret, "label", {}, mls::kMaxKdfOutput);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), mls::kMaxKdfOutput);
  auto too_long = mls::mls_exporter(exporter_secret, "label", {}, mls::kMaxKdfOutput + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), MlsCryptoError::OutputTooLong);
}

// One exporter reused across contexts and lengths (each export rewrites
// its kept KDFLabel) gives what the definition gives for each on its own.
TEST(KeySchedule, ReusedExporterMatchesTheDefinition) {
  const Bytes exporter_secret(32, 0x52);
  auto exporter = mls::Exporter::create(exporter_secret, "Orvanel Secure Frames v0");
  ASSERT_TRUE(exporter.has_value());
  // Recomputes the exporter's first step by hand: the label turns the exporter secret into a
  // secret of its own, and each export then expands that one with the hash of the context.
  const base::SecretBytes labelled = mls::derive_secret(exporter_secret, "Orvanel Secure Frames v0").value();
  // The first pair comes back after an empty and a long context, so anything left over from an
  // earlier export would change its result. The lengths include 0, and 300, which needs ten
  // 32-byte blocks since nine give 288.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"member 7", 16}, {"", 0},    {"a longer context than one hash block, well past 64 bytes ....", 100},
      {"member 7", 16}, {"x", 300}, {"y", 1}};
  for (const auto& [context, length] : cases) {
    const Bytes context_hash = mls::hash(base::view(context)).value();
    auto expected = mls::expand_with_label(labelled, "exported", context_hash, length);
    auto exported = exporter->derive(base::view(context), length);
    ASSERT_TRUE(expected.has_value() && exported.has_value()) << length;
    EXPECT_EQ(hex_of(*exported), hex_of(*expected)) << context << " / " << length;
  }
  // The reused exporter keeps the same upper bound as the one-shot function.
  auto too_long = exporter->derive({}, mls::kMaxKdfOutput + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), MlsCryptoError::OutputTooLong);
}

// External PSKs by psk_id; resumption PSKs by (group_id, epoch) when given.
class TestPsks : public mls::PskLookup {
 public:
  // With false, resumption lookups go to the base class, which has no such PSK to give, as the
  // refusal test below relies on.
  explicit TestPsks(bool keeps_resumption) : keeps_resumption_(keeps_resumption) {}
  std::map<std::string, base::SecretBytes> external;
  base::SecretBytes resumption = base::SecretBytes(32, 0x06);

  const base::SecretBytes* external_psk(base::ByteView psk_id) const override {
    auto it = external.find(std::string(psk_id.begin(), psk_id.end()));
    // Points into the map, so the entry must not be erased while the caller uses the secret.
    return it == external.end() ? nullptr : &it->second;
  }
  const base::SecretBytes* resumption_psk(base::ByteView group_id, uint64_t epoch) const override {
    if (!keeps_resumption_) return PskLookup::resumption_psk(group_id, epoch);
    // Exactly the group and epoch named in resumption_then_external; any other pair counts as
    // missing.
    return base::equal(group_id, base::view("group")) && epoch == 7 ? &resumption : nullptr;
  }

 private:
  bool keeps_resumption_;
};

// The order is part of the fixture: the known answer holds for resumption first and external
// second, and the count test takes the external one as element 1. The nonces differ, so the two
// entries cannot be swapped unnoticed.
std::vector<mls::PreSharedKeyID> resumption_then_external() {
  return {
      mls::PreSharedKeyID{
          mls::ResumptionPSK{mls::ResumptionPSKUsage::application, base::to_bytes(base::view("group")), 7},
          Bytes(32, 0x05)},
      mls::PreSharedKeyID{mls::ExternalPSK{base::to_bytes(base::view("ext"))}, Bytes(32, 0x07)},
  };
}

TEST(PskSecret, ChainsResumptionAndExternalPsks) {
  TestPsks psks(true);
  psks.external["ext"] = base::SecretBytes(32, 0x08);
  auto secret = mls::psk_secret(resumption_then_external(), psks);
  ASSERT_TRUE(secret.has_value());
  // Each PSK is mixed into the result of the one before, along with its position and the total
  // count, so reordering or dropping an entry gives a different secret.
  EXPECT_EQ(hex_of(*secret), "452d4bffeaef3091c41cd3a9f1ee7b1a08f0dc8012447b93ec02c654100d34cb");

  auto none = mls::psk_secret({}, psks);
  ASSERT_TRUE(none.has_value());
  // With no PSKs the chain never leaves its starting value, the zero secret.
  EXPECT_EQ(hex_of(*none), hex_of(mls::zero_secret()));
}

TEST(PskSecret, RefusesPsksTheLookupLacks) {
  // Each lookup lacks one of the two. Here the first PSK is found and the second is not, so a
  // failure midway must discard what was already chained; the other lookup fails on the first.
  TestPsks without_external(true);
  TestPsks without_resumption(false);
  without_resumption.external["ext"] = base::SecretBytes(32, 0x08);
  for (const TestPsks* psks : {&without_external, &without_resumption}) {
    auto secret = mls::psk_secret(resumption_then_external(), *psks);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(), MlsCryptoError::PskNotFound);
  }
}

TEST(PskSecret, RefusesMoreThanAUint16Count) {
  TestPsks psks(false);
  psks.external["ext"] = base::SecretBytes(32, 0x08);
  // 65536 is one more than a uint16 can hold. All entries are copies of an external PSK that the
  // lookup does have, so the count is the one thing left to refuse.
  const std::vector<mls::PreSharedKeyID> ids(65536, resumption_then_external()[1]);
  auto secret = mls::psk_secret(ids, psks);
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(), MlsCryptoError::TooManyPsks);
}

}  // namespace
