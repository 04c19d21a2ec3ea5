// Media members of TESKSession (placeholders until the frame path lands).
#include "session/members.h"

namespace qnode {

QNODE_NOT_YET_AVAILABLE(CanPassthrough)
QNODE_NOT_YET_AVAILABLE(Decrypt)
QNODE_NOT_YET_AVAILABLE(Encrypt)
QNODE_NOT_YET_AVAILABLE(EncryptOpus)
QNODE_NOT_YET_AVAILABLE(GetDecryptionStats)
QNODE_NOT_YET_AVAILABLE(GetEncryptionStats)
QNODE_NOT_YET_AVAILABLE(SetPassthroughMode)

}  // namespace qnode
