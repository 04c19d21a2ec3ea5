// The server side of a call driven with real sessions: the call formed,
// grown, shrunk and rejoined, the server's view compared with the members'
// after every epoch; commits that the members would refuse (or that the
// server must not pick) refused with their reason and nothing changed; the
// saved state restored mid-call.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/diag.h"
#include "mls/messages.h"
#include "quorlin/server/call.h"
#include "quorlin/session/commit_welcome.h"
#include "quorlin/session/external_sender.h"
#include "quorlin/session/group_config.h"
#include "quorlin/session/proposals.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using quorlin::server::Accepted;
using quorlin::server::AddRequest;
using quorlin::server::Call;
using quorlin::server::Proposed;
using quorlin::session::TeskSession;

// The call and each Member session are created for this channel. Its big-endian bytes also go into
// the leaf signatures that the hostile commit tests make by hand, so a session on another channel
// would not fit this call.
constexpr uint64_t kChannel = 77;
constexpr uint64_t kServer = 5;

// Takes the result by value so that the value can be moved out of it. ADD_FAILURE only records a
// failure and there is no T to return on an error, so the helper aborts, which ends the whole test
// binary and not just the current test.
template <class T, class E>
T ok(base::Result<T, E> result, const char* what) {
  if (!result.has_value()) {
    ADD_FAILURE() << what << ": " << diag::text(result.error());
    std::abort();
  }
  return std::move(result).value();
}

quorlin::server::SigningKeyPair new_key_pair() {
  mls::SigningKey key = mls::SigningKey::generate().value();
  return {key.private_key(), key.public_key()};
}

// One user's client. Each construction makes a new session with its own signing key, so two
// Members with the same id share a credential but not a key. The rejoin and impostor tests depend
// on that difference.
struct Member {
  explicit Member(uint64_t id_) : id(id_), session(TeskSession::create(1, id_, kChannel, std::nullopt).value()) {}

  uint64_t id;
  std::unique_ptr<TeskSession> session;

  base::Bytes key_package() { return ok(quorlin::session::create_key_package(*session), "key package"); }
  // Rebuilds the signing key from the session's private key, so that a test can alter a leaf and
  // sign it again just as this member would.
  mls::SigningKey signer() const {
    return mls::SigningKey::create(session->identity().signing_key.private_key).value();
  }
  // The member's commit of an APPEND batch, adding `recognized`.
  quorlin::session::CommitResult commit(const Proposed& proposed, std::vector<uint64_t> recognized = {}) {
    // The result has two layers: an error, or an optional commit that may be empty. A test that
    // asks for a commit needs both filled, so either gap aborts; the empty case does so without
    // recording a failure message first.
    auto result = quorlin::session::process_proposals(*session, quorlin::session::ProposalsOperationType::APPEND,
                                                      proposed.batch, recognized);
    if (!result.has_value()) ADD_FAILURE() << "process proposals: " << diag::text(result.error());
    if (!result.has_value() || !*result) std::abort();
    return std::move(**result);
  }
  void process_commit(base::ByteView commit) {
    auto done = quorlin::session::process_commit(*session, commit);
    // The failure is recorded and the test goes on, so one run can show several members that fail
    // to follow the same commit.
    EXPECT_TRUE(done.has_value()) << id << ": " << (done.has_value() ? "" : diag::text(done.error()));
  }
  void process_welcome(base::ByteView welcome) {
    auto done = quorlin::session::process_welcome(*session, welcome);
    EXPECT_TRUE(done.has_value()) << id << ": " << (done.has_value() ? "" : diag::text(done.error()));
  }
};

class ServerCall : public ::testing::Test {
 protected:
  // Must stay declared before `call`: fields are initialised in declaration order and the next
  // initialiser reads this key.
  quorlin::server::SigningKeyPair key = new_key_pair();
  Call call = ok(Call::create(kChannel, kServer, key), "create call");
  // Filled by member() in order of first use. The elements are pointers, so a Member& that a
  // caller holds stays valid when the vector grows; form() depends on that when it proposes new
  // users while holding member 1.
  std::vector<std::unique_ptr<Member>> members;

  // Finds the user's session or creates it on first mention. A new session is given the call's
  // external sender at once, because the batches it is later handed are signed by that sender.
  // Once a member is erased from the vector, the next mention of its id yields a fresh session
  // with new keys.
  Member& member(uint64_t id) {
    for (auto& m : members) {
      if (m->id == id) return *m;
    }
    members.push_back(std::make_unique<Member>(id));
    auto set = quorlin::session::set_external_sender(*members.back()->session, call.external_sender());
    EXPECT_TRUE(set.has_value());
    return *members.back();
  }

  // Puts all the ids in one batch, in the order given, so refs[i] of the result belongs to ids[i].
  // For {3, 4}, refs[1] is the Add of user 4, which the revocation test uses.
  Proposed propose_adds(std::vector<uint64_t> ids) {
    std::vector<AddRequest> adds;
    for (uint64_t id : ids) adds.push_back(AddRequest{id, member(id).key_package()});
    return ok(call.propose(adds, {}), "propose");
  }

  // Sends the batch to every member of the call, as a server does; each
  // commits it. Returns the commits by user.
  std::map<uint64_t, quorlin::session::CommitResult> deliver(const Proposed& proposed,
                                                             std::vector<uint64_t> recognized = {},
                                                             std::optional<std::vector<uint64_t>> to = std::nullopt) {
    // The default is the roster as it stands before the batch takes effect. A user whom the batch
    // removes is still in it, so tests with a Remove pass `to` themselves and leave that user out.
    if (!to) {
      to.emplace();
      for (const auto& entry : call.roster()) to->push_back(entry.user_id);
    }
    std::map<uint64_t, quorlin::session::CommitResult> commits;
    // Each recipient makes its own commit of the same proposals for the same epoch. At most one
    // can win; the other sessions are left with a commit that they must give up when the winner's
    // arrives.
    for (uint64_t id : *to) commits.emplace(id, member(id).commit(proposed, recognized));
    return commits;
  }

  // Relays the commit as a server does: to the call first, then to the
  // members it names.
  Accepted relay(uint64_t from, const quorlin::session::CommitResult& result) {
    // The call decides first because its outcome names the receivers. A refusal aborts here, so
    // tests that expect one call process_commit on the call directly.
    auto outcome = call.process_commit(from, result.commit, result.welcome);
    if (!outcome.has_value()) ADD_FAILURE() << "process commit: " << diag::text(outcome.error());
    if (!outcome.has_value()) std::abort();
    // commit_to includes the committer, which moves to the new epoch only when its own commit
    // comes back to it.
    for (uint64_t id : outcome->commit_to) member(id).process_commit(result.commit);
    // The welcome is dereferenced only when the call names someone to welcome, so a commit without
    // one, such as a plain Remove, passes through.
    for (uint64_t id : outcome->welcome_to) member(id).process_welcome(*result.welcome);
    return std::move(outcome).value();
  }

  // Creator 1 founds the call with `others`.
  void form(std::vector<uint64_t> others) {
    // The creator has to be pinned before its commit arrives, or the call answers NoCreator.
    ASSERT_TRUE(call.set_creator(1, member(1).key_package()).has_value());
    Accepted accepted = relay(1, member(1).commit(propose_adds(others), others));
    // The founding commit takes the group from epoch 0 to 1. Only the creator was in the group
    // before it, so it alone gets the commit and the others join by the welcome.
    EXPECT_EQ(accepted.epoch, 1u);
    EXPECT_EQ(accepted.commit_to, std::vector<uint64_t>{1});
    EXPECT_EQ(accepted.welcome_to, others);
    expect_in_step();
  }

  // The server's epoch, tree hash, extensions and roster are every current
  // member's.
  void expect_in_step() {
    const auto roster = call.roster();
    for (const auto& entry : roster) {
      const mls::Group* group = member(entry.user_id).session->group();
      // A failed ASSERT leaves this helper but not the test that called it; it is here so that the
      // lines below do not read through a null group.
      ASSERT_NE(group, nullptr);
      EXPECT_EQ(group->epoch(), call.epoch()) << entry.user_id;
      // The tree hash covers the whole ratchet tree, so equal hashes mean the same leaves and the
      // same public keys at the same places, not merely the same users.
      EXPECT_EQ(group->group_context().tree_hash, call.group().tree_hash()) << entry.user_id;
      EXPECT_EQ(group->group_context().extensions, call.group().extensions()) << entry.user_id;
      EXPECT_EQ(group->own_leaf_index(), entry.leaf) << entry.user_id;
      EXPECT_EQ(group->members().size(), roster.size()) << entry.user_id;
    }
  }
};

TEST_F(ServerCall, FollowsTheMembersThroughAddsRemovesAndCompetingCommits) {
  // Users 1, 2 and 3 now sit at leaves 0, 1 and 2, in epoch 1. The leaf numbers and the final
  // epoch below are counted from here.
  form({2, 3});

  // Two members commit the same batch: the first to arrive wins, the
  // other's commit is for a decided epoch.
  Proposed grow = propose_adds({4, 5});
  // All the commits have to be made before any is relayed, since both rivals must be for epoch 1.
  auto commits = deliver(grow, {4, 5});
  const auto& first = commits.at(3);
  const auto& second = commits.at(2);
  Accepted accepted = relay(3, first);
  EXPECT_EQ(accepted.commit_to, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(accepted.welcome_to, (std::vector<uint64_t>{4, 5}));
  // The call is at epoch 2 after user 3's commit, while this one still carries epoch 1, the number
  // in the reason. It goes straight to the call because relay() would abort on the refusal.
  auto late = call.process_commit(2, second.commit, second.welcome);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(diag::text(late.error()), "WrongEpoch(1)");
  expect_in_step();

  // A Remove frees a leaf that the next Add takes.
  const uint64_t removed[] = {2};
  auto shrink = ok(call.propose({}, removed), "propose remove");
  // User 2 is still in the roster but is the one being removed, so it is left out of the
  // recipients. Leaf 1 is blank after this commit.
  accepted = relay(4, deliver(shrink, {}, std::vector<uint64_t>{1, 3, 4, 5}).at(4));
  EXPECT_EQ(accepted.commit_to, (std::vector<uint64_t>{1, 3, 4, 5}));
  expect_in_step();
  accepted = relay(5, deliver(propose_adds({6}), {6}).at(5));
  EXPECT_EQ(accepted.welcome_to, std::vector<uint64_t>{6});
  // User 6 was added last but fills the leftmost blank leaf, the one user 2 had. The roster runs
  // in leaf order, so it comes second: users 1, 6, 3, 4, 5 at leaves 0 to 4.
  EXPECT_EQ(call.roster()[1].user_id, 6u);
  EXPECT_EQ(call.roster()[1].leaf, 1u);
  expect_in_step();
  // The last leaf goes: the tree shrinks.
  const uint64_t last[] = {5};
  accepted =
      relay(4, deliver(ok(call.propose({}, last), "propose remove"), {}, std::vector<uint64_t>{1, 3, 4, 6}).at(4));
  EXPECT_EQ(accepted.commit_to, (std::vector<uint64_t>{1, 6, 3, 4}));
  // User 5 held leaf 4, which needs a tree of eight leaves because the width is a power of two.
  // With it gone, leaves 0 to 3 fit in a tree of four.
  EXPECT_EQ(call.group().tree()->leaf_count().value, 4u);
  expect_in_step();
  // One epoch each for the founding, the Add of 4 and 5, the Remove of 2, the Add of 6 and the
  // Remove of 5.
  EXPECT_EQ(call.epoch(), 5u);
}

TEST_F(ServerCall, ProposalsTheWinningCommitLeftOutAreReportedAndDropped) {
  form({2});
  Proposed covered = propose_adds({3});
  Proposed left_out = propose_adds({4});
  // Both batches belong to epoch 1 and are outstanding side by side. Only the first is delivered
  // below, so the members' commits cannot refer to the Add of user 4.
  EXPECT_EQ(call.pending_proposals().size(), 2u);
  Accepted accepted = relay(2, deliver(covered, {3}).at(2));
  // A proposal is bound to its epoch, so the Add of user 4 cannot be committed after this one. The
  // call hands it back by user and kind, which is what a caller needs to propose it again.
  ASSERT_EQ(accepted.uncommitted.size(), 1u);
  EXPECT_EQ(accepted.uncommitted[0].user_id, 4u);
  EXPECT_EQ(accepted.uncommitted[0].kind, quorlin::server::ProposalKind::add);
  EXPECT_TRUE(call.pending_proposals().empty());
  // Proposed again, for the new epoch.
  relay(1, deliver(propose_adds({4}), {4}).at(1));
  expect_in_step();
}

TEST_F(ServerCall, RevokedProposalsAreForgottenAndTheirRefsRefusedInCommits) {
  form({2});
  Proposed proposed = propose_adds({3, 4});
  // A well-formed ref that names no outstanding proposal. The revocation must fail and leave both
  // Adds in place.
  auto wrong = call.revoke(std::vector<mls::ProposalRef>{mls::ProposalRef{base::Bytes(32, 9)}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(diag::text(wrong.error()), "UnknownProposalRef");
  // Member 1 commits before it hears of the revocation.
  auto stale = member(1).commit(proposed, {3, 4});
  // Member 2 receives the batch and the revocation (below) together.
  const base::Bytes revoke = ok(call.revoke(std::vector<mls::ProposalRef>{proposed.refs[1]}), "revoke");
  // refs[1] was the Add of user 4, so the Add of user 3 is the one still outstanding.
  ASSERT_EQ(call.pending_proposals().size(), 1u);
  // The stale commit refers to both Adds. One forgotten ref is enough to refuse it as a whole; the
  // Add of user 3 is not taken from it.
  auto refused = call.process_commit(1, stale.commit, stale.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "UnknownProposalRef");
  // Member 2 applies the REVOKE batch and commits what is left.
  auto result =
      quorlin::session::process_proposals(*member(2).session, quorlin::session::ProposalsOperationType::APPEND,
                                          proposed.batch, std::vector<uint64_t>{3, 4});
  // The commit that this first call may yield covers both Adds and is not used. It is replaced by
  // the result of the REVOKE batch, which covers the Add of user 3 alone.
  ASSERT_TRUE(result.has_value());
  result = quorlin::session::process_proposals(*member(2).session, quorlin::session::ProposalsOperationType::REVOKE,
                                               revoke, std::vector<uint64_t>{3, 4});
  ASSERT_TRUE(result.has_value() && *result) << (result.has_value() ? "nothing committed" : diag::text(result.error()));
  Accepted accepted = relay(2, **result);
  EXPECT_EQ(accepted.welcome_to, std::vector<uint64_t>{3});
  expect_in_step();
}

TEST_F(ServerCall, ARejoinReplacesTheStaleLeafOfAUserWhoseWelcomeWasLost) {
  form({2});
  Proposed proposed = propose_adds({3});
  auto result = deliver(proposed, {3}).at(1);
  // Goes to the call directly and not through relay(), which would deliver the welcome. The call
  // now counts user 3 as a member although its session has not joined.
  auto accepted = ok(call.process_commit(1, result.commit, result.welcome), "commit");
  member(1).process_commit(result.commit);
  member(2).process_commit(result.commit);
  // User 3 never got its welcome; it comes back with a new session.
  members.erase(members.end() - 1);
  // User 3's session was the last one created, so the erase dropped exactly that one, and
  // member(3) here builds a new session with new keys.
  Proposed rejoin = ok(call.rejoin(3, member(3).key_package()), "rejoin");
  // A rejoin is two proposals, a Remove of the stale leaf and an Add of the new key package. Both
  // must be committed together, or the user would be missing or present twice.
  EXPECT_EQ(call.pending_proposals().size(), 2u);
  // The roster still lists user 3 by its stale leaf, but the new session has no group in which to
  // commit, so the recipients are named.
  accepted = relay(2, deliver(rejoin, {3}, std::vector<uint64_t>{1, 2}).at(2));
  EXPECT_EQ(accepted.commit_to, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(accepted.welcome_to, std::vector<uint64_t>{3});
  expect_in_step();
}

TEST_F(ServerCall, ProposalsAreCheckedBeforeTheyAreSigned) {
  form({2});
  Member stranger(9);
  const base::Bytes key_package = member(3).key_package();
  // One flipped bit in the middle keeps the length as it was. The detail of the refusal depends on
  // the field the bit falls in, so the case below gives just the start of the reason.
  base::Bytes garbled = key_package;
  garbled[garbled.size() / 2] ^= 1;
  const uint64_t none[] = {8};
  const uint64_t twice[] = {2, 2};
  struct Case {
    const char* name;
    std::vector<AddRequest> adds;
    std::vector<uint64_t> removes;
    std::string reason;
  };
  // Each row breaks one rule in an otherwise valid request. The key package belongs to user 3, so
  // offering it for user 4 fails on the credential and not on its encoding or signature.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, "EmptyBatch"},
      {"credential of another user", {{4, key_package}}, {}, "WrongCredential(4)"},
      {"member already in the call", {{2, member(2).key_package()}}, {}, "UserInCall(2)"},
      {"trailing byte",
       {{3,
         [&] {
           auto b = key_package;
           b.push_back(0);
           return b;
         }()}},
       {},
       "DeserializeKeyPackage(TrailingData)"},
      {"bad signature", {{3, garbled}}, {}, "InvalidKeyPackage("},
      {"user twice", {{3, key_package}, {3, key_package}}, {}, "DuplicateUser(3)"},
      {"remove of a non-member", {}, {none[0]}, "UserNotInCall(8)"},
      {"remove twice", {}, {twice[0], twice[1]}, "DuplicateUser(2)"},
  };
  for (const Case& c : cases) {
    auto refused = call.propose(c.adds, c.removes);
    ASSERT_FALSE(refused.has_value()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. It lets
    // "InvalidKeyPackage(" stand for any detail, while the other rows give their reason in full.
    EXPECT_EQ(diag::text(refused.error()).rfind(c.reason, 0), 0u) << c.name << ": " << diag::text(refused.error());
    // A batch is taken whole or not at all: in "user twice" the first Add would be valid alone,
    // yet nothing may be left outstanding.
    EXPECT_TRUE(call.pending_proposals().empty()) << c.name;
  }
  // Succeeds, which shows that the refusals left no trace of user 3. The same user is then refused
  // because its Add is now outstanding.
  propose_adds({3});
  auto again = call.propose(std::vector<AddRequest>{{3, key_package}}, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(diag::text(again.error()), "UserPending(3)");
}

// --- hostile commits ----------------------------------------------------------

mls::MLSMessage decode_message(base::ByteView bytes) { return mls::tls::deserialize<mls::MLSMessage>(bytes).value(); }
base::Bytes encode_message(const mls::MLSMessage& message) { return mls::tls::serialize(message).value(); }
// Returns a reference into the message, so a mutation made through it changes the message itself.
// std::get throws if the message is of another kind.
mls::PublicMessage& public_of(mls::MLSMessage& message) { return std::get<mls::PublicMessage>(message.message); }
mls::Commit& commit_of(mls::MLSMessage& message) { return std::get<mls::Commit>(public_of(message).content.content); }

TEST_F(ServerCall, CommitsMembersWouldRefuseAreRefusedWithTheirReasonAndChangeNothing) {
  form({2});
  const base::Bytes kp3 = member(3).key_package();
  // Proposed directly instead of with propose_adds(), because the test needs the very key package
  // in the batch for the by-value case.
  Proposed proposed = ok(call.propose(std::vector<AddRequest>{{3, kp3}}, {}), "propose");
  auto commits = deliver(proposed, {3});
  const auto& honest = commits.at(1);
  const auto& other = commits.at(2);  // the same proposals, another committer
  const mls::SigningKey signer = member(1).signer();
  mls::MLSMessage other_message = decode_message(other.commit);
  // A real key from another valid path. Since it is well formed, replacing a node with it gets
  // past decoding and fails where the path's hashes are compared.
  const mls::HPKEPublicKey other_key = commit_of(other_message).path->nodes[0].encryption_key;

  using Mutation = std::function<void(mls::MLSMessage&)>;
  auto path_leaf = [](mls::MLSMessage& m) -> mls::LeafNode& { return commit_of(m).path->leaf_node; };
  // A leaf signature on a path covers the group id and the leaf index as well as the leaf. User 1
  // founded the call and sits at leaf 0; with another index or channel the signature would fail
  // and hide the reason a case is after.
  auto resign = [&](mls::LeafNode& leaf, const mls::SigningKey& by) {
    ASSERT_TRUE(mls::sign_leaf_node(leaf, by, base::u64_be(kChannel), mls::LeafIndex{0}).has_value());
  };
  struct Case {
    const char* name;
    uint64_t from;
    Mutation mutate;  // of the honest commit
    std::optional<base::Bytes> welcome;
    std::string reason;
  };
  const mls::KeyPackage kp3_decoded = mls::tls::deserialize<mls::KeyPackage>(kp3).value();
  // Each row changes one thing in the honest commit or its welcome, and the reason is compared in
  // full. Several checks could object to one altered message, so the rows also fix which is
  // reported first. The numbers in ProposalByValueRefused are MLS proposal types, 1 for Add and 7
  // for GroupContextExtensions.
  const std::vector<Case> cases = {
      {"by-value Add", 1,
       [&](mls::MLSMessage& m) {
         commit_of(m).proposals[0] = mls::ProposalOrRef{mls::Proposal{mls::Add{kp3_decoded}}};
       },
       honest.welcome, "ProposalByValueRefused(1)"},
      {"GroupContextExtensions", 1,
       [](mls::MLSMessage& m) {
         commit_of(m).proposals.push_back(mls::ProposalOrRef{mls::Proposal{mls::GroupContextExtensions{}}});
       },
       honest.welcome, "ProposalByValueRefused(7)"},
      {"wrong epoch", 1, [](mls::MLSMessage& m) { public_of(m).content.epoch = 4; }, honest.welcome, "WrongEpoch(4)"},
      {"another group", 1, [](mls::MLSMessage& m) { public_of(m).content.group_id.push_back(0); }, honest.welcome,
       "MessageForDifferentGroup"},
      {"unknown ref", 1,
       [](mls::MLSMessage& m) { std::get<mls::ProposalRef>(commit_of(m).proposals[0].content).data[0] ^= 1; },
       honest.welcome, "UnknownProposalRef"},
      {"forged path signature", 1, [&](mls::MLSMessage& m) { path_leaf(m).signature.back() ^= 1; }, honest.welcome,
       "BadSignature"},
      {"path signed by another key", 1,
       [&](mls::MLSMessage& m) {
         // The leaf is correctly signed by the key it carries. It has to fail because that key is
         // not the one known for user 1, so a check against the leaf's own key would let it
         // through.
         mls::SigningKey impostor = mls::SigningKey::generate().value();
         path_leaf(m).signature_key = mls::SignaturePublicKey{impostor.public_key()};
         resign(path_leaf(m), impostor);
       },
       honest.welcome, "BadSignature"},
      {"sender is not from", 2, [](mls::MLSMessage&) {}, honest.welcome, "SenderMismatch"},
      {"sender leaf beyond the tree", 1,
       [](mls::MLSMessage& m) { public_of(m).content.sender = mls::Sender::member(7); }, honest.welcome,
       "SenderMismatch"},
      {"credential changed on the path", 1,
       [&](mls::MLSMessage& m) {
         // Claims to be user 2 but is signed with user 1's real key, so the signature holds and
         // the credential check is what refuses it.
         path_leaf(m).credential = mls::Credential::basic(base::u64_be(2));
         resign(path_leaf(m), signer);
       },
       honest.welcome, "InvalidCommit(CredentialChanged)"},
      {"path node replaced", 1, [&](mls::MLSMessage& m) { commit_of(m).path->nodes[0].encryption_key = other_key; },
       honest.welcome, "InvalidCommit(InvalidUpdatePath(ParentHashMismatch))"},
      {"a proposal", 1,
       [](mls::MLSMessage& m) {
         // A proposal has no confirmation tag in the MLS format, so the tag is cleared to give a
         // well-formed message of the wrong kind.
         public_of(m).content.content = mls::Proposal{mls::Remove{1}};
         public_of(m).auth.confirmation_tag.reset();
       },
       honest.welcome, "NotACommit"},
      {"missing welcome", 1, [](mls::MLSMessage&) {}, std::nullopt, "MissingWelcome"},
      {"another commit's welcome", 1, [](mls::MLSMessage&) {},
       [&] {
         // Both commits add the same key package, so their welcomes name the same new member. The
         // flipped bit makes this one name another, which the call can tell without reading the
         // encrypted part.
         auto w = mls::tls::deserialize<mls::Welcome>(*other.welcome).value();
         w.secrets[0].new_member.data[0] ^= 1;
         return mls::tls::serialize(w).value();
       }(),
       "WelcomeMismatch"},
      {"welcome with a byte more", 1, [](mls::MLSMessage&) {},
       [&] {
         base::Bytes w = *honest.welcome;
         w.push_back(0);
         return w;
       }(),
       "DeserializeWelcome(TrailingData)"},
  };

  // The saved bytes stand for the call's whole stored state. Comparing them after each refusal
  // catches a change in any saved field, not only those that have accessors.
  const base::Bytes before = ok(call.save(), "save");
  for (const Case& c : cases) {
    // Decoded afresh for each case, so that one mutation does not carry over into the next.
    mls::MLSMessage message = decode_message(honest.commit);
    c.mutate(message);
    auto refused = call.process_commit(c.from, encode_message(message), c.welcome);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(diag::text(refused.error()), c.reason) << c.name;
    EXPECT_EQ(ok(call.save(), "save"), before) << c.name;
  }

  // Other messages than a commit.
  base::Bytes trailing = honest.commit;
  trailing.push_back(0);
  auto refused = call.process_commit(1, trailing, honest.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "DeserializeMessage(TrailingData)");
  EXPECT_EQ(ok(call.save(), "save"), before);

  // After all of them the honest commit is still the first valid one.
  relay(1, honest);
  expect_in_step();
}

TEST_F(ServerCall, ACommitThatLeavesTwoLeavesForOneUserIsRefused) {
  form({2, 3});
  // User 3 rejoins; a committer takes the Add but not the Remove (and
  // sends no path, so that only the identities can fail).
  Proposed rejoin = ok(call.rejoin(3, Member(3).key_package()), "rejoin");
  // The new key package came from a temporary session that is already gone, which is enough
  // because the commit is refused before a welcome would be used. member(3) is still the old
  // session.
  auto result = member(1).commit(rejoin, {3});
  mls::MLSMessage message = decode_message(result.commit);
  auto& proposals = commit_of(message).proposals;
  proposals.erase(proposals.begin());  // the Remove comes first in the batch
  // MLS lets a commit with nothing but Adds omit its path, so this is well formed. A path kept
  // from the original commit would belong to a tree without the stale leaf and fail earlier for
  // that reason.
  commit_of(message).path.reset();
  // Applying it would leave user 3 at leaf 2 with the old key and at leaf 3 with the new one.
  auto refused = call.process_commit(1, encode_message(message), result.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "InvalidCommit(DuplicateIdentity)");
}

TEST_F(ServerCall, OnlyTheCreatorsFoundingCommitWithAPathIsAccepted) {
  Proposed proposed = propose_adds({2});
  // Made before any creator is set. The same bytes are offered again and again below while only
  // the pinned creator changes, so each answer comes from the pin and not from the commit.
  auto founding = member(1).commit(proposed, {2});
  auto rival = member(3).commit(proposed, {2});

  auto refused = call.process_commit(1, founding.commit, founding.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "NoCreator");

  // A key package of another session of user 1 pins another signature key.
  Member impostor(1);
  // With a key package, set_creator pins the signature key too. The credential matches user 1
  // here, but the founding commit was signed by another session's key.
  ASSERT_TRUE(call.set_creator(1, impostor.key_package()).has_value());
  refused = call.process_commit(1, founding.commit, founding.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "BadSignature");

  // Until the call is founded, a new creator replaces the one pinned before.
  ASSERT_TRUE(call.set_creator(1, member(1).key_package()).has_value());
  // The creator is in the call already; a user with an outstanding Add
  // cannot found it.
  auto again = call.propose(std::vector<AddRequest>{{1, member(1).key_package()}}, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(diag::text(again.error()), "UserInCall(1)");
  auto joiner_founds = call.set_creator(2, std::nullopt);
  ASSERT_FALSE(joiner_founds.has_value());
  EXPECT_EQ(diag::text(joiner_founds.error()), "UserPending(2)");
  refused = call.process_commit(3, rival.commit, rival.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "SenderMismatch");

  // An Add-only commit may normally omit its path, but the founding one may not, even when it
  // comes from the right creator.
  mls::MLSMessage pathless = decode_message(founding.commit);
  commit_of(pathless).path.reset();
  refused = call.process_commit(1, encode_message(pathless), founding.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "PathRequired");

  // Without a key package only the credential is pinned.
  ASSERT_TRUE(call.set_creator(3, std::nullopt).has_value());
  // The pin is now on user 3, so user 1's commit fails on its sender before its key could matter.
  refused = call.process_commit(1, founding.commit, founding.welcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "SenderMismatch");

  ASSERT_TRUE(call.set_creator(1, std::nullopt).has_value());
  // Accepted after all the refusals above, so none of them used up the outstanding Add or altered
  // the call.
  Accepted accepted = relay(1, founding);
  EXPECT_EQ(accepted.welcome_to, std::vector<uint64_t>{2});
  expect_in_step();
  auto late = call.set_creator(1, std::nullopt);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(diag::text(late.error()), "AlreadyFounded");
}

// --- saved state --------------------------------------------------------------

TEST_F(ServerCall, ASavedCallRestoresMidCallWithItsOutstandingProposals) {
  form({2, 3});
  Proposed proposed = propose_adds({4});
  const base::Bytes saved = ok(call.save(), "save");
  // The private key must not be in the saved bytes, which is why restore() takes the key pair as
  // an argument. Both sides are compared as hex text.
  EXPECT_EQ(base::to_hex(saved).find(base::to_hex(key.private_key)), std::string::npos);

  Call restored = ok(Call::restore(saved, key), "restore");
  // Restoring and saving again must give identical bytes. A field that is written but not read
  // back would show up here.
  EXPECT_EQ(ok(restored.save(), "save again"), saved);
  EXPECT_EQ(restored.epoch(), call.epoch());
  EXPECT_EQ(restored.external_sender(), call.external_sender());
  ASSERT_EQ(restored.pending_proposals().size(), 1u);
  // Replaces the fixture's call, so that deliver() and relay() run on the restored one. The batch
  // was signed before the save and the members still hold the old external sender, so both must
  // have survived for the commit to pass.
  call = std::move(restored);
  relay(2, deliver(proposed, {4}).at(2));
  expect_in_step();

  // The state records the external sender that the members have stored. A different key pair could
  // not sign for them, so it is refused on restore and not at the next proposal.
  auto other_key = Call::restore(saved, new_key_pair());
  ASSERT_FALSE(other_key.has_value());
  EXPECT_EQ(diag::text(other_key.error()), "ExternalSenderMismatch");
}

TEST_F(ServerCall, ATruncatedOrAlteredStateIsRefused) {
  form({2, 3});
  const base::Bytes saved = ok(call.save(), "save");
  // Covers each proper prefix, from the empty string to one byte short, so there is no cut at
  // which a partial state passes for a complete one.
  for (size_t length = 0; length < saved.size(); ++length) {
    base::Bytes truncated(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(Call::restore(truncated, key).has_value()) << length;
  }
  // A leaf's signature altered inside the saved tree.
  const mls::LeafNode& leaf = *call.group().tree()->leaf_node(mls::LeafIndex{1});
  const std::string hex = base::to_hex(saved);
  // The search runs on hex text, two digits a byte, so the position is halved to get the byte
  // offset. The flip lands on the signature's fourth byte, leaving lengths and structure intact
  // for the signature check to refuse.
  const size_t at = hex.find(base::to_hex(leaf.signature));
  ASSERT_NE(at, std::string::npos);
  base::Bytes altered = saved;
  altered[at / 2 + 3] ^= 1;
  auto refused = Call::restore(altered, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()).rfind("InvalidState(", 0), 0u) << diag::text(refused.error());
  // An outstanding Add whose user is not its key package's.
  Proposed proposed = propose_adds({4});
  const base::Bytes with_proposal = ok(call.save(), "save");
  // The saved form of an outstanding Add begins with its ref, a kind byte of 1 and the user id as
  // eight big-endian bytes. Looking for all three together finds the user id without knowing the
  // rest of the layout.
  const std::string entry = base::to_hex(proposed.refs[0].data) + "01" + base::to_hex(base::u64_be(4));
  const size_t user_at = base::to_hex(with_proposal).find(entry);
  ASSERT_NE(user_at, std::string::npos);
  altered = with_proposal;
  // Skips the ref, the kind byte and seven bytes of the id to reach its lowest byte: offset 40 for
  // a ref of 32 bytes. User 4 becomes 5 while the key package still names 4.
  altered[user_at / 2 + proposed.refs[0].data.size() + 1 + 7] = 5;
  refused = Call::restore(altered, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(diag::text(refused.error()), "InvalidState(CredentialChanged)");
  // A version this code does not know.
  altered = saved;
  altered[0] = 2;
  EXPECT_FALSE(Call::restore(altered, key).has_value());
}

}  // namespace
