// Message framing: what protect/unprotect and the signature check accept
// and refuse. The IETF vectors (message-protection.json) pin the bytes; these
// tests pin the refusals.
#include "mls/framing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sample_messages.h"

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
namespace samples = mls_samples;

// A success gives false without its error being read, and so does a failure for another reason.
// Tests name the alternative; T is deduced from the argument.
template <class Alternative, class T>
bool fails_with(const mls::FramingResult<T>& result) {
  return !result.has_value() && std::holds_alternative<Alternative>(result.error());
}

// One signing key serves for all senders, since the framing calls take the verifying key as an
// argument and do not look it up from the sender. It is generated anew for each test, so the tests
// compare results and not fixed signature bytes.
class FramingTest : public ::testing::Test {
 protected:
  // The keys come from calls that can fail, so they are filled in here and not at construction. A
  // failed ASSERT in SetUp makes gtest skip the test body, which dereferences both optionals
  // without checking them.
  void SetUp() override {
    auto key = mls::SigningKey::generate();
    ASSERT_TRUE(key.has_value());
    signing_key_.emplace(std::move(*key));
    auto verifier = mls::VerifyingKey::create(signing_key_->public_key());
    ASSERT_TRUE(verifier.has_value());
    verifying_key_.emplace(std::move(*verifier));
  }

  // Group id and epoch are taken from context_, so the content agrees with the context it is
  // signed under until a test changes one of them.
  mls::FramedContent content(mls::Sender sender, mls::MessageContent body) const {
    return {context_.group_id, context_.epoch, std::move(sender), {'a', 'a', 'd'}, std::move(body)};
  }

  // The wire format is part of what is signed, so it has to be chosen here, before protecting.
  // protect_public and protect_private refuse content that was signed for the other format.
  mls::AuthenticatedContent signed_content(mls::WireFormat wire_format, mls::Sender sender,
                                           mls::MessageContent body) const {
    auto result = mls::sign_content(wire_format, content(std::move(sender), std::move(body)), context_, *signing_key_);
    EXPECT_TRUE(result.has_value());
    return *result;
  }

  // Each call builds a new tree from the same secret, so two calls give a sender and a receiver
  // with the same keys but separate ratchets. Four leaves make 0 to 3 the valid member indexes.
  mls::SecretTree tree() const { return mls::SecretTree(base::to_secret(encryption_secret_), mls::LeafCount{4}); }

  const mls::GroupContext context_ = samples::group_context();
  // The three secrets have different patterns, so that using one in place of another shows up as a
  // failure.
  const Bytes membership_key_ = samples::pattern(32, 0x01);
  const Bytes sender_data_secret_ = samples::pattern(32, 0x02);
  const Bytes encryption_secret_ = samples::pattern(32, 0x03);
  std::optional<mls::SigningKey> signing_key_;
  std::optional<mls::VerifyingKey> verifying_key_;
};

const mls::MessageContent kProposal = mls::Proposal{mls::Remove{2}};

TEST_F(FramingTest, MemberPublicMessageRoundTrip) {
  auto message =
      mls::protect_public(signed_content(mls::WireFormat::mls_public_message, mls::Sender::member(1), kProposal),
                          context_, membership_key_);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->membership_tag.has_value());
  // Checks the membership tag and leaves the signature to verify_content_signature. A receiver has
  // to make both calls: the tag shows that the sender knows the group's key, the signature ties
  // the content to one signer.
  auto content = mls::unprotect_public(*message, context_, membership_key_);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->content.content, kProposal);
  EXPECT_TRUE(mls::verify_content_signature(*content, context_, *verifying_key_).has_value());
}

TEST_F(FramingTest, PublicMessageTamperingIsRefused) {
  const auto original =
      *mls::protect_public(signed_content(mls::WireFormat::mls_public_message, mls::Sender::member(1), kProposal),
                           context_, membership_key_);
  struct Case {
    std::string name;
    std::function<void(mls::PublicMessage&, mls::GroupContext&, Bytes&)> tamper;
  };
  // The tag covers the content, the signature and the group context, so each change shows up as
  // InvalidMembershipTag. A changed signature is therefore not reported as InvalidSignature here,
  // nor a changed epoch as an error of its own.
  const Case cases[] = {
      {"membership tag", [](auto& m, auto&, auto&) { m.membership_tag->front() ^= 1; }},
      {"membership key", [](auto&, auto&, auto& key) { key[0] ^= 1; }},
      {"epoch", [](auto& m, auto&, auto&) { m.content.epoch += 1; }},
      {"authenticated data", [](auto& m, auto&, auto&) { m.content.authenticated_data.push_back(0); }},
      {"signature", [](auto& m, auto&, auto&) { m.auth.signature.back() ^= 1; }},
      {"group context", [](auto&, auto& c, auto&) { c.tree_hash[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    mls::PublicMessage message = original;
    mls::GroupContext context = context_;
    Bytes key = membership_key_;
    c.tamper(message, context, key);
    EXPECT_TRUE(fails_with<mls::framing_error::InvalidMembershipTag>(mls::unprotect_public(message, context, key)))
        << c.name;
  }
  // With a valid membership tag, a foreign key or context fails the signature.
  auto content = *mls::unprotect_public(original, context_, membership_key_);
  auto stranger = mls::SigningKey::generate();
  auto stranger_verifier = mls::VerifyingKey::create(stranger->public_key());
  EXPECT_TRUE(fails_with<mls::framing_error::InvalidSignature>(
      mls::verify_content_signature(content, context_, *stranger_verifier)));
  // For a member the signed bytes include the group context, so the same content fails under a
  // context that differs in its epoch alone.
  mls::GroupContext next_epoch = context_;
  next_epoch.epoch += 1;
  EXPECT_TRUE(fails_with<mls::framing_error::InvalidSignature>(
      mls::verify_content_signature(content, next_epoch, *verifying_key_)));
}

TEST_F(FramingTest, ExternalSenderSignsWithoutContextOrMembershipTag) {
  // The membership key is empty because no tag is made for an external sender.
  auto message = mls::protect_public(
      signed_content(mls::WireFormat::mls_public_message, mls::Sender::external(0), kProposal), context_, {});
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->membership_tag.has_value());
  // The group context is not signed: a later epoch's context verifies too.
  mls::GroupContext other = context_;
  // unprotect_public accepts this context although its epoch is 5 ahead of the message's, so for
  // an external sender it does not compare the two. The membership key passed to it goes unused,
  // as there is no tag.
  other.epoch += 5;
  other.extensions = {};
  auto content = mls::unprotect_public(*message, other, membership_key_);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(mls::verify_content_signature(*content, other, *verifying_key_).has_value());
}

TEST_F(FramingTest, PublicMessageRefusals) {
  const mls::MessageContent application = mls::ApplicationData{{'h', 'i'}};
  EXPECT_TRUE(fails_with<mls::framing_error::ApplicationDataInPublicMessage>(
      mls::protect_public(signed_content(mls::WireFormat::mls_public_message, mls::Sender::member(1), application),
                          context_, membership_key_)));
  EXPECT_TRUE(fails_with<mls::framing_error::WireFormatMismatch>(
      mls::protect_public(signed_content(mls::WireFormat::mls_private_message, mls::Sender::member(1), kProposal),
                          context_, membership_key_)));
  // A received PublicMessage with application data is refused before any MAC.
  mls::PublicMessage message{content(mls::Sender::member(1), application), {{0x01}, {}}, Bytes(32, 0)};
  EXPECT_TRUE(fails_with<mls::framing_error::ApplicationDataInPublicMessage>(
      mls::unprotect_public(message, context_, membership_key_)));
}

TEST_F(FramingTest, PrivateMessageRoundTripWithPadding) {
  for (size_t padding : {size_t{0}, size_t{1}, size_t{200}}) {
    // New trees for each padding, so both sides start at generation 0 again.
    mls::SecretTree sending = tree();
    mls::SecretTree receiving = tree();
    const auto original = signed_content(mls::WireFormat::mls_private_message, mls::Sender::member(3),
                                         mls::ApplicationData{{'h', 'e', 'l', 'l', 'o'}});
    auto message = mls::protect_private(original, sending, sender_data_secret_, padding);
    ASSERT_TRUE(message.has_value()) << padding;
    EXPECT_EQ(message->authenticated_data, original.content.authenticated_data);
    auto content = mls::unprotect_private(*message, receiving, sender_data_secret_);
    ASSERT_TRUE(content.has_value()) << padding;
    EXPECT_EQ(*content, original);
    EXPECT_TRUE(mls::verify_content_signature(*content, context_, *verifying_key_).has_value());
    if (padding > 0) {
      // The same signed content is protected again, so the signature has the same length and the
      // padding alone makes the difference: 200 bytes of it make the ciphertext exactly 200 bytes
      // longer.
      mls::SecretTree unpadded_sending = tree();
      auto unpadded = mls::protect_private(original, unpadded_sending, sender_data_secret_, 0);
      EXPECT_EQ(message->ciphertext.size(), unpadded->ciphertext.size() + padding);
    }
  }
}

TEST_F(FramingTest, PrivateMessageTamperingAndReplayAreRefused) {
  mls::SecretTree sending = tree();
  const auto commit = signed_content(mls::WireFormat::mls_private_message, mls::Sender::member(2), samples::commit());
  // The confirmation tag is added after signing because it is derived from a transcript hash that
  // takes in the signature.
  auto with_tag = commit;
  with_tag.auth.confirmation_tag = samples::pattern(32, 9);
  const auto original = *mls::protect_private(with_tag, sending, sender_data_secret_, 0);

  struct Case {
    std::string name;
    std::function<void(mls::PrivateMessage&)> tamper;
  };
  // Epoch and content type are authenticated along with the encrypted sender data, so changing
  // them already stops that step; the authenticated data is bound to the content's encryption.
  // With a 32-byte hash, ciphertext byte 40 lies past the sample from which the sender data key is
  // derived, so there the sender data opens and the content does not. All of them come out as
  // Crypto.
  const Case cases[] = {
      {"ciphertext", [](auto& m) { m.ciphertext[40] ^= 1; }},
      {"encrypted sender data", [](auto& m) { m.encrypted_sender_data[0] ^= 1; }},
      {"authenticated data", [](auto& m) { m.authenticated_data.push_back(1); }},
      {"epoch", [](auto& m) { m.epoch += 1; }},
      {"content type", [](auto& m) { m.content_type = mls::ContentType::proposal; }},
  };
  for (const auto& c : cases) {
    // A new receiver for each case, so that a refusal can't stem from a generation an earlier case
    // used up.
    mls::SecretTree receiving = tree();
    mls::PrivateMessage message = original;
    c.tamper(message);
    auto result = mls::unprotect_private(message, receiving, sender_data_secret_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(std::holds_alternative<mls::framing_error::Crypto>(result.error())) << c.name;
  }

  mls::SecretTree receiving = tree();
  ASSERT_TRUE(mls::unprotect_private(original, receiving, sender_data_secret_).has_value());
  // The same receiver tree is used twice on purpose. The first call spent the message's
  // generation, so the second finds no key and reports that, not a decryption failure.
  auto replay = mls::unprotect_private(original, receiving, sender_data_secret_);
  ASSERT_TRUE(fails_with<mls::framing_error::SecretTree>(replay));
  EXPECT_EQ(std::get<mls::framing_error::SecretTree>(replay.error()).value, mls::SecretTreeError::GenerationConsumed);
}

// A message that fails to open leaves the receiver's ratchets as they
// were: the genuine messages it imitates, and those it would have skipped
// past, all open afterwards.
TEST_F(FramingTest, AForgedPrivateMessageBurnsNoGeneration) {
  mls::SecretTree sending = tree();
  const auto content =
      signed_content(mls::WireFormat::mls_private_message, mls::Sender::member(1), mls::ApplicationData{{'h', 'i'}});
  std::vector<mls::PrivateMessage> genuine;  // generations 0 .. 599
  // One sending tree moves on by one generation per message, so genuine[i] has generation i, and
  // the code below indexes by it.
  for (int i = 0; i < 600; ++i) genuine.push_back(*mls::protect_private(content, sending, sender_data_secret_, 0));

  struct Case {
    const char* name;
    size_t generation;  // of the genuine message the forgery is made from
    std::function<void(mls::PrivateMessage&)> tamper;
  };
  // Generation 0 is the next one the receiver expects, while 599 makes it derive keys far ahead to
  // try the message. Crypto as the error shows that a key was found and the opening failed, not
  // that the jump was refused.
  const Case cases[] = {
      {"the next generation, ciphertext changed", 0, [](auto& m) { m.ciphertext.back() ^= 1; }},
      {"a generation far ahead, ciphertext changed", 599, [](auto& m) { m.ciphertext.back() ^= 1; }},
      {"a generation far ahead, authenticated data changed", 599, [](auto& m) { m.authenticated_data.push_back(1); }},
  };
  for (const Case& c : cases) {
    mls::SecretTree receiving = tree();
    mls::PrivateMessage forged = genuine[c.generation];
    c.tamper(forged);
    ASSERT_TRUE(fails_with<mls::framing_error::Crypto>(mls::unprotect_private(forged, receiving, sender_data_secret_)))
        << c.name;
    // The forgery would have consumed generation `c.generation` and dropped
    // every key more than out_of_order_tolerance behind it.
    std::vector<size_t> generations = {0, 1};
    // For a forgery of generation 0 the list already holds it, and a second opening would be
    // refused as a replay. 599 goes last, because opening it first would drop the keys of 0 and 1.
    if (c.generation > 1) generations.push_back(c.generation);
    for (size_t g : generations) {
      auto opened = mls::unprotect_private(genuine[g], receiving, sender_data_secret_);
      EXPECT_TRUE(opened.has_value()) << c.name << ", generation " << g;
    }
  }

  // open_private alone changes nothing, even for a message that opens.
  mls::SecretTree receiving = tree();
  // Both rounds use one tree: the second would report a consumed generation if the first had spent
  // it.
  for (int round = 0; round < 2; ++round) {
    auto opened = mls::open_private(genuine[3], receiving, sender_data_secret_);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->key.key.generation, 3u);
  }
  auto opened = mls::open_private(genuine[3], receiving, sender_data_secret_);
  // open_private hands back the key it used, and consume records it as spent. A caller that splits
  // the two has to call consume once the message is accepted, or the same message opens again.
  ASSERT_TRUE(receiving.consume(std::move(opened->key)).has_value());
  EXPECT_TRUE(
      fails_with<mls::framing_error::SecretTree>(mls::open_private(genuine[3], receiving, sender_data_secret_)));
  // Generation 0, skipped when 3 was consumed, is kept so that a late message still opens.
  EXPECT_TRUE(mls::unprotect_private(genuine[0], receiving, sender_data_secret_).has_value());
}

TEST_F(FramingTest, PrivateMessageRefusals) {
  mls::SecretTree sending = tree();
  // An external sender has no leaf in the secret tree, so there is no ratchet to take a key from.
  EXPECT_TRUE(fails_with<mls::framing_error::SenderNotMember>(
      mls::protect_private(signed_content(mls::WireFormat::mls_private_message, mls::Sender::external(0), kProposal),
                           sending, sender_data_secret_, 0)));
  EXPECT_TRUE(fails_with<mls::framing_error::WireFormatMismatch>(
      mls::protect_private(signed_content(mls::WireFormat::mls_public_message, mls::Sender::member(0), kProposal),
                           sending, sender_data_secret_, 0)));
  // A sender beyond the secret tree's leaves.
  auto beyond =
      mls::protect_private(signed_content(mls::WireFormat::mls_private_message, mls::Sender::member(4), kProposal),
                           sending, sender_data_secret_, 0);
  // Leaf 4 is the first past the tree's 0 to 3. The secret tree's own error travels inside the
  // framing error, so its value is checked too.
  ASSERT_TRUE(fails_with<mls::framing_error::SecretTree>(beyond));
  EXPECT_EQ(std::get<mls::framing_error::SecretTree>(beyond.error()).value, mls::SecretTreeError::LeafOutOfRange);
}

TEST_F(FramingTest, ConfirmedTranscriptHashNeedsACommit) {
  auto commit = signed_content(mls::WireFormat::mls_public_message, mls::Sender::member(1), samples::commit());
  // The first argument is the transcript hash from before the commit; the result takes in that
  // hash and the commit's wire format, content and signature.
  auto hash = mls::confirmed_transcript_hash_after(Bytes(32, 0), commit);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->size(), mls::kHashSize);
  // The confirmation tag is not an input: setting it changes nothing.
  commit.auth.confirmation_tag = samples::pattern(32, 4);
  // The tag is itself computed from this hash, so taking it in would be circular.
  EXPECT_EQ(*mls::confirmed_transcript_hash_after(Bytes(32, 0), commit), *hash);
  // A different earlier hash gives a different result, which is what chains a commit to the ones
  // before it.
  EXPECT_NE(*mls::confirmed_transcript_hash_after(Bytes(32, 1), commit), *hash);

  EXPECT_TRUE(fails_with<mls::framing_error::NotACommit>(mls::confirmed_transcript_hash_after(
      {}, signed_content(mls::WireFormat::mls_public_message, mls::Sender::member(1), kProposal))));
}

}  // namespace
