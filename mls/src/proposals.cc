/*
 * Encodes and decodes PreSharedKeyID and Commit field by field; each decoder reads in the order
 * its encoder writes and returns at the first error.
 */
#include "mls/proposals.h"

#include "mls/commit.h"

namespace mls {

TLS_SELECT_CODEC(ProposalOrRef)

TLS_SELECT_CODEC(Proposal)

void PreSharedKeyID::tls_encode(tls::Writer& w) const {
  tls::encode_select(w, content, kTags);
  tls::encode(w, psk_nonce);
}

tls::Result<PreSharedKeyID> PreSharedKeyID::tls_decode(tls::Reader& r) {
  PreSharedKeyID out;
  TRY_VOID(tls::decode_select(r, out.content, kTags));
  TRY_VOID(tls::decode(r, out.psk_nonce));
  return out;
}

void Commit::tls_encode(tls::Writer& w) const {
  tls::encode(w, proposals);
  tls::encode(w, path);
}

tls::Result<Commit> Commit::tls_decode(tls::Reader& r) {
  Commit out;
  // Unlike the encoder, this passes a limit, kMaxProposalsPerCommit, and the error for exceeding
  // it.
  TRY_VOID(tls::decode_list(r, out.proposals, kMaxProposalsPerCommit, tls::CodecError::TooManyProposals));
  TRY_VOID(tls::decode(r, out.path));
  return out;
}

}  // namespace mls
