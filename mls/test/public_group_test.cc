// A non-member following a group from its commits: after every epoch its
// tree hash, epoch, extensions and members are the members' own; its
// encoded state restores to the same view.
#include <gtest/gtest.h>

#include <functional>

#include "group_test_support.h"
#include "mls/public_group.h"

namespace base = ::quorlin::base;

namespace {

using namespace mls_test;
namespace ge = mls::group_error;

// Runs a PublicGroup beside real clients of one group. Each epoch has to go through commit(),
// which feeds the observer as well as the members; expect_in_step() then compares their views. An
// epoch the observer misses leaves it behind, and later commits no longer match its epoch.
class Observer : public ::testing::Test {
 protected:
  void SetUp() override {
    a.create(server.extensions());
    observer = take(mls::PublicGroup::create(a.config, kTestGroupId, server.extensions()), "observer");
    // Before the first commit the observer has no tree to look the founder up in, so it is told
    // the credential to expect. The nullopt leaves the founder's signature key unpinned.
    observer.set_creator(mls::Credential::basic(base::to_bytes(std::string("alice"))), std::nullopt);
  }

  // The proposals the observer saw relayed this epoch (the members' own
  // queue: every member holds the same one).
  std::vector<mls::QueuedProposal> seen(Client& client) { return client.g().pending_proposals(client.storage); }

  // `committer` commits what it holds; the observer applies the commit,
  // the others merge it.
  mls::CommitOutput commit(Client& committer, const std::vector<Client*>& others) {
    // Taken before commit() moves the committer to the next epoch. The commit can name proposals
    // by reference alone, and apply_commit resolves those references from this list.
    const std::vector<mls::QueuedProposal> pending = seen(committer);
    mls::CommitOutput output = committer.commit();
    // A non-member can read a commit only when it is sent as a PublicMessage; std::get throws for
    // any other kind.
    const auto& message = std::get<mls::PublicMessage>(output.commit.message);
    mls::PublicCommit applied = take(observer.apply_commit(message, pending, committer.now), "observer commit");
    // apply_commit only works out the next state; the observer moves to it here.
    observer.adopt(applied);
    // `others` are the members that stay, without the committer. Clients added by this commit join
    // from the Welcome in the returned output, and a removed client is left out.
    for (Client* other : others) other->receive_commit(Client::protocol(output.commit));
    return output;
  }

  void expect_in_step(const std::vector<Client*>& clients) {
    for (Client* client : clients) {
      const mls::GroupContext& context = client->g().group_context();
      EXPECT_EQ(observer.epoch(), context.epoch) << client->identity;
      EXPECT_EQ(observer.tree_hash(), context.tree_hash) << client->identity;
      EXPECT_EQ(observer.extensions(), context.extensions) << client->identity;
      const auto theirs = client->g().members();
      const auto ours = observer.members();
      // The loop indexes both lists, so a size mismatch has to end this function here. The
      // pairwise comparison also requires both lists to be in the same order.
      ASSERT_EQ(ours.size(), theirs.size()) << client->identity;
      for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].leaf_index, theirs[i].leaf_index);
        EXPECT_EQ(ours[i].credential, theirs[i].credential);
        EXPECT_EQ(ours[i].encryption_key, theirs[i].encryption_key);
      }
    }
    // The saved view restores to the same view.
    const base::Bytes saved = take(observer.encode(), "encode");
    mls::PublicGroup restored = take(mls::PublicGroup::decode(a.config, saved), "decode");
    EXPECT_EQ(restored.tree_hash(), observer.tree_hash());
    // The tree hash covers the tree alone; equal bytes also cover whatever else encode() writes.
    EXPECT_EQ(take(restored.encode(), "encode again"), saved);
  }

  Server server;
  Client a{"alice"}, b{"bob"}, c{"carol"}, d{"dave"};
  // Gives the member a value until SetUp replaces it, before a test body runs.
  mls::PublicGroup observer = take(mls::PublicGroup::create({}, kTestGroupId, {}), "placeholder");
};

TEST_F(Observer, FollowsFoundingAddsUpdatesAndRemoves) {
  // Founding: A adds B and C in its first commit.
  EXPECT_EQ(observer.tree(), nullptr);
  a.receive_proposal(server.propose(a.g(), add_of(b.key_package())));
  a.receive_proposal(server.propose(a.g(), add_of(c.key_package())));
  // A is still the only member, so no other client has to merge this commit.
  mls::CommitOutput founding = commit(a, {});
  b.join(*founding.welcome);
  c.join(*founding.welcome);
  expect_in_step({&a, &b, &c});

  // B proposes an Update of its leaf; C commits it.
  mls::ProtocolMessage update = Client::protocol(take(b.g().propose_update(b.storage, b.signer), "update"));
  a.receive_proposal(update);
  c.receive_proposal(update);
  // C can commit B's Update because it queued the proposal above; a leaf's own Update has to be
  // committed by someone else.
  commit(c, {&a, &b});
  expect_in_step({&a, &b, &c});

  // An empty commit: A refreshes its own path.
  commit(a, {&b, &c});
  expect_in_step({&a, &b, &c});

  // The server removes B and adds D in one batch; C commits.
  for (mls::Proposal proposal : {remove_of(1), add_of(d.key_package())}) {
    // B gets neither these proposals nor the commit, as it is the one removed.
    mls::ProtocolMessage message = server.propose(a.g(), proposal);
    a.receive_proposal(message);
    c.receive_proposal(message);
  }
  mls::CommitOutput churn = commit(c, {&a});
  d.join(*churn.welcome);
  expect_in_step({&a, &c, &d});
  // Removing B blanks leaf 1, and D's Add fills that leftmost blank, so D is second in the list,
  // ahead of C.
  EXPECT_EQ(observer.members()[1].credential, mls::Credential::basic(base::to_bytes(std::string("dave"))));
  // Four commits since epoch 0: founding, Update, empty and churn.
  EXPECT_EQ(observer.epoch(), 4u);
}

TEST_F(Observer, RefusesWhatItCannotFollowAndStaysWhereItWas) {
  a.receive_proposal(server.propose(a.g(), add_of(b.key_package())));
  const std::vector<mls::QueuedProposal> pending = seen(a);
  // Committed on the client directly, not through the fixture's commit(), so the observer stays at
  // epoch 0 with this commit still ahead of it.
  mls::CommitOutput founding = a.commit();
  const mls::PublicMessage honest = std::get<mls::PublicMessage>(founding.commit.message);
  const base::Bytes before = take(observer.encode(), "encode");

  struct Case {
    const char* name;
    std::function<void(mls::PublicMessage&)> mutate;
    bool (*refused)(const mls::GroupResult<mls::PublicCommit>&);
  };
  // Returns a reference into the message, so the cases below change it in place.
  auto commit_of = [](mls::PublicMessage& m) -> mls::Commit& { return std::get<mls::Commit>(m.content.content); };
  const std::vector<Case> cases = {
      {"no path", [&](mls::PublicMessage& m) { commit_of(m).path.reset(); }, failed_with<ge::PathRequired>},
      {"not leaf 0", [](mls::PublicMessage& m) { m.content.sender = mls::Sender::member(1); },
       failed_with<ge::UnknownMember>},
      {"another credential",
       [&](mls::PublicMessage& m) {
         mls::LeafNode& leaf = commit_of(m).path->leaf_node;
         leaf.credential = mls::Credential::basic(base::to_bytes(std::string("mallory")));
         // Signed again with A's own key, which leaves the changed credential as the only thing
         // wrong with the leaf.
         ASSERT_TRUE(mls::sign_leaf_node(leaf, a.signer, kTestGroupId, mls::LeafIndex{0}).has_value());
       },
       failed_with<ge::CredentialChanged>},
      {"forged leaf signature", [&](mls::PublicMessage& m) { commit_of(m).path->leaf_node.signature[8] ^= 1; },
       failed_with<ge::InvalidLeafNode>},
      {"wrong epoch", [](mls::PublicMessage& m) { m.content.epoch = 1; }, failed_with<ge::WrongEpoch>},
      {"unknown ref",
       [&](mls::PublicMessage& m) { std::get<mls::ProposalRef>(commit_of(m).proposals[0].content).data[3] ^= 1; },
       failed_with<ge::UnknownProposalRef>},
  };
  // Every case starts from a fresh copy of the honest commit. The message signature is not redone
  // after a change, yet each case expects its own error, so these results depend on the order of
  // the checks.
  for (const Case& hostile : cases) {
    mls::PublicMessage message = honest;
    hostile.mutate(message);
    auto result = observer.apply_commit(message, pending, a.now);
    EXPECT_TRUE(hostile.refused(result)) << hostile.name << ": " << error_text(result);
    // A refusal must leave no trace: the encoded state is compared byte for byte after each case.
    EXPECT_EQ(take(observer.encode(), "encode"), before) << hostile.name;
  }
  // Without the proposals relayed, the refs are unknown.
  EXPECT_TRUE(failed_with<ge::UnknownProposalRef>(observer.apply_commit(honest, {}, a.now)));

  // Pinning the creator's signature key refuses a path signed by another.
  mls::PublicGroup pinned = observer;
  // The credential is right but the key is B's, while the commit was signed by A.
  pinned.set_creator(mls::Credential::basic(base::to_bytes(std::string("alice"))),
                     mls::SignaturePublicKey{b.signer.public_key()});
  EXPECT_TRUE(failed_with<ge::InvalidSignature>(pinned.apply_commit(honest, pending, a.now)));
  pinned.set_creator(mls::Credential::basic(base::to_bytes(std::string("alice"))),
                     mls::SignaturePublicKey{a.signer.public_key()});
  expect_ok(
      [&]() -> mls::GroupResult<void> {
        // Drops the PublicCommit and passes on only an error, which gives a result without a
        // value. The same commit is accepted once the pinned key is A's.
        TRY_VOID(pinned.apply_commit(honest, pending, a.now));
        return {};
      }(),
      "pinned creator");
}

TEST_F(Observer, AnEncodedStateThatDoesNotValidateIsRefused) {
  a.receive_proposal(server.propose(a.g(), add_of(b.key_package())));
  // Without a commit the saved state would hold no tree, and the altered signature below needs
  // one.
  commit(a, {});
  const base::Bytes saved = take(observer.encode(), "encode");
  // Tries prefixes of 0, 7, 14 and so on, all shorter than the whole, so none of them may decode.
  for (size_t length = 0; length < saved.size(); length += 7) {
    EXPECT_FALSE(mls::PublicGroup::decode(a.config, base::ByteView(saved).first(length)).has_value()) << length;
  }
  base::Bytes extra = saved;
  extra.push_back(0);
  EXPECT_TRUE(failed_with<ge::Codec>(mls::PublicGroup::decode(a.config, extra)));
  // The last byte belongs to the last leaf's signature.
  base::Bytes altered = saved;
  // The length is unchanged and the bytes still parse. The refusal comes from validating the tree,
  // hence a different error than for the extra byte.
  altered.back() ^= 1;
  auto refused = mls::PublicGroup::decode(a.config, altered);
  EXPECT_TRUE(failed_with<ge::InvalidRatchetTree>(refused)) << error_text(refused);
}

}  // namespace
