/*
 * Builds two fingerprints of the same version, one for the session's own signing key and one for
 * another member's. The own key comes from the identity, the other from the member's leaf in the
 * current group.
 */
#include "quorlin/session/key_fingerprint_pair.h"

#include <algorithm>

namespace quorlin::session {

using namespace key_fingerprint_pair_error;

base::Result<KeyFingerprintPair, KeyFingerprintPairError> get_key_fingerprint_pair(const TeskSession& session,
                                                                                   uint16_t version,
                                                                                   uint64_t other_user_id) {
  std::optional<std::vector<GroupMember>> members = session.members();
  // A pending group already has a member list, so the established check is what refuses it.
  if (!members || !session.established()) return base::fail(NoEstablishedGroup{});
  const uint64_t own_user_id = session.user_id();
  auto member = std::find_if(members->begin(), members->end(), [&](const GroupMember& m) {
    return user_id_of(m.credential_identity).value_or(0) == other_user_id;
  });
  if (member == members->end()) return base::fail(UserNotInGroup{});

  KeyFingerprintPair pair;
  pair.own = TRY_WRAP(generate_key_fingerprint(version, session.identity().signing_key.public_key, own_user_id),
                      GeneratingKeyFingerprint);
  // member points into the local list, which lives until the function returns.
  pair.other =
      TRY_WRAP(generate_key_fingerprint(version, member->signature_key, other_user_id), GeneratingKeyFingerprint);
  return pair;
}

}  // namespace quorlin::session
