/*
 * Encrypts to a P-256 public key with HPKE in base mode (RFC 9180), using HKDF-SHA256 and
 * AES-128-GCM. The sender combines an ephemeral key with the recipient's key into a shared secret,
 * and the recipient rebuilds it from enc and its private key. Both sides run that secret and the
 * hashed info through key_schedule, which gives a Context holding the AEAD, a base nonce and an
 * exporter secret. The Context numbers its messages, so the receiver has to open them in the order
 * they were sealed. seal_base and open_base use a Context for a single message.
 */
#include "mls/hpke.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "crypto/hash.h"

namespace mls::hpke {

namespace {

using base::ByteView;
using base::SecretBytes;

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr uint8_t kModeBase = 0x00;
constexpr size_t kPrivateKeySize = crypto::kP256PrivateKeySize;

void append(SecretBytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }
void append(SecretBytes& out, std::string_view part) { append(out, base::view(part)); }
void append_u16(SecretBytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// suite_id of the KEM ("KEM" || kem_id) and of the whole HPKE suite
// ("HPKE" || kem_id || kdf_id || aead_id), RFC 9180 §4.1 and §5.1.
ByteView kem_suite_id() {
  // Static, because the returned view points at these bytes after the call has ended.
  static constexpr uint8_t kId[] = {'K', 'E', 'M', kKemId >> 8, kKemId & 0xff};
  return kId;
}

ByteView hpke_suite_id() {
  static constexpr uint8_t kId[] = {'H',           'P',         'K',           'E',          kKemId >> 8,
                                    kKemId & 0xff, kKdfId >> 8, kKdfId & 0xff, kAeadId >> 8, kAeadId & 0xff};
  return kId;
}

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id || label || ikm),
// with ikm the concatenation of `ikm` (hashed in place, not copied).
CryptoResult<SecretBytes> labeled_extract(ByteView suite_id, ByteView salt, std::string_view label,
                                          std::initializer_list<ByteView> ikm) {
  constexpr size_t kMaxPieces = 5;
  // Has to come before the copy below, which has room for five pieces after the three fixed ones.
  if (ikm.size() > kMaxPieces) base::internal_fault("too many pieces of a labeled input");
  std::array<ByteView, 3 + kMaxPieces> parts{base::view(kVersionLabel), suite_id, base::view(label)};
  std::copy(ikm.begin(), ikm.end(), parts.begin() + 3);
  // Hands over only the slots that were filled: with one ikm piece that is 4 of the 8, hashed in
  // this order.
  return lift(crypto::hkdf_extract(salt, std::span<const ByteView>(parts.data(), 3 + ikm.size())));
}

CryptoResult<SecretBytes> labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  return labeled_extract(suite_id, salt, label, std::initializer_list<ByteView>{ikm});
}

// LabeledExpand(prk, label, info, L) =
//   Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L)
// with the PRK keyed into an HMAC already (one key for several expansions).
CryptoResult<SecretBytes> labeled_expand(ByteView suite_id, crypto::HmacSha256& prk, std::string_view label,
                                         ByteView info, size_t length) {
  if (length > kMaxExportSize) return base::fail(MlsCryptoError::OutputTooLong);
  SecretBytes labeled_info;
  labeled_info.reserve(2 + kVersionLabel.size() + suite_id.size() + label.size() + info.size());
  // The length goes into the expanded input as well, so 16 and 32 bytes asked for under one label
  // and info are unrelated outputs, and the shorter is not a prefix of the longer.
  append_u16(labeled_info, static_cast<uint16_t>(length));
  append(labeled_info, kVersionLabel);
  append(labeled_info, suite_id);
  append(labeled_info, label);
  append(labeled_info, info);
  return lift(crypto::hkdf_expand(prk, labeled_info, length));
}

CryptoResult<SecretBytes> labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                                         size_t length) {
  crypto::HmacSha256 keyed = TRY(lift(crypto::HmacSha256::create(prk)));
  return labeled_expand(suite_id, keyed, label, info, length);
}

// DHKEM ExtractAndExpand (RFC 9180 §4.1).
CryptoResult<SecretBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  const ByteView suite_id = kem_suite_id();
  const SecretBytes eae_prk = TRY(labeled_extract(suite_id, {}, "eae_prk", dh));
  return labeled_expand(suite_id, eae_prk, "shared_secret", kem_context, kSecretSize);
}

// DeserializePublicKey (RFC 9180 §7.1.1) takes only 65-byte uncompressed
// points on the curve.
CryptoResult<crypto::P256PublicKey> deserialize_public_key(ByteView public_key) {
  // The size is tested first, so an empty input never reaches public_key[0]. 0x04 marks an
  // uncompressed point.
  if (public_key.size() != kEncSize || public_key[0] != 0x04) return base::fail(MlsCryptoError::InvalidPublicKey);
  return lift(crypto::P256PublicKey::create(public_key));
}

struct Encapsulation {
  SecretBytes shared_secret;
  base::Bytes enc;
};

// Encap with a given ephemeral key.
CryptoResult<Encapsulation> encap(const crypto::P256PublicKey& recipient, const crypto::P256PrivateKey& ephemeral) {
  const SecretBytes dh = TRY(lift(ephemeral.agree(recipient)));
  SecretBytes kem_context;
  kem_context.reserve(2 * kEncSize);
  // The ephemeral key first, then the recipient's: setup_base_r has to build the same bytes or the
  // two sides derive different secrets.
  append(kem_context, ephemeral.public_key());
  append(kem_context, recipient.bytes());
  return Encapsulation{TRY(extract_and_expand(dh, kem_context)), ephemeral.public_key()};
}

CryptoResult<SenderContext> setup_sender(const crypto::P256PublicKey& recipient, const InfoHash& info,
                                         const crypto::P256PrivateKey& ephemeral) {
  Encapsulation encapsulation = TRY(encap(recipient, ephemeral));
  Context context = TRY(key_schedule(encapsulation.shared_secret, info));
  return SenderContext{std::move(encapsulation.enc), std::move(context)};
}

// A fresh ephemeral key, parsed as it is made.
CryptoResult<crypto::P256PrivateKey> generate_ephemeral_key() {
  crypto::P256ParsedKeyPair pair = TRY(lift(crypto::p256_generate_parsed()));
  return std::move(pair.key);
}

// RFC 9180 §7.1.3 DeriveKeyPair's candidate loop: `make(candidate)` fails
// with InvalidPrivateKey for a candidate outside [1, order).
template <class Make>
auto derive_from_candidates(ByteView ikm, Make make)
    -> CryptoResult<typename decltype(make(std::declval<SecretBytes&>()))::value_type> {
  const ByteView suite_id = kem_suite_id();
  const SecretBytes dkp_prk = TRY(labeled_extract(suite_id, {}, "dkp_prk", ikm));
  // The counter is wider than a byte so that it can reach 256 and end the loop; a uint8_t would
  // wrap from 255 to 0. Each value is the info of one expansion, so every try derives a new
  // candidate, yet the same ikm leads to the same key.
  for (unsigned counter = 0; counter <= 255; ++counter) {
    const uint8_t counter_byte[1] = {static_cast<uint8_t>(counter)};
    // The P-256 bitmask is 0xFF: the candidate is used as it comes.
    SecretBytes candidate = TRY(labeled_expand(suite_id, dkp_prk, "candidate", counter_byte, kPrivateKeySize));
    auto made = make(candidate);
    if (made.has_value()) return std::move(made).value();
    // Only an out-of-range candidate is worth another try; any other failure ends the search at
    // once.
    if (made.error() != crypto::CryptoError::InvalidPrivateKey) return base::fail(from_crypto(made.error()));
  }
  return base::fail(MlsCryptoError::DeriveKeyPairFailed);
}

// Base mode has no PSK, so its psk_id_hash = LabeledExtract("", "psk_id_hash", "")
// is the same for every context: computed once (again only if that failed).
CryptoResult<SecretBytes> base_mode_psk_id_hash() {
  const auto compute = [] { return labeled_extract(hpke_suite_id(), {}, "psk_id_hash", ByteView()); };
  // Initialized by the first call, with concurrent callers waiting for it. A failure is stored as
  // nullopt for the life of the process, and each later call then computes the hash itself and can
  // report its own error.
  static const std::optional<SecretBytes> cached = [&]() -> std::optional<SecretBytes> {
    auto hash = compute();
    if (!hash.has_value()) return std::nullopt;
    return std::move(hash).value();
  }();
  if (cached) return *cached;
  return compute();
}

}  // namespace

CryptoResult<KeyPair> generate_key_pair() {
  crypto::P256KeyPair pair = TRY(lift(crypto::p256_generate()));
  return KeyPair{std::move(pair.private_key), std::move(pair.public_key)};
}

CryptoResult<KeyPair> derive_key_pair(ByteView ikm) {
  return derive_from_candidates(ikm, [](SecretBytes& candidate) -> crypto::Result<KeyPair> {
    // Must run before the candidate is moved. It also does the range check: its InvalidPrivateKey
    // is what sends the loop on to the next counter.
    base::Bytes public_key = TRY(crypto::p256_public_key(candidate));
    return KeyPair{std::move(candidate), std::move(public_key)};
  });
}

// Tries the same candidates as derive_key_pair but returns the private key parsed, ready for key
// agreement.
CryptoResult<crypto::P256ParsedKeyPair> derive_parsed_key_pair(ByteView ikm) {
  return derive_from_candidates(ikm, [](SecretBytes& candidate) -> crypto::Result<crypto::P256ParsedKeyPair> {
    crypto::P256PrivateKey key = TRY(crypto::P256PrivateKey::create(candidate));
    return crypto::P256ParsedKeyPair{std::move(candidate), std::move(key)};
  });
}

Context::Context(crypto::Aes128Gcm aead, SecretBytes base_nonce, SecretBytes exporter_secret)
    : aead_(std::move(aead)), base_nonce_(std::move(base_nonce)), exporter_secret_(std::move(exporter_secret)) {}

CryptoResult<InfoHash> hash_info(ByteView info) { return hash_info(std::initializer_list<ByteView>{info}); }

// The pieces are hashed as one string, so {a, b} gives the same hash as a and b joined, and there
// can be at most five. The result does not depend on the recipient, so one InfoHash serves many
// seals.
CryptoResult<InfoHash> hash_info(std::initializer_list<ByteView> info) {
  return InfoHash{TRY(labeled_extract(hpke_suite_id(), {}, "info_hash", info))};
}

CryptoResult<Context> key_schedule(ByteView shared_secret, ByteView info) {
  return key_schedule(shared_secret, TRY(hash_info(info)));
}

CryptoResult<Context> key_schedule(ByteView shared_secret, const InfoHash& info) {
  const ByteView suite_id = hpke_suite_id();
  SecretBytes context;
  context.reserve(1 + 2 * kHashSize);
  context.push_back(kModeBase);
  append(context, TRY(base_mode_psk_id_hash()));
  append(context, info.value);
  // The shared secret is the salt here, and the ikm is the PSK, which is empty in base mode.
  const SecretBytes secret = TRY(labeled_extract(suite_id, shared_secret, "secret", ByteView()));
  // Keyed once for the three expansions below, which share the context as info and differ by label
  // and length.
  crypto::HmacSha256 keyed = TRY(lift(crypto::HmacSha256::create(secret)));
  const SecretBytes key = TRY(labeled_expand(suite_id, keyed, "key", context, kKeySize));
  SecretBytes base_nonce = TRY(labeled_expand(suite_id, keyed, "base_nonce", context, kNonceSize));
  SecretBytes exporter_secret = TRY(labeled_expand(suite_id, keyed, "exp", context, kHashSize));
  crypto::Aes128Gcm aead = TRY(lift(crypto::Aes128Gcm::create(key)));
  return Context(std::move(aead), std::move(base_nonce), std::move(exporter_secret));
}

// Gives the nonce for the current number without advancing it: seal and open count up themselves,
// once the AEAD call has succeeded.
CryptoResult<std::array<uint8_t, kNonceSize>> Context::next_nonce() const {
  // RFC 9180 limits the number to 2^96 - 1; a 64-bit counter ends first.
  if (sequence_number_ == UINT64_MAX) return base::fail(MlsCryptoError::MessageLimitReached);
  std::array<uint8_t, kNonceSize> nonce;
  std::copy(base_nonce_.begin(), base_nonce_.end(), nonce.begin());
  // XORs the number into the last 8 bytes, lowest byte last. Number 0x0102 changes nonce[11] by
  // 0x02 and nonce[10] by 0x01; number 0 leaves the base nonce as it is.
  for (size_t i = 0; i < 8; ++i) {
    nonce[kNonceSize - 1 - i] ^= static_cast<uint8_t>(sequence_number_ >> (8 * i));
  }
  return nonce;
}

CryptoResult<base::Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  const auto nonce = TRY(next_nonce());
  // The ciphertext is followed by its 16-byte tag, so 5 bytes of plaintext give 21 bytes. The
  // plaintext is encrypted in place in this buffer.
  base::Bytes out(plaintext.size() + kTagSize);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  TRY_VOID(lift(aead_.seal(nonce, aad, base::MutableByteView(out.data(), plaintext.size()),
                           std::span<uint8_t, kTagSize>(out.data() + plaintext.size(), kTagSize))));
  // Only after success, so a failed call uses up no number and the receiver's count still matches.
  ++sequence_number_;
  return out;
}

CryptoResult<SecretBytes> Context::open(ByteView aad, ByteView ciphertext) {
  // Without this, body_size would wrap around for a short input. Exactly kTagSize bytes is allowed
  // and stands for an empty plaintext.
  if (ciphertext.size() < kTagSize) return base::fail(MlsCryptoError::DecryptionFailed);
  const auto nonce = TRY(next_nonce());
  const size_t body_size = ciphertext.size() - kTagSize;
  SecretBytes plaintext(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(body_size));
  const bool authentic = TRY(lift(aead_.open(nonce, aad, plaintext, ciphertext.subspan(body_size))));
  if (!authentic) return base::fail(MlsCryptoError::DecryptionFailed);
  // A rejected message leaves the number alone, so the genuine one can still be opened after it.
  ++sequence_number_;
  return plaintext;
}

// Does not touch the sequence number: the same context and length give the same secret before and
// after messages, on both sides.
CryptoResult<SecretBytes> Context::export_secret(ByteView exporter_context, size_t length) const {
  return labeled_expand(hpke_suite_id(), exporter_secret_, "sec", exporter_context, length);
}

CryptoResult<SenderContext> setup_base_s(ByteView recipient_public_key, ByteView info) {
  const crypto::P256PublicKey recipient = TRY(deserialize_public_key(recipient_public_key));
  const crypto::P256PrivateKey ephemeral = TRY(generate_ephemeral_key());
  return setup_sender(recipient, TRY(hash_info(info)), ephemeral);
}

// The ephemeral key comes from ikm_e alone, so repeating ikm_e for the same recipient and info
// repeats the AEAD key and the nonces. Each setup needs its own ikm_e.
CryptoResult<SenderContext> setup_base_s_derand(ByteView recipient_public_key, ByteView info, ByteView ikm_e) {
  const crypto::P256PublicKey recipient = TRY(deserialize_public_key(recipient_public_key));
  const crypto::P256ParsedKeyPair ephemeral = TRY(derive_parsed_key_pair(ikm_e));
  return setup_sender(recipient, TRY(hash_info(info)), ephemeral.key);
}

CryptoResult<Context> setup_base_r(ByteView enc, const crypto::P256PrivateKey& recipient_key, ByteView info) {
  return setup_base_r(enc, recipient_key, TRY(hash_info(info)));
}

CryptoResult<Context> setup_base_r(ByteView enc, const crypto::P256PrivateKey& recipient_key, const InfoHash& info) {
  const crypto::P256PublicKey ephemeral = TRY(deserialize_public_key(enc));
  const SecretBytes dh = TRY(lift(recipient_key.agree(ephemeral)));
  SecretBytes kem_context;
  kem_context.reserve(2 * kEncSize);
  // The same order as in encap: the sender's ephemeral key, then our public key.
  append(kem_context, enc);
  append(kem_context, recipient_key.public_key());
  const SecretBytes shared_secret = TRY(extract_and_expand(dh, kem_context));
  return key_schedule(shared_secret, info);
}

CryptoResult<Sealed> seal_base(ByteView recipient_public_key, ByteView info, ByteView aad, ByteView plaintext) {
  return seal_base(recipient_public_key, TRY(hash_info(info)), aad, plaintext);
}

CryptoResult<Sealed> seal_base(ByteView recipient_public_key, const InfoHash& info, ByteView aad, ByteView plaintext) {
  return seal_base(TRY(deserialize_public_key(recipient_public_key)), info, aad, plaintext);
}

CryptoResult<Sealed> seal_base(const crypto::P256PublicKey& recipient, const InfoHash& info, ByteView aad,
                               ByteView plaintext) {
  // A new ephemeral key per message gives each one its own AEAD key, so all of them can be sealed
  // as the first of their Context.
  const crypto::P256PrivateKey ephemeral = TRY(generate_ephemeral_key());
  SenderContext sender = TRY(setup_sender(recipient, info, ephemeral));
  base::Bytes ciphertext = TRY(sender.context.seal(aad, plaintext));
  return Sealed{std::move(sender.enc), std::move(ciphertext)};
}

CryptoResult<SecretBytes> open_base(ByteView enc, const crypto::P256PrivateKey& recipient_key, ByteView info,
                                    ByteView aad, ByteView ciphertext) {
  return open_base(enc, recipient_key, TRY(hash_info(info)), aad, ciphertext);
}

// Opens only the first message of a Context, as seal_base makes it; a later one from a
// longer-lived SenderContext fails because its nonce differs.
CryptoResult<SecretBytes> open_base(ByteView enc, const crypto::P256PrivateKey& recipient_key, const InfoHash& info,
                                    ByteView aad, ByteView ciphertext) {
  Context context = TRY(setup_base_r(enc, recipient_key, info));
  return context.open(aad, ciphertext);
}

}  // namespace mls::hpke
