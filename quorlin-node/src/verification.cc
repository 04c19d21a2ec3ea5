// Verification free functions (placeholders until verification lands).
#include "session/members.h"

namespace qnode {

QNODE_NOT_YET_AVAILABLE(GenerateDisplayableCode)
QNODE_NOT_YET_AVAILABLE(GeneratePairwiseFingerprint)
QNODE_NOT_YET_AVAILABLE(GenerateKeyFingerprint)

}  // namespace qnode
