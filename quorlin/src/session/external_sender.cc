/*
 * Takes in the external sender and builds the pending group that names it in an extension. Setting
 * the sender first drops any earlier group and its stored state, then hands over to group
 * creation, which reads the sender back from the session. Group creation can also run by itself
 * once a sender is held, as reinit does.
 */
#include "quorlin/session/external_sender.h"

#include "quorlin/session/group_config.h"

namespace quorlin::session {

base::Status<SetExternalSenderError> set_external_sender(TeskSession& session, base::ByteView bytes) {
  if (session.status() == SessionStatus::AWAITING_RESPONSE || session.status() == SessionStatus::ACTIVE) {
    return base::fail(AlreadyInGroup{});
  }
  // drop_group also sets the session INACTIVE, so a failure further down leaves it without a
  // group.
  std::optional<mls::Group> previous = session.drop_group();
  if (previous) {
    TRY_WRAP_VOID(previous->delete_state(session.storage()), DeletingGroupFailed);
  }
  mls::ExternalSender sender = TRY_WRAP(mls::tls::deserialize<mls::ExternalSender>(bytes), DeserializeExternalSender);
  session.external_sender() = std::move(sender);
  TRY_WRAP_VOID(create_pending_group(session), PendingGroup);
  return {};
}

base::Status<CreatePendingGroupError> create_pending_group(TeskSession& session) {
  if (!session.external_sender()) return base::fail(NoExternalSender{});
  mls::ExtensionList extensions;
  // The sender is copied into the extension, so the session still holds it for the next group.
  auto set = extensions.set(mls::ExternalSendersExtension{{*session.external_sender()}});
  if (!set.has_value()) return base::fail(AddingExternalSenderFailed{mls::group_error::Codec{set.error()}});
  mls::SigningKey signer = TRY_WRAP(signing_key(session), CreatingGroupFailed);
  auto group = mls::Group::create(session.storage(), group_config(), session.identity().group_id, signer,
                                  group_leaf(session), std::move(extensions));
  if (!group.has_value()) {
    // The MLS layer checks the extension list as it checks a GroupContext
    // extensions proposal; its refusal is the external sender's.
    if (std::holds_alternative<mls::group_error::InvalidGroupContextExtensions>(group.error())) {
      return base::fail(AddingExternalSenderFailed{std::move(group).error()});
    }
    return base::fail(CreatingGroupFailed{std::move(group).error()});
  }
  // Installed only after creation has succeeded; this is what makes the status PENDING.
  session.install_pending_group(std::move(group).value());
  return {};
}

}  // namespace quorlin::session
