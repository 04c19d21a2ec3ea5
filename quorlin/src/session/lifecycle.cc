/*
 * Takes a session back to having no group and, for reinit, gives it a new identity and a new
 * pending group if an external sender is still held.
 */
#include "quorlin/session/lifecycle.h"

#include "quorlin/session/external_sender.h"

namespace quorlin::session {

base::Status<ResetError> reset(TeskSession& session) {
  std::optional<mls::Group> group = session.drop_group();
  if (group) {
    TRY_WRAP_VOID(group->delete_state(session.storage()), DeletingGroupFailed);
  }
  session.storage().clear();
  return {};
}

base::Status<ReinitError> reinit(TeskSession& session, uint16_t protocol_version, uint64_t user_id, uint64_t channel_id,
                                 std::optional<SigningKeyPair> key_pair) {
  TRY_WRAP_VOID(reset(session), Reset);
  Identity identity = TRY_WRAP(build_identity(protocol_version, user_id, channel_id, std::move(key_pair)), Init);
  // The identity goes in before the group is created, because the group id and signing key are
  // read from it.
  session.replace_identity(std::move(identity));
  if (session.external_sender()) TRY_WRAP_VOID(create_pending_group(session), PendingGroup);
  return {};
}

}  // namespace quorlin::session
