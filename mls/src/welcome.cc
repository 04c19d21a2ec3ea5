/*
 * Looks up a new member's encrypted group secrets by key package reference, giving null when no
 * entry matches.
 */
#include "mls/welcome.h"

#include <algorithm>

namespace mls {

const EncryptedGroupSecrets* Welcome::find(const KeyPackageRef& ref) const {
  auto it = std::find_if(secrets.begin(), secrets.end(),
                         [&](const EncryptedGroupSecrets& entry) { return entry.new_member == ref; });
  return it == secrets.end() ? nullptr : &*it;
}

}  // namespace mls
