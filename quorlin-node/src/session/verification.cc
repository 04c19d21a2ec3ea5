// Verification members of TESKSession (placeholders until verification lands).
#include "session/members.h"

namespace qnode {

QNODE_NOT_YET_AVAILABLE(GetEpochAuthenticator)
QNODE_NOT_YET_AVAILABLE(GetPairwiseFingerprint)
QNODE_NOT_YET_AVAILABLE(GetVerificationCode)
QNODE_NOT_YET_AVAILABLE(VoicePrivacyCode)

}  // namespace qnode
