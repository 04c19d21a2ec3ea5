/*
 * Applies a batch of proposals to the group and answers with a fresh commit over everything then
 * pending. An APPEND batch is processed message by message against a running view of the pending
 * set; the other operation removes proposals by reference. Both end at the same step: with nothing
 * pending, the old commit is cleared and the status restored; otherwise the old commit is replaced
 * and the session awaits the response. An element that fails ends the call before that step, and
 * elements already applied stay applied.
 */
#include "quorlin/session/proposals.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "mls/messages.h"
#include "quorlin/session/group_config.h"

namespace quorlin::session {

namespace {

// A credential whose content is not 8 bytes long counts as user 0.
uint64_t user_of(const mls::Credential& credential) { return user_id_of(credential_content(credential)).value_or(0); }

// What the pending proposals add up to, kept up to date while a batch is
// stored: their references, and the users the group would hold if
// everything pending were committed now.
class PendingView {
 public:
  PendingView(TeskSession& session, const mls::Group& group) {
    for (const mls::Member& member : group.members()) member_leaf_[user_of(member.credential)] = member.leaf_index;
    for (const mls::QueuedProposal& queued : group.pending_proposals(session.storage())) note(queued);
  }

  bool holds(const mls::ProposalRef& ref) const { return refs_.contains(key(ref)); }

  // A user counts as present through a pending Add, or through a leaf with no pending Remove. With
  // user 7 on leaf 2 and a Remove of leaf 2 pending, the answer is false, so an Add for 7 may
  // follow; once that is noted the answer is true, and a second Add is refused.
  bool has_user(uint64_t user) const {
    if (added_.contains(user)) return true;
    auto member = member_leaf_.find(user);
    return member != member_leaf_.end() && !removed_.contains(member->second);
  }

  void note(const mls::QueuedProposal& queued) {
    refs_.insert(key(queued.ref));
    // A Remove names a leaf, not a user, so removals are kept by leaf index and matched through
    // member_leaf_.
    if (const auto* remove = std::get_if<mls::Remove>(&queued.proposal.content)) removed_.insert(remove->removed);
    if (const auto* add = std::get_if<mls::Add>(&queued.proposal.content)) {
      added_.insert(user_of(add->key_package.leaf_node.credential));
    }
  }

 private:
  static std::string key(const mls::ProposalRef& ref) { return std::string(ref.data.begin(), ref.data.end()); }

  std::set<std::string> refs_;
  std::map<uint64_t, uint32_t> member_leaf_;
  std::set<uint32_t> removed_;
  std::set<uint64_t> added_;
};

// One APPEND element: authenticated by the group, checked, stored as
// pending. A proposal already pending (the server sending it again) is
// skipped, so that a batch can be re-sent after it failed part-way.
base::Status<ProcessProposalsError> append_one(TeskSession& session, mls::tls::Reader& batch,
                                               const std::optional<std::vector<uint64_t>>& recognized,
                                               PendingView& pending) {
  mls::Group& group = *session.group();
  // Reads one message and moves the reader past it, which is what brings the caller's loop to its
  // end.
  mls::MLSMessage message = TRY_WRAP(mls::tls::deserialize_prefix<mls::MLSMessage>(batch), DeserializeMessageFailed);
  mls::ProtocolMessage protocol = TRY_WRAP(mls::to_protocol_message(std::move(message)), MessageNotPrivateOrPublic);
  mls::ProcessedMessage processed =
      TRY_WRAP(group.process_message(session.storage(), protocol, session.unix_time()), MessageProcessingFailed);
  auto* proposal = std::get_if<mls::QueuedProposal>(&processed.content);
  if (proposal == nullptr) return base::fail(MessageNotProposal{});
  // This has to come before the Add checks: a re-sent Add finds its own user in the view and would
  // be refused as a duplicate.
  if (pending.holds(proposal->ref)) return {};
  if (const auto* add = std::get_if<mls::Add>(&proposal->proposal.content)) {
    base::Bytes content = credential_content(add->key_package.leaf_node.credential);
    std::optional<uint64_t> user = user_id_of(content);
    if (!user) return base::fail(CredentialContentConvertFailed{UnexpectedLength{8, content.size()}});
    // Without a recognized list this check is skipped; an empty list refuses every Add.
    if (recognized && std::find(recognized->begin(), recognized->end(), *user) == recognized->end()) {
      return base::fail(UnexpectedUser{*user});
    }
    // Two leaves of one user would derive the same sender key.
    if (pending.has_user(*user)) return base::fail(MessageProcessingFailed{mls::group_error::DuplicateIdentity{}});
  }
  // Noted first, because storing moves the proposal away. If storing fails the batch ends, and the
  // view goes with it.
  pending.note(*proposal);
  TRY_WRAP_VOID(group.store_pending_proposal(session.storage(), std::move(*proposal)), StorePendingProposalFailed);
  return {};
}

}  // namespace

std::vector<base::Bytes> pending_proposal_refs(TeskSession& session) {
  std::vector<base::Bytes> refs;
  if (!session.group()) return refs;
  for (const mls::QueuedProposal& queued : session.group()->pending_proposals(session.storage())) {
    refs.push_back(queued.ref.data);
  }
  return refs;
}

base::Result<std::optional<CommitResult>, ProcessProposalsError> process_proposals(
    TeskSession& session, ProposalsOperationType operation, base::ByteView proposals,
    const std::optional<std::vector<uint64_t>>& recognized_user_ids) {
  if (!session.group()) return base::fail(NoGroup{});
  mls::Group& group = *session.group();

  mls::tls::Reader outer(proposals);
  mls::tls::Reader batch = TRY_WRAP(outer.vector(), DeserializeProposalFailed);
  // Bytes after the length-prefixed list are refused before anything is applied.
  TRY_WRAP_VOID(outer.finish(), DeserializeProposalFailed);

  if (operation == ProposalsOperationType::APPEND) {
    PendingView pending(session, group);
    while (!batch.empty()) TRY_VOID(append_one(session, batch, recognized_user_ids, pending));
  } else {
    while (!batch.empty()) {
      mls::ProposalRef ref =
          TRY_WRAP(mls::tls::deserialize_prefix<mls::ProposalRef>(batch), DeserializeProposalRefFailed);
      TRY_WRAP_VOID(group.remove_pending_proposal(session.storage(), ref), RemovingPendingProposalFailed);
    }
  }

  if (group.pending_proposals(session.storage()).empty()) {
    group.clear_pending_commit(session.storage());
    // Moves only a session that was awaiting its commit, back to ACTIVE or PENDING.
    session.commit_dropped();
    return std::optional<CommitResult>();
  }

  // The earlier commit was made over an earlier set of proposals, so it gives way to a new one.
  if (group.has_pending_commit(session.storage())) group.clear_pending_commit(session.storage());
  mls::SigningKey signer = TRY_WRAP(signing_key(session), CommitToPendingProposalsFailed);
  mls::CommitOutput output = TRY_WRAP(group.commit_to_pending_proposals(session.storage(), signer, session.unix_time()),
                                      CommitToPendingProposalsFailed);
  // The status changes only once the commit exists; a failure above leaves it as it was.
  session.commit_sent();

  CommitResult result;
  auto commit = mls::tls::serialize(output.commit);
  if (!commit.has_value()) base::internal_fault("failed to serialize commit");
  result.commit = std::move(commit).value();
  // The Welcome follows from what the commit adds, whichever call stored
  // the Adds.
  if (output.welcome) {
    auto welcome = mls::tls::serialize(*output.welcome);
    if (!welcome.has_value()) base::internal_fault("failed to serialize welcome");
    result.welcome = std::move(welcome).value();
  }
  return std::optional<CommitResult>(std::move(result));
}

}  // namespace quorlin::session
