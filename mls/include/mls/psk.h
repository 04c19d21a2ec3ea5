// Pre-shared keys in the key schedule (RFC 9420 §8.4).
//
//   psk_extracted_[i] = KDF.Extract(0, psk_[i])
//   psk_input_[i]     = ExpandWithLabel(psk_extracted_[i], "derived psk",
//                                       PSKLabel{id_[i], i, n}, KDF.Nh)
//   psk_secret_[0]    = 0
//   psk_secret_[i+1]  = KDF.Extract(psk_input_[i], psk_secret_[i])
//   psk_secret        = psk_secret_[n]
//
// The PSKs themselves are found through a PskLookup: external ones by
// psk_id, resumption ones by group and epoch.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "mls/crypto_error.h"
#include "mls/proposals.h"

namespace mls {

// Where the secrets named by PreSharedKeyIDs come from.
class PskLookup {
 public:
  virtual ~PskLookup() = default;
  // The external PSK stored under `psk_id`, or null when there is none.
  virtual const base::SecretBytes* external_psk(base::ByteView psk_id) const = 0;
  // The resumption_psk of epoch `epoch` of group `group_id`, or null. The
  // default keeps none: only a holder of past epochs overrides it.
  virtual const base::SecretBytes* resumption_psk(base::ByteView group_id, uint64_t epoch) const;
};

// psk_secret of the PSKs in the order the Commit or GroupSecrets lists them;
// the all-zero vector when there are none. PskNotFound when the lookup lacks
// one, TooManyPsks beyond 65535.
CryptoResult<base::SecretBytes> psk_secret(std::span<const PreSharedKeyID> psks, const PskLookup& lookup);

}  // namespace mls
