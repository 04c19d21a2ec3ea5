#include "mls/tree_node.h"

namespace mls {

TLS_SELECT_CODEC(Node)

}  // namespace mls
