// Groups formed and changed by their members and an external sender, and
// the messages a group refuses.
#include <gtest/gtest.h>

#include "group_test_support.h"
#include "mls/framing.h"

namespace base = ::quorlin::base;

namespace {

using namespace mls_test;
namespace ge = mls::group_error;

// A, B and C in one group with the server as external sender: A creates
// it and adds B itself; the server proposes C, whom B commits.
class ThreeMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    a.create(server.extensions());
    EXPECT_EQ(a.g().epoch(), 0u);
    EXPECT_EQ(a.g().members().size(), 1u);

    take(a.g().propose(a.storage, a.signer, add_of(b.key_package()), a.now), "propose add");
    mls::CommitOutput added_b = a.commit();
    ASSERT_TRUE(added_b.welcome.has_value());
    b.join(*added_b.welcome);
    expect_same_epoch({&a, &b});

    mls::ProtocolMessage add_c = server.propose(a.g(), add_of(c.key_package()));
    a.receive_proposal(add_c);
    b.receive_proposal(add_c);
    mls::CommitOutput added_c = b.commit();
    a.receive_commit(Client::protocol(added_c.commit));
    ASSERT_TRUE(added_c.welcome.has_value());
    c.join(*added_c.welcome);
    expect_same_epoch({&a, &b, &c});
  }

  Server server;
  Client a{"alice"}, b{"bob"}, c{"carol"};
};

TEST_F(ThreeMembers, MembersAreListedInLeafOrderWithTheirKeys) {
  std::vector<mls::Member> members = c.g().members();
  ASSERT_EQ(members.size(), 3u);
  const Client* expected[] = {&a, &b, &c};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(members[i].leaf_index, i);
    EXPECT_EQ(members[i].credential, mls::Credential::basic(base::to_bytes(expected[i]->identity)));
    EXPECT_EQ(members[i].signature_key.data, expected[i]->signer.public_key());
  }
  EXPECT_EQ(a.g().own_leaf_index(), 0u);
  EXPECT_EQ(b.g().own_leaf_index(), 1u);
  EXPECT_EQ(c.g().own_leaf_index(), 2u);
  EXPECT_EQ(c.g().epoch(), 2u);
  // The GroupContext keeps the external sender.
  auto senders = c.g().group_context().extensions.find<mls::ExternalSendersExtension>();
  ASSERT_TRUE(senders.has_value() && senders->has_value());
  EXPECT_EQ((*senders)->senders, std::vector<mls::ExternalSender>{server.sender()});
}

TEST_F(ThreeMembers, UpdatesEmptyCommitsAndRemovesKeepEveryMemberInStep) {
  // B updates its leaf; C commits the Update, and B takes its new key.
  mls::ProtocolMessage update = Client::protocol(take(b.g().propose_update(b.storage, b.signer), "update"));
  a.receive_proposal(update);
  c.receive_proposal(update);
  mls::CommitOutput updated = c.commit();
  EXPECT_FALSE(updated.welcome.has_value());
  a.receive_commit(Client::protocol(updated.commit));
  b.receive_commit(Client::protocol(updated.commit));
  expect_same_epoch({&a, &b, &c});

  // A commit without proposals refreshes the committer's path.
  mls::CommitOutput empty = a.commit();
  b.receive_commit(Client::protocol(empty.commit));
  c.receive_commit(Client::protocol(empty.commit));
  expect_same_epoch({&a, &b, &c});

  // The server removes C; A commits; C learns it is out.
  mls::ProtocolMessage remove_c = server.propose(a.g(), remove_of(2));
  for (Client* client : {&a, &b, &c}) client->receive_proposal(remove_c);
  mls::CommitOutput removed = a.commit();
  b.receive_commit(Client::protocol(removed.commit));
  expect_same_epoch({&a, &b});
  EXPECT_EQ(a.g().members().size(), 2u);

  mls::ProcessedMessage processed = take(c.process(Client::protocol(removed.commit)), "removal");
  auto* staged = std::get_if<std::unique_ptr<mls::StagedCommit>>(&processed.content);
  ASSERT_NE(staged, nullptr);
  EXPECT_TRUE((*staged)->removes_self());
  expect_ok(c.g().merge_staged_commit(c.storage, std::move(**staged)), "merge removal");
  EXPECT_FALSE(c.g().is_active());
  EXPECT_TRUE(a.g().is_active());
  EXPECT_TRUE(failed_with<ge::Inactive>(c.g().export_secret("label", {}, 16)));
  EXPECT_TRUE(failed_with<ge::Inactive>(c.g().commit_to_pending_proposals(c.storage, c.signer, c.now)));
  EXPECT_TRUE(failed_with<ge::Inactive>(c.g().merge_pending_commit(c.storage)));
}

TEST_F(ThreeMembers, ExportersDifferByLabelContextAndEpoch) {
  auto first = take(a.g().export_secret("label", base::view("ctx"), 16), "export");
  EXPECT_EQ(first.size(), 16u);
  EXPECT_NE(take(a.g().export_secret("label", base::view("other"), 16), "export"), first);
  EXPECT_NE(take(a.g().export_secret("other", base::view("ctx"), 16), "export"), first);
  mls::CommitOutput next = a.commit();
  EXPECT_NE(take(a.g().export_secret("label", base::view("ctx"), 16), "export"), first);
  b.receive_commit(Client::protocol(next.commit));
  EXPECT_EQ(take(b.g().export_secret("label", base::view("ctx"), 16), "export"),
            take(a.g().export_secret("label", base::view("ctx"), 16), "export"));
}

TEST_F(ThreeMembers, OwnCommitIsReportedAndMergedAsThePendingCommit) {
  mls::CommitOutput output = take(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now), "commit");
  EXPECT_TRUE(a.g().has_pending_commit(a.storage));
  const uint64_t epoch = a.g().epoch();
  EXPECT_TRUE(failed_with<ge::OwnCommit>(a.process(Client::protocol(output.commit))));
  EXPECT_EQ(a.g().epoch(), epoch);

  // Cleared, the pending commit is gone and merging does nothing.
  a.g().clear_pending_commit(a.storage);
  EXPECT_FALSE(a.g().has_pending_commit(a.storage));
  expect_ok(a.g().merge_pending_commit(a.storage), "merge without pending commit");
  EXPECT_EQ(a.g().epoch(), epoch);

  // A new commit replaces nothing stale: merging it moves to the next epoch.
  output = take(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now), "commit");
  expect_ok(a.g().merge_pending_commit(a.storage), "merge");
  EXPECT_EQ(a.g().epoch(), epoch + 1);
  EXPECT_FALSE(a.g().has_pending_commit(a.storage));
  b.receive_commit(Client::protocol(output.commit));
  expect_same_epoch({&a, &b});
}

TEST_F(ThreeMembers, OnlyThePendingOwnCommitIsReportedAsOwn) {
  const uint64_t epoch = a.g().epoch();
  mls::CommitOutput replaced = take(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now), "first commit");
  mls::CommitOutput pending = take(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now), "second commit");
  // The commit the second one replaced, and any commit of ours once nothing is pending.
  EXPECT_TRUE(failed_with<ge::OwnCommitMismatch>(a.process(Client::protocol(replaced.commit))));
  EXPECT_TRUE(failed_with<ge::OwnCommit>(a.process(Client::protocol(pending.commit))));
  a.g().clear_pending_commit(a.storage);
  EXPECT_TRUE(failed_with<ge::OwnCommitMismatch>(a.process(Client::protocol(pending.commit))));
  EXPECT_EQ(a.g().epoch(), epoch);
}

// A second device of bob (same identity, its own keys) added next to bob:
// refused by whoever requires unique identities, the committer or a receiver.
TEST(UniqueIdentities, OneIdentityInTwoLeavesIsRefusedWhereRequired) {
  for (const bool receiver_requires : {false, true}) {
    Client a("alice"), b("bob"), twin("bob");
    b.config.unique_identities = receiver_requires;
    a.create({});
    take(a.g().propose(a.storage, a.signer, add_of(b.key_package()), a.now), "propose add of bob");
    b.join(*a.commit().welcome);
    mls::MLSMessage twin_add =
        take(a.g().propose(a.storage, a.signer, add_of(twin.key_package()), a.now), "propose add of the twin");
    b.receive_proposal(Client::protocol(twin_add));
    mls::CommitOutput output = take(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now), "commit the twin");
    const uint64_t epoch = b.g().epoch();
    auto processed = b.process(Client::protocol(output.commit));
    EXPECT_EQ(failed_with<ge::DuplicateIdentity>(processed), receiver_requires) << error_text(processed);
    EXPECT_EQ(b.g().epoch(), epoch);
  }

  // A committer that requires them does not commit two Adds of one identity.
  Client strict("carol"), dave("dave"), other_dave("dave");
  strict.config.unique_identities = true;
  strict.create({});
  take(strict.g().propose(strict.storage, strict.signer, add_of(dave.key_package()), strict.now), "propose dave");
  take(strict.g().propose(strict.storage, strict.signer, add_of(other_dave.key_package()), strict.now),
       "propose dave again");
  EXPECT_TRUE(failed_with<ge::DuplicateIdentity>(
      strict.g().commit_to_pending_proposals(strict.storage, strict.signer, strict.now)));
}

// A member taking on another identity through an Update: refused by a
// receiver that keeps credentials fixed, accepted by one that does not.
TEST(FixedCredentials, AnUpdateWithAnotherCredentialIsRefusedWhereRequired) {
  for (const bool fixed : {false, true}) {
    Client a("alice"), b("bob");
    a.config.fixed_credentials = fixed;
    a.create({});
    take(a.g().propose(a.storage, a.signer, add_of(b.key_package()), a.now), "propose add of bob");
    b.join(*a.commit().welcome);
    const uint64_t epoch = a.g().epoch();
    mls::MLSMessage keep = take(b.g().propose_update(b.storage, b.signer), "update keeping bob");
    auto kept = a.process(Client::protocol(keep));
    EXPECT_TRUE(kept.has_value()) << error_text(kept);
    mls::MLSMessage other =
        take(b.g().propose_update(b.storage, b.signer, mls::Credential::basic(base::to_bytes(std::string("carol")))),
             "update to carol");
    auto processed = a.process(Client::protocol(other));
    EXPECT_EQ(failed_with<ge::CredentialChanged>(processed), fixed) << error_text(processed);
    EXPECT_EQ(a.g().epoch(), epoch);
  }
}

TEST_F(ThreeMembers, AnotherMembersCommitForTheSameEpochWins) {
  take(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now), "a commits");
  mls::CommitOutput from_b = take(b.g().commit_to_pending_proposals(b.storage, b.signer, b.now), "b commits");
  expect_ok(b.g().merge_pending_commit(b.storage), "b merges");
  a.receive_commit(Client::protocol(from_b.commit));
  c.receive_commit(Client::protocol(from_b.commit));
  EXPECT_FALSE(a.g().has_pending_commit(a.storage));
  expect_same_epoch({&a, &b, &c});
}

TEST_F(ThreeMembers, PendingProposalsAreStoredAndRemovedByReference) {
  mls::ProcessedMessage processed = take(a.process(server.propose(a.g(), remove_of(2))), "proposal");
  mls::QueuedProposal proposal = std::get<mls::QueuedProposal>(std::move(processed.content));
  EXPECT_TRUE(processed.sender == mls::Sender::external(0));
  const mls::ProposalRef ref = proposal.ref;
  expect_ok(a.g().store_pending_proposal(a.storage, proposal), "store");
  EXPECT_TRUE(failed_with<ge::Storage>(a.g().store_pending_proposal(a.storage, proposal)));
  EXPECT_EQ(a.g().pending_proposals(a.storage).size(), 1u);
  expect_ok(a.g().remove_pending_proposal(a.storage, ref), "remove");
  EXPECT_TRUE(a.g().pending_proposals(a.storage).empty());
  auto again = a.g().remove_pending_proposal(a.storage, ref);
  ASSERT_TRUE(failed_with<ge::Storage>(again));
  EXPECT_EQ(std::get<ge::Storage>(again.error()).value, mls::StorageError::UnknownProposal);
}

// Messages the group refuses, each built from a valid one.
TEST_F(ThreeMembers, TamperedAndMisdirectedMessagesAreRefused) {
  mls::CommitOutput output = take(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now), "commit");
  const mls::PublicMessage valid = std::get<mls::PublicMessage>(output.commit.message);

  mls::PublicMessage bad_tag = valid;
  bad_tag.membership_tag->at(0) ^= 1;
  EXPECT_TRUE(failed_with<ge::InvalidMembershipTag>(b.process(bad_tag)));

  mls::PublicMessage bad_confirmation = valid;
  bad_confirmation.auth.confirmation_tag->at(0) ^= 1;  // covered by the membership tag
  EXPECT_TRUE(failed_with<ge::InvalidMembershipTag>(b.process(bad_confirmation)));

  mls::PublicMessage other_group = valid;
  other_group.content.group_id.push_back(0);
  EXPECT_TRUE(failed_with<ge::WrongGroup>(b.process(other_group)));

  mls::PublicMessage other_epoch = valid;
  other_epoch.content.epoch += 1;
  auto wrong_epoch = b.process(other_epoch);
  ASSERT_TRUE(failed_with<ge::WrongEpoch>(wrong_epoch));
  EXPECT_EQ(std::get<ge::WrongEpoch>(wrong_epoch.error()).received, a.g().epoch() + 1);

  mls::PublicMessage unknown_sender = valid;
  unknown_sender.content.sender = mls::Sender::member(7);
  EXPECT_TRUE(failed_with<ge::UnknownMember>(b.process(unknown_sender)));

  // A handshake PrivateMessage is refused by the plaintext policy before
  // anything is decrypted.
  mls::PrivateMessage private_commit{kTestGroupId, b.g().epoch(), mls::ContentType::commit, {}, {1, 2, 3}, {4, 5, 6}};
  EXPECT_TRUE(failed_with<ge::WireFormatRefused>(b.process(private_commit)));

  // A member signing with a key that is not its leaf's.
  mls::SigningKey stranger = generate_signer();
  auto forged = b.g().propose(b.storage, stranger, remove_of(2), b.now);
  ASSERT_TRUE(forged.has_value()) << error_text(forged);
  EXPECT_TRUE(failed_with<ge::InvalidSignature>(a.process(Client::protocol(*forged))));

  // The untouched commit is still accepted, once.
  b.receive_commit(valid);
  EXPECT_TRUE(failed_with<ge::WrongEpoch>(b.process(valid)));
}

// Leaf indices at or beyond the leaf count (the tree of three members has
// four leaves), including those whose node index 2 * i wraps in 32 bits
// onto a member's leaf, name no member.
TEST_F(ThreeMembers, LeafIndicesBeyondTheTreeAreRefused) {
  const mls::CommitOutput output = take(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now), "commit");
  const mls::PublicMessage valid = std::get<mls::PublicMessage>(output.commit.message);
  a.g().clear_pending_commit(a.storage);
  for (uint32_t index : {(1u << 31) + 1, (1u << 31), 4u, 0xffffffffu}) {
    SCOPED_TRACE(index);
    mls::PublicMessage from_outside = valid;
    from_outside.content.sender = mls::Sender::member(index);
    auto sent = b.process(from_outside);
    ASSERT_TRUE(failed_with<ge::UnknownMember>(sent)) << error_text(sent);
    EXPECT_EQ(std::get<ge::UnknownMember>(sent.error()).value, index);

    auto removal = a.process(server.propose(a.g(), remove_of(index)));
    ASSERT_TRUE(failed_with<ge::InvalidProposalList>(removal)) << error_text(removal);
    EXPECT_EQ(std::get<ge::InvalidProposalList>(removal.error()).value, mls::ProposalListError::RemovedLeafOutOfRange);
  }
  // Nothing changed: the untouched commit still moves B on, with every member.
  b.receive_commit(valid);
  EXPECT_EQ(b.g().members().size(), 3u);
}

TEST_F(ThreeMembers, ExternalSendersMayOnlyProposeWhatTheyAreAllowedTo) {
  mls::ProtocolMessage proposal = server.propose(a.g(), remove_of(2));

  mls::PublicMessage bad_signature = std::get<mls::PublicMessage>(proposal);
  bad_signature.auth.signature.back() ^= 1;
  EXPECT_TRUE(failed_with<ge::InvalidSignature>(a.process(bad_signature)));

  Server impostor;
  EXPECT_TRUE(failed_with<ge::InvalidSignature>(a.process(impostor.propose(a.g(), remove_of(2)))));

  mls::MLSMessage second_sender =
      take(mls::external_proposal(a.g().group_id(), a.g().epoch(), 1, server.signer, remove_of(2)), "proposal");
  auto unknown = a.process(Client::protocol(second_sender));
  ASSERT_TRUE(failed_with<ge::UnknownExternalSender>(unknown)) << error_text(unknown);

  // An Update is not among the proposals an external sender may send.
  mls::Proposal update{mls::Update{mls::LeafNode{}}};
  EXPECT_TRUE(failed_with<ge::ProposalNotAllowedFromExternal>(a.process(server.propose(a.g(), update))));

  // A commit signed by the external sender.
  mls::FramedContent content{a.g().group_id(), a.g().epoch(), mls::Sender::external(0), {}, mls::Commit{}};
  auto authenticated =
      mls::sign_content(mls::WireFormat::mls_public_message, std::move(content), a.g().group_context(), server.signer);
  ASSERT_TRUE(authenticated.has_value());
  authenticated->auth.confirmation_tag = base::Bytes(32, 0);
  auto external_commit = mls::protect_public(std::move(authenticated).value(), a.g().group_context(), {});
  ASSERT_TRUE(external_commit.has_value());
  EXPECT_TRUE(failed_with<ge::CommitFromNonMember>(a.process(*external_commit)));
}

TEST(Group, ExternalProposalsNeedTheExternalSendersExtension) {
  Server server;
  Client a{"alice"};
  a.create({});
  EXPECT_TRUE(failed_with<ge::NoExternalSenders>(a.process(server.propose(a.g(), remove_of(0)))));
}

TEST(Group, CreationChecksTheLeafAndTheGroupContextExtensions) {
  Client a{"alice"};
  mls::ExtensionList twice;
  twice.extensions = {{mls::ExtensionType::external_senders, {0}}, {mls::ExtensionType::external_senders, {0}}};
  auto duplicate = mls::Group::create(a.storage, a.config, kTestGroupId, a.signer, leaf_config("a"), twice);
  ASSERT_TRUE(failed_with<ge::InvalidGroupContextExtensions>(duplicate));
  EXPECT_EQ(std::get<ge::InvalidGroupContextExtensions>(duplicate.error()).value,
            mls::ExtensionError::DuplicateExtension);

  mls::ExtensionList bad_key;
  ASSERT_TRUE(
      bad_key.set(mls::ExternalSendersExtension{{{mls::SignaturePublicKey{{1, 2, 3}}, mls::Credential::basic({})}}})
          .has_value());
  auto malformed = mls::Group::create(a.storage, a.config, kTestGroupId, a.signer, leaf_config("a"), bad_key);
  ASSERT_TRUE(failed_with<ge::InvalidGroupContextExtensions>(malformed));
  EXPECT_EQ(std::get<ge::InvalidGroupContextExtensions>(malformed.error()).value,
            mls::ExtensionError::MalformedExternalSenders);

  mls::LeafConfig no_basic = leaf_config("a");
  no_basic.capabilities.credentials.clear();
  EXPECT_TRUE(
      failed_with<ge::InvalidLeafNode>(mls::Group::create(a.storage, a.config, kTestGroupId, a.signer, no_basic, {})));

  mls::ExtensionList unknown;
  unknown.extensions = {{static_cast<mls::ExtensionType>(0xff00), {}}};
  EXPECT_TRUE(failed_with<ge::InvalidGroupContextExtensions>(
      mls::Group::create(a.storage, a.config, kTestGroupId, a.signer, leaf_config("a"), unknown)));
}

// RFC 9420 §12.2 as our own commit checks it.
TEST_F(ThreeMembers, InvalidProposalListsAreNotCommitted) {
  auto list_error = [](const mls::GroupResult<mls::CommitOutput>& result) {
    EXPECT_TRUE(failed_with<ge::InvalidProposalList>(result)) << error_text(result);
    return result.has_value() || !failed_with<ge::InvalidProposalList>(result)
               ? mls::ProposalListError{}
               : std::get<ge::InvalidProposalList>(result.error()).value;
  };

  a.receive_proposal(server.propose(a.g(), remove_of(0)));
  EXPECT_EQ(list_error(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now)),
            mls::ProposalListError::RemovesCommitter);
  a.storage.clear_pending_proposals(a.g().instance());

  a.receive_proposal(server.propose(a.g(), remove_of(1)));
  a.receive_proposal(server.propose(a.g(), remove_of(1)));
  EXPECT_EQ(list_error(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now)),
            mls::ProposalListError::SameLeafTwice);
  a.storage.clear_pending_proposals(a.g().instance());

  Client d{"dave"};
  const mls::KeyPackage dave = d.key_package();
  a.receive_proposal(server.propose(a.g(), add_of(dave)));
  a.receive_proposal(server.propose(a.g(), add_of(dave)));
  EXPECT_EQ(list_error(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now)),
            mls::ProposalListError::DuplicateAdd);
  a.storage.clear_pending_proposals(a.g().instance());

  // A key package of a member already in the group.
  mls::KeyPackage bob_again = b.key_package();
  a.receive_proposal(server.propose(a.g(), add_of(bob_again)));
  EXPECT_EQ(list_error(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now)),
            mls::ProposalListError::AddsExistingMember);
  a.storage.clear_pending_proposals(a.g().instance());

  // Proposals invalid on their own are refused when they arrive (leaf 3 of
  // the four is blank).
  auto blank = a.process(server.propose(a.g(), remove_of(3)));
  ASSERT_TRUE(failed_with<ge::InvalidProposalList>(blank));
  EXPECT_EQ(std::get<ge::InvalidProposalList>(blank.error()).value, mls::ProposalListError::RemovesBlankLeaf);

  mls::KeyPackage tampered = d.key_package();
  tampered.signature.back() ^= 1;
  EXPECT_TRUE(failed_with<ge::InvalidKeyPackage>(a.process(server.propose(a.g(), add_of(tampered)))));

  // Nothing was committed meanwhile.
  EXPECT_FALSE(a.g().has_pending_commit(a.storage));
  expect_same_epoch({&a, &b, &c});
}

// One PreSharedKeyID twice in a commit is refused; the same psk_id with
// another nonce, or another psk_id, is a different PSK.
TEST_F(ThreeMembers, APreSharedKeyNamedTwiceIsRefused) {
  const base::Bytes id = base::to_bytes(std::string_view("psk id"));
  const base::Bytes other_id = base::to_bytes(std::string_view("psk id 2"));
  for (const base::Bytes& stored : {id, other_id}) a.storage.write_psk(stored, base::SecretBytes(32, 9));
  const mls::PreSharedKeyID first{mls::ExternalPSK{id}, base::Bytes(32, 7)};
  struct Case {
    const char* name;
    mls::PreSharedKeyID second;
    bool duplicate;
  };
  const Case cases[] = {
      {"same id and nonce", first, true},
      {"other nonce", {mls::ExternalPSK{id}, base::Bytes(32, 8)}, false},
      {"other id", {mls::ExternalPSK{other_id}, base::Bytes(32, 7)}, false},
  };
  for (const Case& psk_case : cases) {
    SCOPED_TRACE(psk_case.name);
    a.receive_proposal(server.propose(a.g(), mls::Proposal{mls::PreSharedKey{first}}));
    a.receive_proposal(server.propose(a.g(), mls::Proposal{mls::PreSharedKey{psk_case.second}}));
    auto commit = a.g().commit_to_pending_proposals(a.storage, a.signer, a.now);
    if (psk_case.duplicate) {
      ASSERT_TRUE(failed_with<ge::InvalidProposalList>(commit)) << error_text(commit);
      EXPECT_EQ(std::get<ge::InvalidProposalList>(commit.error()).value, mls::ProposalListError::DuplicatePsk);
    } else {
      EXPECT_TRUE(commit.has_value()) << error_text(commit);
    }
    a.g().clear_pending_commit(a.storage);
    a.storage.clear_pending_proposals(a.g().instance());
  }
}

TEST_F(ThreeMembers, PreSharedKeysMustBeKnownToEveryone) {
  const base::Bytes id = base::to_bytes(std::string_view("psk id"));
  mls::PreSharedKeyID psk{mls::ExternalPSK{id}, base::Bytes(32, 7)};
  for (Client* client : {&a, &b}) client->storage.write_psk(id, base::SecretBytes(32, 9));

  mls::ProtocolMessage proposal = server.propose(a.g(), mls::Proposal{mls::PreSharedKey{psk}});
  for (Client* client : {&a, &b, &c}) client->receive_proposal(proposal);
  mls::CommitOutput output = a.commit();
  b.receive_commit(Client::protocol(output.commit));
  EXPECT_TRUE(failed_with<ge::PskNotFound>(c.process(Client::protocol(output.commit))));
  expect_same_epoch({&a, &b});

  mls::PreSharedKeyID short_nonce{mls::ExternalPSK{id}, base::Bytes(16, 7)};
  auto refused = a.process(server.propose(a.g(), mls::Proposal{mls::PreSharedKey{short_nonce}}));
  ASSERT_TRUE(failed_with<ge::InvalidProposalList>(refused));
  EXPECT_EQ(std::get<ge::InvalidProposalList>(refused.error()).value, mls::ProposalListError::InvalidPskNonce);
}

}  // namespace
