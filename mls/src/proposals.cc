#include "mls/proposals.h"

namespace mls {

TLS_SELECT_CODEC(ProposalOrRef)

TLS_SELECT_CODEC(Proposal)

void PreSharedKeyID::tls_encode(tls::Writer& w) const {
  tls::encode_select(w, content, kTags);
  tls::encode(w, psk_nonce);
}

tls::Result<PreSharedKeyID> PreSharedKeyID::tls_decode(tls::Reader& r) {
  PreSharedKeyID out;
  TRY(tls::decode_select(r, out.content, kTags));
  TRY(tls::decode(r, out.psk_nonce));
  return out;
}

}  // namespace mls
