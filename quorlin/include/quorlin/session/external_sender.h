// The signalling server as the group's external sender, and the one-member
// pending group that names it.
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "quorlin/session/errors.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

// Refused while AWAITING_RESPONSE or ACTIVE; otherwise deletes any held
// group, decodes exactly one ExternalSender, stores it and creates a new
// pending group (status PENDING).
base::Status<SetExternalSenderError> set_external_sender(TeskSession& session, base::ByteView bytes);

// A new group at epoch 0 with the session as its only member and the stored
// external sender as its external_senders extension; status PENDING.
base::Status<CreatePendingGroupError> create_pending_group(TeskSession& session);

}  // namespace quorlin::session
