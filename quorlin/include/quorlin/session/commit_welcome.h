// Commits and welcomes relayed by the signalling server.
//
//   commit ─► MLSMessage ─► same group_id? ─► process ─┬─ own pending commit ──► merge it
//                                                     │  (any other own commit: OwnCommitMismatch)
//                                                     └─ staged commit (by reference only,
//                                                        one leaf per user) ─► merge
//   welcome ─► Welcome ─► stage ─► this channel's group, one leaf per user, one external sender,
//              the stored one? ─► group (replaces the slot)
//   both ─► ACTIVE ─► sender keys of the new epoch (update_ratchets)
#pragma once

#include "base/bytes.h"
#include "base/result.h"
#include "quorlin/session/errors.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

base::Status<ProcessCommitError> process_commit(TeskSession& session, base::ByteView commit);

base::Status<ProcessWelcomeError> process_welcome(TeskSession& session, base::ByteView welcome);

}  // namespace quorlin::session
