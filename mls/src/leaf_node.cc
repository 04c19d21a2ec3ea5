/*
 * Encodes and decodes leaf nodes and the form of them that gets signed. Both forms share one
 * routine for the fields before the signature, so the signed bytes cannot drift from the
 * transmitted ones. Encoder and decoder must name the fields in the same order.
 */
#include "mls/leaf_node.h"

namespace mls {

void LeafNode::encode_content(tls::Writer& w) const {
  tls::encode(w, encryption_key);
  tls::encode(w, signature_key);
  tls::encode(w, credential);
  tls::encode(w, capabilities);
  tls::encode_select(w, source, kTags);
  tls::encode(w, extensions);
}

void LeafNode::tls_encode(tls::Writer& w) const {
  encode_content(w);
  tls::encode(w, signature);
}

namespace {
// Every field but the signature.
tls::Result<LeafNode> decode_content(tls::Reader& r) {
  LeafNode out;
  TRY_VOID(tls::decode(r, out.encryption_key));
  TRY_VOID(tls::decode(r, out.signature_key));
  TRY_VOID(tls::decode(r, out.credential));
  TRY_VOID(tls::decode(r, out.capabilities));
  TRY_VOID(tls::decode_select(r, out.source, LeafNode::kTags));
  TRY_VOID(tls::decode(r, out.extensions));
  return out;
}

bool has_tree_position(LeafNodeSource source) { return source != LeafNodeSource::key_package; }
}  // namespace

tls::Result<LeafNode> LeafNode::tls_decode(tls::Reader& r) {
  LeafNode out = TRY(decode_content(r));
  TRY_VOID(tls::decode(r, out.signature));
  return out;
}

void LeafNodeTBS::encode_position(tls::Writer& w, const LeafNode& leaf, base::ByteView group_id, uint32_t leaf_index) {
  // A key package leaf is signed before it has a place in any group, so nothing is written for it.
  if (has_tree_position(leaf.leaf_node_source())) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
}

void LeafNodeTBS::tls_encode(tls::Writer& w) const {
  leaf_node.encode_content(w);
  encode_position(w, leaf_node, group_id, leaf_index);
}

tls::Result<LeafNodeTBS> LeafNodeTBS::tls_decode(tls::Reader& r) {
  // The source decoded just before decides whether a position follows; without one, the group id
  // stays empty and the index 0.
  LeafNodeTBS out{TRY(decode_content(r)), {}, 0};
  if (has_tree_position(out.leaf_node.leaf_node_source())) {
    TRY_VOID(tls::decode(r, out.group_id));
    TRY_VOID(tls::decode(r, out.leaf_index));
  }
  return out;
}

}  // namespace mls
