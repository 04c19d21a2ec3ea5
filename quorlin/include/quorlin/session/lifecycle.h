// Clearing a session: reset (leave the group, empty the MLS storage) and
// reinit (reset, then a new identity and fresh media state).
#pragma once

#include <optional>

#include "base/result.h"
#include "quorlin/session/errors.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

// Empties the group slot, deletes the held group's state and everything else
// from the MLS storage, and sets the status to INACTIVE. The encryptor,
// decryptors, privacy code, ready flag and stored external sender stay.
base::Status<ResetError> reset(TeskSession& session);

// Reset, new identity, new encryptor, no decryptors, privacy code empty, not
// ready; then, when an external sender is stored, a new pending group.
base::Status<ReinitError> reinit(TeskSession& session, uint16_t protocol_version, uint64_t user_id, uint64_t channel_id,
                                 std::optional<SigningKeyPair> key_pair);

}  // namespace quorlin::session
