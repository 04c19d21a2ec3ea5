#include "mls/credential.h"

namespace mls {

TLS_SELECT_CODEC(Credential)

}  // namespace mls
