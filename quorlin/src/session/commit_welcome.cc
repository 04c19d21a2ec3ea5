/*
 * Brings a session's MLS group up to date, either by applying a commit to the group it has or by
 * joining a new one from a Welcome. Both paths check the incoming message against the session's
 * group id, let the MLS layer update the storage, and finish with update_ratchets so that the
 * ratchets follow the group's new epoch. A Welcome also needs the session's external sender to be
 * set beforehand, and it replaces a group that is still pending.
 */
#include "quorlin/session/commit_welcome.h"

#include <set>
#include <string>

#include "mls/messages.h"
#include "quorlin/session/group_config.h"
#include "quorlin/session/ratchets.h"

namespace quorlin::session {

base::Status<ProcessCommitError> process_commit(TeskSession& session, base::ByteView commit) {
  if (!session.group()) return base::fail(NoGroup{});
  // Having a group is not enough: while the session is pending, a commit is refused before its
  // bytes are parsed.
  if (session.status() == SessionStatus::PENDING) return base::fail(commit_error::PendingGroup{});
  mls::MLSMessage message = TRY_WRAP(mls::tls::deserialize<mls::MLSMessage>(commit), commit_error::DeserializeMessage);
  auto protocol = mls::to_protocol_message(std::move(message));
  if (!protocol.has_value()) return base::fail(commit_error::MessageNotPrivateOrPublic{});
  // Compared before process_message, so a commit for another group never reaches this group's
  // state or the storage.
  if (!base::equal(mls::group_id_of(*protocol), session.identity().group_id)) {
    return base::fail(commit_error::MessageForDifferentGroup{});
  }

  mls::Group& group = *session.group();
  auto processed = group.process_message(session.storage(), *protocol, session.unix_time());
  if (!processed.has_value()) {
    // The one error that means success: the commit is our own, so there is nothing staged and the
    // pending commit is merged in its place.
    if (!std::holds_alternative<mls::group_error::OwnCommit>(processed.error())) {
      return base::fail(commit_error::ProcessingMessageFailed{std::move(processed).error()});
    }
    // Our own pending commit came back from the server (the MLS layer
    // refuses any other commit of ours with OwnCommitMismatch): adopt it.
    TRY_WRAP_VOID(group.merge_pending_commit(session.storage()), commit_error::MergingPendingCommitFailed);
  } else {
    // Proposals and application messages also get through process_message, but they carry no
    // staged commit and are refused here.
    auto* staged = std::get_if<std::unique_ptr<mls::StagedCommit>>(&processed->content);
    if (staged == nullptr) return base::fail(commit_error::ProcessedMessageNotStagedCommit{});
    TRY_WRAP_VOID(group.merge_staged_commit(session.storage(), std::move(**staged)),
                  commit_error::MergingStagedCommitFailed);
  }

  // The merge is already done, so a failure in update_ratchets returns an error but leaves the
  // group in its new epoch.
  session.group_advanced();
  TRY_WRAP_VOID(update_ratchets(session), commit_error::UpdatingRatchetsFailed);
  return {};
}

namespace {

// The joined group must be this channel's, with every user in one leaf only.
base::Status<ProcessWelcomeError> check_joined_group(const TeskSession& session, const mls::StagedWelcome& staged) {
  if (!base::equal(staged.group_context().group_id, session.identity().group_id)) {
    return base::fail(CreatingStagedWelcomeFailed{mls::group_error::WrongGroup{}});
  }
  // Keyed by the credential's content, so two leaves with the same identity count as one user even
  // if their signature keys differ.
  std::set<std::string> users;
  for (const mls::Member& member : staged.members()) {
    const base::Bytes content = credential_content(member.credential);
    if (!users.emplace(content.begin(), content.end()).second) {
      return base::fail(CreatingStagedWelcomeFailed{mls::group_error::DuplicateIdentity{}});
    }
  }
  return {};
}

// Requires the group to name exactly the server this session was told about. The session's
// external sender is dereferenced without a test, so the caller must have made sure it is set, as
// process_welcome does.
base::Status<ProcessWelcomeError> check_external_sender(const TeskSession& session,
                                                        const mls::ExtensionList& extensions) {
  auto listed = extensions.find<mls::ExternalSendersExtension>();
  // The outer test catches an extension that does not decode, the inner one an extension that is
  // absent.
  if (!listed.has_value() || !listed->has_value()) return base::fail(ExpectedExternalSenderExtension{});
  const std::vector<mls::ExternalSender>& senders = (*listed)->senders;
  if (senders.size() != 1) return base::fail(ExpectedOneExternalSender{});
  const mls::ExternalSender& stored = *session.external_sender();
  // Key and credential must both match; the same credential under a different key is refused.
  if (senders[0].signature_key.data != stored.signature_key.data || !(senders[0].credential == stored.credential)) {
    return base::fail(UnexpectedExternalSender{});
  }
  return {};
}

}  // namespace

// Checks the group while it is only staged and turns it into a stored group afterwards. A Welcome
// refused by those checks therefore leaves the session's own group, pending or not, in place.
base::Status<ProcessWelcomeError> process_welcome(TeskSession& session, base::ByteView welcome_bytes) {
  // A pending group does not count as established, so it does not block the Welcome; it is dropped
  // further down.
  if (session.established()) return base::fail(AlreadyInGroup{});
  if (!session.external_sender()) return base::fail(NoExternalSender{});
  mls::Welcome welcome = TRY_WRAP(mls::tls::deserialize<mls::Welcome>(welcome_bytes), DeserializeWelcomeFailed);
  auto staging =
      mls::StagedWelcome::stage(session.storage(), group_config(), welcome, std::nullopt, session.unix_time());
  if (!staging.has_value()) {
    // An external_senders extension that does not decode names no server.
    const auto* extensions = std::get_if<mls::group_error::InvalidGroupContextExtensions>(&staging.error());
    if (extensions != nullptr && extensions->value == mls::ExtensionError::MalformedExternalSenders) {
      return base::fail(ExpectedExternalSenderExtension{});
    }
    return base::fail(CreatingStagedWelcomeFailed{std::move(staging).error()});
  }
  mls::StagedWelcome staged = std::move(staging).value();
  TRY_VOID(check_joined_group(session, staged));
  TRY_VOID(check_external_sender(session, staged.group_context_extensions()));
  // Consumes staged, so both checks have to come before this line.
  mls::Group joined = TRY_WRAP(std::move(staged).into_group(session.storage()), CreatingStagedWelcomeFailed);

  // The joined group is stored under its own instance, so deleting the
  // pending group's state (same group_id) leaves the joined group intact.
  std::optional<mls::Group> previous = session.drop_group();
  if (previous) {
    // The session has already let go of this group, so if the deletion fails it is left with no
    // group at all.
    auto deleted = previous->delete_state(session.storage());
    if (!deleted.has_value()) {
      // The joined group is discarded as well: its state leaves the storage too.
      (void)joined.delete_state(session.storage());
      return base::fail(DeletingPendingGroupFailed{std::move(deleted).error()});
    }
  }
  // Adopted before the ratchets are updated, since update_ratchets works from the session. If it
  // fails, the session still holds the joined group.
  session.adopt_group(std::move(joined));
  TRY_WRAP_VOID(update_ratchets(session), commit_error::UpdatingRatchetsFailed);
  return {};
}

}  // namespace quorlin::session
