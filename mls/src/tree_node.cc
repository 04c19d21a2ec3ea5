#include "mls/tree_node.h"

namespace mls {

void Node::tls_encode(tls::Writer& w) const { tls::encode_select(w, content, kTags); }

tls::Result<Node> Node::tls_decode(tls::Reader& r) {
  Node out;
  TRY(tls::decode_select(r, out.content, kTags));
  return out;
}

}  // namespace mls
