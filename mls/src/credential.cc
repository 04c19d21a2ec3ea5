#include "mls/credential.h"

namespace mls {

void Credential::tls_encode(tls::Writer& w) const { tls::encode_select(w, content, kTags); }

tls::Result<Credential> Credential::tls_decode(tls::Reader& r) {
  Credential out;
  TRY(tls::decode_select(r, out.content, kTags));
  return out;
}

}  // namespace mls
