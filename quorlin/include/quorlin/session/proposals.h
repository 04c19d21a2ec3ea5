// Proposal batches from the signalling server: APPEND validates and stores
// each proposal, REVOKE removes earlier ones by reference; then everything
// still pending is committed.
//
//   batch<V> ─► MLSMessage* ─► process (external sender's signature) ─► already pending? skip
//            │                   ─► Add? recognized user, not a member or being added ─► pending
//            └► ProposalRef* ─────────────────────────────────────────────────────────► removed
//   pending ─► commit (+ Welcome when the commit adds members) ─► AWAITING_RESPONSE
//   nothing pending ─► pending commit dropped ─► ACTIVE (established group) or PENDING
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "quorlin/session/errors.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

enum class ProposalsOperationType : uint8_t { APPEND = 0, REVOKE = 1 };

struct CommitResult {
  base::Bytes commit;                  // one MLSMessage (PublicMessage)
  std::optional<base::Bytes> welcome;  // one Welcome, when the commit adds members
};

// The references of the proposals pending now, in the order they were
// stored (none without a group): what a REVOKE batch can name.
std::vector<base::Bytes> pending_proposal_refs(TeskSession& session);

// Nothing when nothing is left pending (and no commit was made).
base::Result<std::optional<CommitResult>, ProcessProposalsError> process_proposals(
    TeskSession& session, ProposalsOperationType operation, base::ByteView proposals,
    const std::optional<std::vector<uint64_t>>& recognized_user_ids);

}  // namespace quorlin::session
