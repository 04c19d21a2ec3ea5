#include "session/proposals.h"

#include <algorithm>

#include "mls/messages.h"
#include "session/group_config.h"

namespace quorlin::session {

namespace {

// One APPEND element: authenticated by the group, checked, stored as pending.
base::Status<ProcessProposalsError> append_one(TeskSession& session, mls::tls::Reader& batch,
                                               const std::optional<std::vector<uint64_t>>& recognized,
                                               bool& has_new_members) {
  mls::Group& group = *session.group();
  mls::MLSMessage message = TRY_WRAP(mls::tls::deserialize_prefix<mls::MLSMessage>(batch), DeserializeMessageFailed);
  mls::ProtocolMessage protocol = TRY_WRAP(mls::to_protocol_message(std::move(message)), MessageNotPrivateOrPublic);
  mls::ProcessedMessage processed =
      TRY_WRAP(group.process_message(session.storage(), protocol, session.unix_time()), MessageProcessingFailed);
  auto* proposal = std::get_if<mls::QueuedProposal>(&processed.content);
  if (proposal == nullptr) return base::fail(MessageNotProposal{});
  if (const auto* add = std::get_if<mls::Add>(&proposal->proposal.content)) {
    base::Bytes content = credential_content(add->key_package.leaf_node.credential);
    std::optional<uint64_t> user = user_id_of(content);
    if (!user) return base::fail(CredentialContentConvertFailed{UnexpectedLength{8, content.size()}});
    has_new_members = true;
    if (recognized && std::find(recognized->begin(), recognized->end(), *user) == recognized->end()) {
      return base::fail(UnexpectedUser{*user});
    }
  }
  TRY_WRAP(group.store_pending_proposal(session.storage(), std::move(*proposal)), StorePendingProposalFailed);
  return {};
}

}  // namespace

base::Result<std::optional<CommitResult>, ProcessProposalsError> process_proposals(
    TeskSession& session, ProposalsOperationType operation, base::ByteView proposals,
    const std::optional<std::vector<uint64_t>>& recognized_user_ids) {
  if (!session.group()) return base::fail(NoGroup{});
  mls::Group& group = *session.group();

  mls::tls::Reader outer(proposals);
  mls::tls::Reader batch = TRY_WRAP(outer.vector(), DeserializeProposalFailed);
  TRY_WRAP(outer.finish(), DeserializeProposalFailed);

  bool has_new_members = false;
  if (operation == ProposalsOperationType::APPEND) {
    while (!batch.empty()) TRY(append_one(session, batch, recognized_user_ids, has_new_members));
  } else {
    while (!batch.empty()) {
      mls::ProposalRef ref =
          TRY_WRAP(mls::tls::deserialize_prefix<mls::ProposalRef>(batch), DeserializeProposalRefFailed);
      TRY_WRAP(group.remove_pending_proposal(session.storage(), ref), RemovingPendingProposalFailed);
    }
  }

  if (group.pending_proposals(session.storage()).empty()) {
    group.clear_pending_commit(session.storage());
    if (session.status() == SessionStatus::AWAITING_RESPONSE) {
      session.set_status(session.ready() ? SessionStatus::ACTIVE : SessionStatus::PENDING);
    }
    return std::optional<CommitResult>();
  }

  if (group.has_pending_commit(session.storage())) group.clear_pending_commit(session.storage());
  mls::SigningKey signer = TRY_WRAP(signing_key(session), CommitToPendingProposalsFailed);
  mls::CommitOutput output = TRY_WRAP(group.commit_to_pending_proposals(session.storage(), signer, session.unix_time()),
                                      CommitToPendingProposalsFailed);
  session.set_status(SessionStatus::AWAITING_RESPONSE);

  CommitResult result;
  auto commit = mls::tls::serialize(output.commit);
  if (!commit.ok()) base::internal_fault("failed to serialize commit");
  result.commit = std::move(commit).value();
  if (has_new_members) {
    if (!output.welcome) base::internal_fault("welcome was not returned when there are new members");
    auto welcome = mls::tls::serialize(*output.welcome);
    if (!welcome.ok()) base::internal_fault("failed to serialize welcome");
    result.welcome = std::move(welcome).value();
  }
  return std::optional<CommitResult>(std::move(result));
}

}  // namespace quorlin::session
