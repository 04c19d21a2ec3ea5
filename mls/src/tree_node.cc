/*
 * Encodes the ratchet tree as a list of nodes and caps a decoded list at the width of
 * kMaxTreeLeaves leaves.
 */
#include "mls/tree_node.h"

namespace mls {

TLS_SELECT_CODEC(Node)

void RatchetTreeExtension::tls_encode(tls::Writer& w) const { tls::encode(w, nodes); }

tls::Result<RatchetTreeExtension> RatchetTreeExtension::tls_decode(tls::Reader& r) {
  RatchetTreeExtension out;
  TRY_VOID(tls::decode_list(r, out.nodes, node_width(LeafCount{kMaxTreeLeaves}), tls::CodecError::TreeTooLarge));
  return out;
}

}  // namespace mls
