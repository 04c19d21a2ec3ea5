#include "mls/welcome_protection.h"

#include "crypto/aead.h"
#include "mls/key_schedule.h"

namespace mls {

namespace {

constexpr std::string_view kGroupInfoLabel = "GroupInfoTBS";
constexpr std::string_view kWelcomeLabel = "Welcome";

template <class T>
WelcomeResult<base::Bytes> encode_or_fail(const T& value) {
  return TRY_WRAP(tls::serialize(value), framing_error::Codec);
}

// An upper bound of the encoded size of `extensions`.
size_t encoded_size_bound(const ExtensionList& extensions) {
  size_t size = base::kMaxVectorPrefixSize;
  for (const Extension& e : extensions.extensions) size += 2 + base::kMaxVectorPrefixSize + e.extension_data.size();
  return size;
}

// GroupInfoTBS, encoded from the GroupInfo's own fields into a buffer sized
// for it at once: its extensions usually carry the whole ratchet tree, which
// is neither copied into a GroupInfoTBS first nor moved as the buffer grows.
WelcomeResult<base::Bytes> encode_to_be_signed(const GroupInfo& info) {
  const GroupContext& context = info.group_context;
  tls::Writer w;
  w.reserve(64 + 4 * base::kMaxVectorPrefixSize + context.group_id.size() + context.tree_hash.size() +
            context.confirmed_transcript_hash.size() + encoded_size_bound(context.extensions) +
            encoded_size_bound(info.extensions) + info.confirmation_tag.size());
  tls::encode(w, context);
  tls::encode(w, info.extensions);
  tls::encode(w, info.confirmation_tag);
  tls::encode(w, info.signer);
  if (w.failed()) return base::fail(framing_error::Codec{tls::CodecError::VectorTooLong});
  return w.take();
}

}  // namespace

WelcomeResult<GroupInfo> sign_group_info(GroupInfo info, const SigningKey& key) {
  const base::Bytes tbs = TRY(encode_to_be_signed(info));
  info.signature = TRY_WRAP(key.sign_with_label(kGroupInfoLabel, tbs), framing_error::Crypto);
  return info;
}

WelcomeResult<void> verify_group_info_signature(const GroupInfo& info, const VerifyingKey& key) {
  const base::Bytes tbs = TRY(encode_to_be_signed(info));
  if (!key.verify_with_label(kGroupInfoLabel, tbs, info.signature)) {
    return base::fail(welcome_error::InvalidGroupInfoSignature{});
  }
  return {};
}

WelcomeResult<base::Bytes> encrypt_group_info(const GroupInfo& info, base::ByteView welcome_secret) {
  base::Bytes plaintext = TRY(encode_or_fail(info));
  WelcomeKeyNonce key = TRY_WRAP(welcome_key_nonce(welcome_secret), framing_error::Crypto);
  return TRY_WRAP(lift(crypto::aes128gcm_seal(key.key, key.nonce, {}, plaintext)), framing_error::Crypto);
}

WelcomeResult<GroupInfo> decrypt_group_info(const Welcome& welcome, base::ByteView welcome_secret) {
  return std::move(TRY(open_group_info(welcome, welcome_secret)).info);
}

WelcomeResult<ReceivedGroupInfo> open_group_info(const Welcome& welcome, base::ByteView welcome_secret) {
  WelcomeKeyNonce key = TRY_WRAP(welcome_key_nonce(welcome_secret), framing_error::Crypto);
  base::SecretBytes plaintext = TRY_WRAP(
      lift(crypto::aes128gcm_open(key.key, key.nonce, {}, welcome.encrypted_group_info)), framing_error::Crypto);
  GroupInfo info = TRY_WRAP(tls::deserialize<GroupInfo>(plaintext), framing_error::Codec);
  return ReceivedGroupInfo{std::move(info), std::move(plaintext)};
}

WelcomeResult<void> verify_group_info_signature(const ReceivedGroupInfo& received, const VerifyingKey& key) {
  // The encoding decoded to exactly this GroupInfo, lengths in their
  // shortest form: it ends with the signature and its length prefix, and
  // what comes before is the GroupInfoTBS.
  const base::Bytes& signature = received.info.signature;
  uint8_t prefix[base::kMaxVectorPrefixSize];
  const size_t signature_field = base::vector_prefix(signature.size(), prefix) + signature.size();
  const base::ByteView encoding = received.encoding;
  if (signature_field > encoding.size()) return base::fail(welcome_error::InvalidGroupInfoSignature{});
  const base::ByteView tbs = encoding.first(encoding.size() - signature_field);
  if (!key.verify_with_label(kGroupInfoLabel, tbs, signature)) {
    return base::fail(welcome_error::InvalidGroupInfoSignature{});
  }
  return {};
}

WelcomeResult<HPKECiphertext> encrypt_group_secrets(const GroupSecrets& secrets, base::ByteView init_key,
                                                    base::ByteView encrypted_group_info) {
  return encrypt_group_secrets(secrets, init_key, TRY(group_secrets_encryption(encrypted_group_info)));
}

WelcomeResult<LabeledEncryption> group_secrets_encryption(base::ByteView encrypted_group_info) {
  return TRY_WRAP(LabeledEncryption::create(kWelcomeLabel, encrypted_group_info), framing_error::Crypto);
}

WelcomeResult<HPKECiphertext> encrypt_group_secrets(const GroupSecrets& secrets, base::ByteView init_key,
                                                    const LabeledEncryption& encryption) {
  // The encoding holds the joiner and path secrets: keep them in wiped
  // memory only. The writer's buffer is sized beforehand from an encoding of
  // the same shape without them (plus the room of the open vectors' length
  // prefixes), so that growing it never frees a block holding them.
  GroupSecrets shape{base::SecretBytes(secrets.joiner_secret.size()), std::nullopt, secrets.psks};
  if (secrets.path_secret) shape.path_secret = PathSecret{base::SecretBytes(secrets.path_secret->path_secret.size())};
  const base::Bytes shape_bytes = TRY(encode_or_fail(shape));
  tls::Writer w;
  w.reserve(shape_bytes.size() + 16);
  tls::encode(w, secrets);
  if (w.failed()) return base::fail(framing_error::Codec{tls::CodecError::VectorTooLong});
  base::Bytes encoded = w.take();
  base::SecretBytes plaintext = base::to_secret(encoded);
  base::secure_wipe(encoded.data(), encoded.size());
  return TRY_WRAP(encryption.encrypt(init_key, plaintext), framing_error::Crypto);
}

WelcomeResult<GroupSecrets> decrypt_group_secrets(const Welcome& welcome, const KeyPackageRef& key_package,
                                                  const HpkePrivateKey& init_key) {
  const EncryptedGroupSecrets* entry = welcome.find(key_package);
  if (entry == nullptr) return base::fail(welcome_error::NoEntryForKeyPackage{});
  base::SecretBytes plaintext = TRY_WRAP(
      init_key.decrypt_with_label(kWelcomeLabel, welcome.encrypted_group_info,
                                  entry->encrypted_group_secrets.kem_output, entry->encrypted_group_secrets.ciphertext),
      framing_error::Crypto);
  return TRY_WRAP(tls::deserialize<GroupSecrets>(plaintext), framing_error::Codec);
}

}  // namespace mls
