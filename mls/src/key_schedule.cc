/*
 * Derives the secrets of an MLS epoch and computes the tags and transcript hashes that go with
 * them. The init and commit secrets give the joiner secret, which together with the PSK secret
 * gives a member secret; that yields the welcome secret and, mixed with the group context, the
 * epoch secret whose labelled children fill EpochSecrets. The free functions share no state, while
 * an Exporter keeps a keyed HMAC and an info buffer between calls. Errors travel up through TRY,
 * except that the two verify functions turn them into false.
 */
#include "mls/key_schedule.h"

#include "crypto/constant_time.h"
#include "crypto/hash.h"
#include "mls/tls_codec.h"

namespace mls {

namespace {

using base::ByteView;
using base::SecretBytes;

CryptoResult<SecretBytes> expand_with_group_context(ByteView secret, std::string_view label, ByteView group_context) {
  return expand_with_label(secret, label, group_context, kHashSize);
}

// KDF.Extract(joiner_secret, psk_secret): the secret behind welcome_secret and epoch_secret.
CryptoResult<SecretBytes> member_secret(ByteView joiner_secret, ByteView psk_secret) {
  return kdf_extract(joiner_secret, psk_secret);
}

// DeriveSecret(secret, label) for several labels of one secret: the HMAC
// is keyed once, not once per label.
class SecretDeriver {
 public:
  static CryptoResult<SecretDeriver> create(ByteView secret) {
    return SecretDeriver(TRY(lift(crypto::HmacSha256::create(secret))));
  }
  CryptoResult<SecretBytes> derive(std::string_view label) {
    // Context and length are fixed here, so the secrets of one deriver differ by label alone and a
    // repeated label gives the same secret again.
    const base::Bytes info = TRY(kdf_label(label, {}, kHashSize));
    return lift(crypto::hkdf_expand(mac_, info, kHashSize));
  }

 private:
  explicit SecretDeriver(crypto::HmacSha256 mac) : mac_(std::move(mac)) {}
  crypto::HmacSha256 mac_;
};

// A tag that could not be computed counts as a mismatch, and the short-circuit keeps *expected
// from being read when it holds an error. The constant-time comparison does not show through its
// duration how much of a wrong tag was right.
bool tag_matches(const CryptoResult<base::Bytes>& expected, ByteView tag) {
  return expected.has_value() && crypto::constant_time_equal(*expected, tag);
}

}  // namespace

SecretBytes zero_secret() { return SecretBytes(kHashSize, 0); }

CryptoResult<SecretBytes> derive_joiner_secret(ByteView init_secret, ByteView commit_secret, ByteView group_context) {
  const SecretBytes extracted = TRY(kdf_extract(init_secret, commit_secret));
  return expand_with_group_context(extracted, "joiner", group_context);
}

CryptoResult<SecretBytes> derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  const SecretBytes member = TRY(member_secret(joiner_secret, psk_secret));
  return derive_secret(member, "welcome");
}

CryptoResult<EpochSecrets> key_schedule_from_joiner(ByteView joiner_secret, ByteView psk_secret,
                                                    ByteView group_context) {
  const SecretBytes member = TRY(member_secret(joiner_secret, psk_secret));
  // Unlike welcome_secret, this also binds the group context. A newcomer must be able to derive
  // welcome_secret first, because the context reaches it encrypted under keys made from that
  // secret.
  const SecretBytes epoch_secret = TRY(expand_with_group_context(member, "epoch", group_context));
  EpochSecrets secrets;
  secrets.joiner_secret = base::to_secret(joiner_secret);
  secrets.welcome_secret = TRY(derive_secret(member, "welcome"));
  // The secrets derived from here on are siblings, so the order of the calls does not affect their
  // values. The labels do: every member must use the same ones to arrive at the same epoch.
  SecretDeriver epoch = TRY(SecretDeriver::create(epoch_secret));
  secrets.sender_data_secret = TRY(epoch.derive("sender data"));
  secrets.encryption_secret = TRY(epoch.derive("encryption"));
  secrets.exporter_secret = TRY(epoch.derive("exporter"));
  secrets.external_secret = TRY(epoch.derive("external"));
  secrets.confirmation_key = TRY(epoch.derive("confirm"));
  secrets.membership_key = TRY(epoch.derive("membership"));
  secrets.resumption_psk = TRY(epoch.derive("resumption"));
  secrets.epoch_authenticator = TRY(epoch.derive("authentication"));
  secrets.init_secret = TRY(epoch.derive("init"));
  return secrets;
}

CryptoResult<EpochSecrets> key_schedule_from_init(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                                                  ByteView group_context) {
  const SecretBytes joiner_secret = TRY(derive_joiner_secret(init_secret, commit_secret, group_context));
  return key_schedule_from_joiner(joiner_secret, psk_secret, group_context);
}

CryptoResult<WelcomeKeyNonce> welcome_key_nonce(ByteView welcome_secret) {
  WelcomeKeyNonce out;
  out.key = TRY(expand_with_label(welcome_secret, "key", {}, kAeadKeySize));
  out.nonce = TRY(expand_with_label(welcome_secret, "nonce", {}, kAeadNonceSize));
  return out;
}

CryptoResult<SecretBytes> mls_exporter(ByteView exporter_secret, std::string_view label, ByteView context,
                                       size_t length) {
  Exporter exporter = TRY(Exporter::create(exporter_secret, label));
  return exporter.derive(context, length);
}

CryptoResult<Exporter> Exporter::create(ByteView exporter_secret, std::string_view label) {
  const SecretBytes labelled = TRY(derive_secret(exporter_secret, label));
  // Encoded once with length 0 and a zeroed context of kHashSize bytes. Both fields have a fixed
  // width and sit at the two ends of the encoding, so derive can overwrite them in place and leave
  // the label between them alone.
  base::Bytes info = TRY(kdf_label("exported", base::Bytes(kHashSize, 0), 0));
  return Exporter(TRY(lift(crypto::HmacSha256::create(labelled))), std::move(info));
}

CryptoResult<SecretBytes> Exporter::derive(ByteView context, size_t length) {
  // Refused before info_ is touched and before the length is narrowed to two bytes.
  if (length > kMaxKdfOutput) return base::fail(MlsCryptoError::OutputTooLong);
  const crypto::Digest context_hash = TRY(lift(crypto::sha256(context)));
  // The length is big-endian: 300 is 0x012C, so the bytes become 0x01 and 0x2C. Each call rewrites
  // length and hash, so nothing of an earlier derive remains, but calls on one Exporter must not
  // overlap.
  info_[0] = static_cast<uint8_t>(length >> 8);
  info_[1] = static_cast<uint8_t>(length);
  std::copy(context_hash.begin(), context_hash.end(), info_.end() - kHashSize);
  return lift(crypto::hkdf_expand(labelled_, info_, length));
}

CryptoResult<HpkePrivateKey> external_key_pair(ByteView external_secret) {
  return HpkePrivateKey::derive(external_secret);
}

CryptoResult<base::Bytes> confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return mac(confirmation_key, confirmed_transcript_hash);
}

bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash, ByteView tag) {
  return tag_matches(confirmation_tag(confirmation_key, confirmed_transcript_hash), tag);
}

CryptoResult<base::Bytes> membership_tag(ByteView membership_key, ByteView authenticated_content_tbm) {
  return mac(membership_key, authenticated_content_tbm);
}

bool verify_membership_tag(ByteView membership_key, ByteView authenticated_content_tbm, ByteView tag) {
  return tag_matches(membership_tag(membership_key, authenticated_content_tbm), tag);
}

CryptoResult<base::Bytes> confirmed_transcript_hash(ByteView interim_transcript_hash,
                                                    ByteView confirmed_transcript_hash_input) {
  tls::Writer input;
  input.raw(interim_transcript_hash);
  input.raw(confirmed_transcript_hash_input);
  return hash(input.bytes());
}

CryptoResult<base::Bytes> interim_transcript_hash(ByteView confirmed_transcript_hash, ByteView confirmation_tag) {
  tls::Writer input;
  input.raw(confirmed_transcript_hash);
  input.opaque(confirmation_tag);
  // The tag is written with a length prefix, which can fail; the check keeps an incomplete input
  // from being hashed.
  if (input.failed()) return base::fail(MlsCryptoError::InputTooLong);
  return hash(input.bytes());
}

}  // namespace mls
