// The key schedule of RFC 9420 §8: from one epoch's inputs to its secrets.
//
//                    init_secret_[n-1]
//                           |
//    commit_secret --> KDF.Extract
//                           |
//             ExpandWithLabel(., "joiner", GroupContext_[n], Nh)
//                           |
//                     joiner_secret
//                           |
//   psk_secret (or 0) --> KDF.Extract --> DeriveSecret(., "welcome") = welcome_secret
//                           |
//             ExpandWithLabel(., "epoch", GroupContext_[n], Nh)
//                           |
//                     epoch_secret --> DeriveSecret(., <label>) = <secret>
//                           |
//                  DeriveSecret(., "init") = init_secret_[n]
//
// The GroupContext and the transcript-hash inputs come in serialized: this
// layer hashes and derives, the wire structures live with the codec.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "crypto/hash.h"
#include "mls/cipher_suite.h"
#include "mls/crypto_error.h"

namespace mls {

// The secrets of one epoch (RFC 9420 §8, table "Epoch-Derived Secrets").
// The epoch secret itself is consumed by the derivation and not kept.
struct EpochSecrets {
  base::SecretBytes joiner_secret;
  base::SecretBytes welcome_secret;
  base::SecretBytes sender_data_secret;   // "sender data"
  base::SecretBytes encryption_secret;    // "encryption": the secret tree's root
  base::SecretBytes exporter_secret;      // "exporter"
  base::SecretBytes external_secret;      // "external"
  base::SecretBytes confirmation_key;     // "confirm"
  base::SecretBytes membership_key;       // "membership"
  base::SecretBytes resumption_psk;       // "resumption"
  base::SecretBytes epoch_authenticator;  // "authentication"
  base::SecretBytes init_secret;          // "init": the next epoch's init_secret_[n]
};

// The all-zero vector of length KDF.Nh, the commit or PSK secret when there is none.
base::SecretBytes zero_secret();

// joiner_secret = ExpandWithLabel(KDF.Extract(init_secret, commit_secret),
//                                 "joiner", GroupContext, KDF.Nh)
CryptoResult<base::SecretBytes> derive_joiner_secret(base::ByteView init_secret, base::ByteView commit_secret,
                                                     base::ByteView group_context);

// welcome_secret = DeriveSecret(KDF.Extract(joiner_secret, psk_secret), "welcome"):
// a joiner needs it before it can read the GroupContext.
CryptoResult<base::SecretBytes> derive_welcome_secret(base::ByteView joiner_secret, base::ByteView psk_secret);

// The epoch's secrets from its joiner secret (a joiner from a Welcome).
CryptoResult<EpochSecrets> key_schedule_from_joiner(base::ByteView joiner_secret, base::ByteView psk_secret,
                                                    base::ByteView group_context);

// The epoch's secrets from the previous epoch's init secret (a commit; for a
// new group, a random init secret with zero commit and PSK secrets).
CryptoResult<EpochSecrets> key_schedule_from_init(base::ByteView init_secret, base::ByteView commit_secret,
                                                  base::ByteView psk_secret, base::ByteView group_context);

// RFC 9420 §12.4.3.1: the AEAD key and nonce that encrypt a Welcome's GroupInfo.
struct WelcomeKeyNonce {
  base::SecretBytes key;    // ExpandWithLabel(welcome_secret, "key", "", AEAD.Nk)
  base::SecretBytes nonce;  // ExpandWithLabel(welcome_secret, "nonce", "", AEAD.Nn)
};
CryptoResult<WelcomeKeyNonce> welcome_key_nonce(base::ByteView welcome_secret);

// MLS-Exporter(Label, Context, Length) (RFC 9420 §8.5) =
//   ExpandWithLabel(DeriveSecret(exporter_secret, Label), "exported", Hash(Context), Length)
CryptoResult<base::SecretBytes> mls_exporter(base::ByteView exporter_secret, std::string_view label,
                                             base::ByteView context, size_t length);

// MLS-Exporter for one epoch and one label: DeriveSecret(exporter_secret,
// Label) is derived once and kept keyed in an HMAC, and the KDFLabel of
// "exported" is encoded once, so that each secret exported under the label
// (one per member, say) costs one hash of its context and one HMAC per 32
// bytes. Same results as mls_exporter.
class Exporter {
 public:
  static CryptoResult<Exporter> create(base::ByteView exporter_secret, std::string_view label);
  CryptoResult<base::SecretBytes> derive(base::ByteView context, size_t length);

 private:
  Exporter(crypto::HmacSha256 labelled, base::Bytes info) : labelled_(std::move(labelled)), info_(std::move(info)) {}
  crypto::HmacSha256 labelled_;
  // KDFLabel{Length, "MLS 1.0 exported", Hash(Context)}: the length (its
  // first two bytes) and the hash (its last kHashSize) are set per export.
  base::Bytes info_;
};

// external_priv, external_pub = KEM.DeriveKeyPair(external_secret). Costs a
// scalar multiplication, so it is derived only when asked for.
CryptoResult<HpkePrivateKey> external_key_pair(base::ByteView external_secret);

// confirmation_tag = MAC(confirmation_key, confirmed_transcript_hash) (RFC 9420 §6.1)
CryptoResult<base::Bytes> confirmation_tag(base::ByteView confirmation_key, base::ByteView confirmed_transcript_hash);
// True when `tag` is the confirmation tag; compared in constant time.
bool verify_confirmation_tag(base::ByteView confirmation_key, base::ByteView confirmed_transcript_hash,
                             base::ByteView tag);

// membership_tag = MAC(membership_key, AuthenticatedContentTBM) (RFC 9420 §6.2)
CryptoResult<base::Bytes> membership_tag(base::ByteView membership_key, base::ByteView authenticated_content_tbm);
// True when `tag` is the membership tag; compared in constant time.
bool verify_membership_tag(base::ByteView membership_key, base::ByteView authenticated_content_tbm, base::ByteView tag);

// Transcript hashes (RFC 9420 §8.2), both "" before the first commit:
//   confirmed_[n] = Hash(interim_[n-1] || ConfirmedTranscriptHashInput_[n])
//   interim_[n]   = Hash(confirmed_[n] || InterimTranscriptHashInput_[n])
// where InterimTranscriptHashInput is struct { MAC confirmation_tag; },
// i.e. the tag as opaque<V>.
CryptoResult<base::Bytes> confirmed_transcript_hash(base::ByteView interim_transcript_hash,
                                                    base::ByteView confirmed_transcript_hash_input);
CryptoResult<base::Bytes> interim_transcript_hash(base::ByteView confirmed_transcript_hash,
                                                  base::ByteView confirmation_tag);

}  // namespace mls
