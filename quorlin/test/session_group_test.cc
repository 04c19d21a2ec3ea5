// The session's welcome checks against groups that our own sessions would
// never create: a welcome naming two external senders, or one whose single
// external sender is not the stored one. The groups are built directly with
// the MLS layer, the way another client implementation could build them.
#include <gtest/gtest.h>

#include "base/diag.h"
#include "mls/group.h"
#include "mls/messages.h"
#include "quorlin/session/commit_welcome.h"
#include "quorlin/session/external_sender.h"
#include "quorlin/session/group_config.h"
#include "quorlin/session/ratchets.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using quorlin::session::SessionStatus;
using quorlin::session::TeskSession;

// Generates a new key on each call, so two senders made with the same identity text are still
// different senders.
mls::ExternalSender server_sender(std::string_view identity) {
  auto key = mls::SigningKey::generate();
  EXPECT_TRUE(key.has_value());
  return mls::ExternalSender{mls::SignaturePublicKey{key->public_key()},
                             mls::Credential::basic(base::to_bytes(std::string(identity)))};
}

// Keeps a group together with the storage and the signer that its operations are given. The last
// two are optional because they get their values after the struct is created.
struct ForeignGroup {
  mls::Storage storage;
  std::optional<mls::SigningKey> signer;
  std::optional<mls::Group> group;
};

// A group of one foreign member (user 9) whose GroupContext lists `senders`.
std::unique_ptr<ForeignGroup> foreign_group(uint64_t channel, std::vector<mls::ExternalSender> senders,
                                            mls::GroupConfig config = quorlin::session::group_config()) {
  auto foreign = std::make_unique<ForeignGroup>();
  foreign->signer = mls::SigningKey::generate().value();
  mls::LeafConfig leaf;
  leaf.credential = mls::Credential::basic(base::u64_be(9));
  // Uses the capabilities that a real session has for version 1, and a lifetime that spans the
  // full range of times, so the foreign leaf gives a joiner no other ground for refusal.
  leaf.capabilities = *quorlin::session::capabilities_for(1);
  leaf.lifetime = mls::Lifetime{0, UINT64_MAX};
  mls::ExtensionList extensions;
  EXPECT_TRUE(extensions.set(mls::ExternalSendersExtension{std::move(senders)}).has_value());
  auto group = mls::Group::create(foreign->storage, config, base::u64_be(channel), *foreign->signer, leaf,
                                  std::move(extensions));
  EXPECT_TRUE(group.has_value()) << diag::text(group.error());
  foreign->group = std::move(group).value();
  return foreign;
}

// The Welcome that adds `joiner` (by its key package) to the foreign group.
base::Bytes welcome_for(ForeignGroup& foreign, TeskSession& joiner) {
  // Proposes and commits the joiner's Add in the foreign group but leaves the commit pending
  // there. The welcome is usable at once; a caller that goes on to use the foreign group has to
  // merge first.
  auto key_package_bytes = quorlin::session::create_key_package(joiner);
  EXPECT_TRUE(key_package_bytes.has_value());
  auto key_package = mls::tls::deserialize<mls::KeyPackage>(*key_package_bytes);
  EXPECT_TRUE(key_package.has_value());
  // The joiner's own clock, so that its key package is judged by the same time that it was made
  // with.
  const uint64_t now = joiner.unix_time();
  EXPECT_TRUE(
      foreign.group->propose(foreign.storage, *foreign.signer, mls::Proposal{mls::Add{*key_package}}, now).has_value());
  auto output = foreign.group->commit_to_pending_proposals(foreign.storage, *foreign.signer, now);
  EXPECT_TRUE(output.has_value()) << diag::text(output.error());
  EXPECT_TRUE(output->welcome.has_value());
  return mls::tls::serialize(*output->welcome).value();
}

std::unique_ptr<TeskSession> joiner_with_sender(const mls::ExternalSender& stored, uint64_t user = 4242) {
  auto session = TeskSession::create(1, user, 55, std::nullopt).value();
  auto bytes = mls::tls::serialize(stored).value();
  EXPECT_TRUE(quorlin::session::set_external_sender(*session, bytes).has_value());
  // Storing the sender gives the session its own pending group. The refusal tests expect to find
  // it in this state again afterwards.
  EXPECT_EQ(session->status(), SessionStatus::PENDING);
  return session;
}

TEST(SessionWelcome, RefusesWelcomesThatDoNotNameExactlyTheStoredServer) {
  const mls::ExternalSender server = server_sender("server");
  struct Case {
    std::vector<mls::ExternalSender> listed;
    std::string error;
  };
  // The first row lists the stored server plus another, so finding the right one in the list is
  // not enough. The second keeps the key and changes the credential. The third keeps the
  // credential text but has a new key. Both parts must therefore match.
  const Case cases[] = {
      {{server, server_sender("other")}, "ExpectedOneExternalSender"},
      {{mls::ExternalSender{server.signature_key, mls::Credential::basic(base::to_bytes(std::string("impostor")))}},
       "UnexpectedExternalSender"},
      {{server_sender("server")}, "UnexpectedExternalSender"},
  };
  for (const auto& c : cases) {
    auto foreign = foreign_group(55, c.listed);
    auto joiner = joiner_with_sender(server);
    base::Bytes welcome = welcome_for(*foreign, *joiner);
    auto joined = quorlin::session::process_welcome(*joiner, welcome);
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(diag::text(joined.error()), c.error);
    // The session keeps its pending group and status.
    EXPECT_EQ(joiner->status(), SessionStatus::PENDING);
    EXPECT_EQ(joiner->epoch(), 0u);
  }
}

TEST(SessionWelcome, RefusesWelcomesForAnotherChannelOrWithAUserTwice) {
  const mls::ExternalSender server = server_sender("server");
  // The foreign group itself would let user 9 in twice.
  mls::GroupConfig lenient = quorlin::session::group_config();
  // With the check on, the foreign group would itself refuse a second user 9 and there would be no
  // welcome to test. The joiner keeps the normal configuration, so the refusal must come from its
  // side.
  lenient.unique_identities = false;
  struct Case {
    uint64_t channel;
    uint64_t joiner;
    std::string error;
  };
  // The joiner is always on channel 55. The first row sends it a group for 56 with distinct users;
  // the second has the right channel, but the joiner is user 9, as is the group's founder.
  const Case cases[] = {
      {56, 4242, "CreatingStagedWelcomeFailed(WrongGroup)"},
      {55, 9, "CreatingStagedWelcomeFailed(DuplicateIdentity)"},
  };
  for (const auto& c : cases) {
    auto foreign = foreign_group(c.channel, {server}, lenient);
    auto joiner = joiner_with_sender(server, c.joiner);
    base::Bytes welcome = welcome_for(*foreign, *joiner);
    auto joined = quorlin::session::process_welcome(*joiner, welcome);
    ASSERT_FALSE(joined.has_value()) << c.error;
    EXPECT_EQ(diag::text(joined.error()), c.error);
    EXPECT_EQ(joiner->status(), SessionStatus::PENDING);
    // A refused welcome must not take the session part of the way in: it stays at epoch 0 and is
    // not established.
    EXPECT_EQ(joiner->epoch(), 0u);
    EXPECT_FALSE(joiner->established());
  }
}

TEST(SessionWelcome, JoinsWhenTheServerMatchesAndDerivesTheSameSenderKeys) {
  const mls::ExternalSender server = server_sender("server");
  auto foreign = foreign_group(55, {server});
  auto joiner = joiner_with_sender(server);
  base::Bytes welcome = welcome_for(*foreign, *joiner);
  // The foreign group stays in its old epoch until it merges its own commit. Exported secrets
  // belong to an epoch, so without this step the two sides would differ below.
  ASSERT_TRUE(foreign->group->merge_pending_commit(foreign->storage).has_value());
  auto joined = quorlin::session::process_welcome(*joiner, welcome);
  ASSERT_TRUE(joined.has_value()) << diag::text(joined.error());
  EXPECT_EQ(joiner->status(), SessionStatus::ACTIVE);
  EXPECT_TRUE(joiner->ready());
  EXPECT_EQ(joiner->privacy_code().size(), 30u);
  // The decryptor map holds exactly the other member.
  ASSERT_EQ(joiner->decryptors().size(), 1u);
  EXPECT_EQ(joiner->decryptors().begin()->first, 9u);
  // Both sides export the same secret for user 9, little-endian context.
  EXPECT_EQ(base::to_hex(quorlin::session::sender_key_context(1234)), "d204000000000000");
  // Label, context and length all enter the derivation, so both sides have to pass the same three
  // for the 16 bytes to agree.
  auto ours = joiner->group()->export_secret("Orvanel Secure Frames v0", quorlin::session::sender_key_context(9), 16);
  auto theirs = foreign->group->export_secret("Orvanel Secure Frames v0", quorlin::session::sender_key_context(9), 16);
  ASSERT_TRUE(ours.has_value() && theirs.has_value());
  EXPECT_TRUE(*ours == *theirs);
}

}  // namespace
