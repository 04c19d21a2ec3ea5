/*
 * Folds a list of pre-shared keys into one secret: psk_secret finds each key through the caller's
 * PskLookup, derives an input from it and chains that input with the secret so far.
 */
#include "mls/psk.h"

#include <limits>

#include "mls/cipher_suite.h"
#include "mls/key_schedule.h"
#include "mls/tls_codec.h"

namespace mls {

namespace {

// struct {
//     PreSharedKeyID id;
//     uint16 index;
//     uint16 count;
// } PSKLabel;
struct PskLabel {
  PreSharedKeyID id;
  uint16_t index = 0;
  uint16_t count = 0;
  TLS_FIELDS(id, index, count)
};

const base::SecretBytes* find_psk(const PreSharedKeyID& id, const PskLookup& lookup) {
  if (const auto* external = std::get_if<ExternalPSK>(&id.content)) return lookup.external_psk(external->psk_id);
  const auto& resumption = std::get<ResumptionPSK>(id.content);
  return lookup.resumption_psk(resumption.psk_group_id, resumption.psk_epoch);
}

}  // namespace

const base::SecretBytes* PskLookup::resumption_psk(base::ByteView, uint64_t) const { return nullptr; }

CryptoResult<base::SecretBytes> psk_secret(std::span<const PreSharedKeyID> psks, const PskLookup& lookup) {
  // Index and count are 16-bit fields of the label, so 65535 PSKs pass and 65536 fail; the cast
  // below then loses nothing.
  if (psks.size() > std::numeric_limits<uint16_t>::max()) return base::fail(MlsCryptoError::TooManyPsks);
  const auto count = static_cast<uint16_t>(psks.size());
  base::SecretBytes secret = zero_secret();
  for (uint16_t index = 0; index < count; ++index) {
    const PreSharedKeyID& id = psks[index];
    const base::SecretBytes* psk = find_psk(id, lookup);
    if (psk == nullptr) return base::fail(MlsCryptoError::PskNotFound);
    // Of two PSKs, the first is derived under index 0 and count 2, so its place and the list's
    // length both affect the result.
    auto label = tls::serialize(PskLabel{id, index, count});
    if (!label.has_value()) return base::fail(MlsCryptoError::InputTooLong);
    const base::SecretBytes extracted = TRY(kdf_extract(zero_secret(), *psk));
    const base::SecretBytes input = TRY(expand_with_label(extracted, "derived psk", *label, kHashSize));
    secret = TRY(kdf_extract(input, secret));
  }
  return secret;
}

}  // namespace mls
