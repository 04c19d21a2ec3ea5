#include "mls/proposals.h"

namespace mls {

void ProposalOrRef::tls_encode(tls::Writer& w) const { tls::encode_select(w, content, kTags); }

tls::Result<ProposalOrRef> ProposalOrRef::tls_decode(tls::Reader& r) {
  ProposalOrRef out;
  TRY(tls::decode_select(r, out.content, kTags));
  return out;
}

void Proposal::tls_encode(tls::Writer& w) const { tls::encode_select(w, content, kTags); }

tls::Result<Proposal> Proposal::tls_decode(tls::Reader& r) {
  Proposal out;
  TRY(tls::decode_select(r, out.content, kTags));
  return out;
}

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
