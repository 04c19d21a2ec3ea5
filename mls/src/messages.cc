/*
 * Reads group id and epoch out of an MLSMessage and converts it to and from its wire form.
 * Messages that are neither public nor private yield null or nullopt.
 */
#include "mls/messages.h"

namespace mls {

const base::Bytes* MLSMessage::group_id() const {
  if (const auto* m = std::get_if<PublicMessage>(&message)) return &m->content.group_id;
  if (const auto* m = std::get_if<PrivateMessage>(&message)) return &m->group_id;
  return nullptr;
}

std::optional<uint64_t> MLSMessage::epoch() const {
  if (const auto* m = std::get_if<PublicMessage>(&message)) return m->content.epoch;
  if (const auto* m = std::get_if<PrivateMessage>(&message)) return m->epoch;
  return std::nullopt;
}

void MLSMessage::tls_encode(tls::Writer& w) const {
  tls::encode(w, version);
  // The version goes first, and the decoder reads in the same order.
  tls::encode_select(w, message, kTags);
}

tls::Result<MLSMessage> MLSMessage::tls_decode(tls::Reader& r) {
  MLSMessage out;
  TRY_VOID(tls::decode(r, out.version));
  TRY_VOID(tls::decode_select(r, out.message, kTags));
  return out;
}

}  // namespace mls
