#include "mls/tree_node.h"

namespace mls {

TLS_SELECT_CODEC(Node)

void RatchetTreeExtension::tls_encode(tls::Writer& w) const { tls::encode(w, nodes); }

tls::Result<RatchetTreeExtension> RatchetTreeExtension::tls_decode(tls::Reader& r) {
  RatchetTreeExtension out;
  TRY_VOID(tls::decode_list(r, out.nodes, node_width(LeafCount{kMaxTreeLeaves}), tls::CodecError::TreeTooLarge));
  return out;
}

tls::Result<DecodedRatchetTree> decode_ratchet_tree(base::ByteView data) {
  // RatchetTreeExtension::tls_decode's list, one node at a time.
  using Element = tls::HeapOptional<Node>;
  const size_t kMaxNodes = node_width(LeafCount{kMaxTreeLeaves});
  // The presence byte and the node type come before the node's own encoding.
  constexpr size_t kNodeHead = 2;
  tls::Reader r(data);
  tls::Reader content = TRY(r.vector());
  DecodedRatchetTree out;
  while (!content.empty()) {
    if (out.extension.nodes.size() == kMaxNodes) return base::fail(tls::CodecError::TreeTooLarge);
    TRY_VOID(content.charge(sizeof(Element)));
    const base::ByteView before = content.rest();
    Element& node = out.extension.nodes.emplace_back();
    TRY_VOID(tls::decode(content, node));
    const size_t size = before.size() - content.remaining();
    out.encodings.push_back(node ? before.subspan(kNodeHead, size - kNodeHead) : base::ByteView());
  }
  TRY_VOID(r.finish());
  return out;
}

}  // namespace mls
