// The session step of the pairwise values: the own key fingerprint and that
// of one other member of the held group, read from the group while the
// session is at hand. The scrypt work on the pair runs elsewhere, on copies.
#pragma once

#include <cstdint>
#include <variant>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "quorlin/fingerprint.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

// The variants live in their own namespace: other session errors have
// variants of the same names.
namespace key_fingerprint_pair_error {
// The group slot is empty or the status is PENDING.
DIAG_UNIT(NoEstablishedGroup);
// No member of the group has the requested user identifier.
DIAG_UNIT(UserNotInGroup);
// Building the own or the other key fingerprint failed.
DIAG_WRAP(GeneratingKeyFingerprint, KeyFingerprintError);
}  // namespace key_fingerprint_pair_error

using KeyFingerprintPairError =
    std::variant<key_fingerprint_pair_error::NoEstablishedGroup, key_fingerprint_pair_error::UserNotInGroup,
                 key_fingerprint_pair_error::GeneratingKeyFingerprint>;

struct KeyFingerprintPair {
  base::Bytes own;    // from the session's signing public key and user identifier
  base::Bytes other;  // from the member's leaf signature key and the requested identifier
};

// The first member in leaf order whose user identifier (credential content
// read big-endian when 8 bytes long, else 0) equals `other_user_id`, then both
// key fingerprints with `version`. The requested identifier may be the own one.
base::Result<KeyFingerprintPair, KeyFingerprintPairError> get_key_fingerprint_pair(const TeskSession& session,
                                                                                   uint16_t version,
                                                                                   uint64_t other_user_id);

}  // namespace quorlin::session
