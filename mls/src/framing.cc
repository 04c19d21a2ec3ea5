/*
 * Signs framed content, wraps it as a public or private message, and reverses both. Sending runs
 * sign_content and then protect_public or protect_private; receiving runs the matching unprotect
 * function and then verify_content_signature, which the unprotect functions do not call. Public
 * messages from members carry a membership tag, while private ones are encrypted with a key from
 * the secret tree and hide the sender under a second key. Both ends rebuild the signed bytes and
 * the associated data from message fields, so any difference in those fields makes a check fail.
 */
#include "mls/framing.h"

#include <algorithm>

#include "crypto/aead.h"
#include "mls/key_schedule.h"

namespace mls {

namespace {

// Signing and verifying must use the same label, or no signature matches.
constexpr std::string_view kFramedContentLabel = "FramedContentTBS";

template <class T>
FramingResult<base::Bytes> encode_or_fail(const T& value) {
  return TRY_WRAP(tls::serialize(value), framing_error::Codec);
}

FramedContentTBS to_be_signed(WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  FramedContentTBS tbs{ProtocolVersion::mls10, wire_format, content, std::nullopt};
  // Attaches the context under the same condition the encoder checks; setting it for other senders
  // would be an internal fault there.
  if (FramedContentTBS::has_context(content.sender.sender_type())) tbs.context = context;
  return tbs;
}

FramingResult<base::Bytes> authenticated_content_tbm(const AuthenticatedContent& content, const GroupContext& context) {
  return encode_or_fail(
      AuthenticatedContentTBM{to_be_signed(content.wire_format, content.content, context), content.auth});
}

bool is_member(const FramedContent& content) { return content.sender.sender_type() == SenderType::member; }

// The content nonce: the ratchet's nonce with the reuse guard XORed into its
// first four bytes (RFC 9420 §6.3.1).
base::SecretBytes guarded_nonce(const base::SecretBytes& nonce, const std::array<uint8_t, 4>& reuse_guard) {
  // Works on a copy, so the ratchet's nonce stays as it was. A nonce byte 0x0f with guard byte
  // 0xf0 becomes 0xff, and bytes from index 4 on are unchanged. The nonce must have at least four
  // bytes.
  base::SecretBytes out = nonce;
  for (size_t i = 0; i < reuse_guard.size(); ++i) out[i] ^= reuse_guard[i];
  return out;
}

FramingResult<base::Bytes> seal(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                                base::ByteView plaintext) {
  return TRY_WRAP(lift(crypto::aes128gcm_seal(key, nonce, aad, plaintext)), framing_error::Crypto);
}

FramingResult<base::SecretBytes> open(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                                      base::ByteView ciphertext) {
  return TRY_WRAP(lift(crypto::aes128gcm_open(key, nonce, aad, ciphertext)), framing_error::Crypto);
}

SenderDataAAD sender_data_aad(const base::Bytes& group_id, uint64_t epoch, ContentType content_type) {
  return {group_id, epoch, content_type};
}

}  // namespace

// The confirmation tag is left empty, and the signature does not cover it. For a commit the caller
// has to fill it in before the authentication data is encoded, because the encoder faults on a
// commit without one.
FramingResult<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                                 const GroupContext& context, const SigningKey& key) {
  base::Bytes tbs = TRY(encode_or_fail(to_be_signed(wire_format, content, context)));
  base::Bytes signature = TRY_WRAP(key.sign_with_label(kFramedContentLabel, tbs), framing_error::Crypto);
  return AuthenticatedContent{wire_format, std::move(content), FramedContentAuthData{std::move(signature), {}}};
}

FramingResult<void> verify_content_signature(const AuthenticatedContent& content, const GroupContext& context,
                                             const VerifyingKey& key) {
  base::Bytes tbs = TRY(encode_or_fail(to_be_signed(content.wire_format, content.content, context)));
  // The signature is checked over bytes rebuilt from the content and the caller's context, so the
  // context must be that of the epoch the message was signed in.
  if (!key.verify_with_label(kFramedContentLabel, tbs, content.auth.signature)) {
    return base::fail(framing_error::InvalidSignature{});
  }
  return {};
}

FramingResult<PublicMessage> protect_public(AuthenticatedContent content, const GroupContext& context,
                                            base::ByteView membership_key) {
  // The wire format is part of the signed bytes, so content signed for one format cannot be sent
  // in the other.
  if (content.wire_format != WireFormat::mls_public_message) return base::fail(framing_error::WireFormatMismatch{});
  if (content.content.content_type() == ContentType::application) {
    return base::fail(framing_error::ApplicationDataInPublicMessage{});
  }
  std::optional<base::Bytes> tag;
  if (is_member(content.content)) {
    // The tag is computed before the content and authentication data are moved into the result,
    // since it is taken over both.
    base::Bytes tbm = TRY(authenticated_content_tbm(content, context));
    tag = TRY_WRAP(membership_tag(membership_key, tbm), framing_error::Crypto);
  }
  return PublicMessage{std::move(content.content), std::move(content.auth), std::move(tag)};
}

FramingResult<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                     base::ByteView membership_key) {
  if (message.content.content_type() == ContentType::application) {
    return base::fail(framing_error::ApplicationDataInPublicMessage{});
  }
  // Restores the wire format, which the message itself does not carry but the signature and
  // membership tag cover.
  AuthenticatedContent content{WireFormat::mls_public_message, message.content, message.auth};
  if (is_member(message.content)) {
    base::Bytes tbm = TRY(authenticated_content_tbm(content, context));
    // A missing tag and a wrong one give the same error. Senders that are not members skip this
    // check and rest on their signature alone.
    if (!message.membership_tag || !verify_membership_tag(membership_key, tbm, *message.membership_tag)) {
      return base::fail(framing_error::InvalidMembershipTag{});
    }
  }
  return content;
}

// Encrypts in two layers: first the content under a ratchet key, then the sender data under a key
// derived from that ciphertext. The order cannot be swapped, because the second key needs the
// finished first ciphertext.
FramingResult<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                              base::ByteView sender_data_secret, size_t padding) {
  if (content.wire_format != WireFormat::mls_private_message) {
    return base::fail(framing_error::WireFormatMismatch{});
  }
  const auto* sender = std::get_if<MemberSender>(&content.content.sender.content);
  if (sender == nullptr) return base::fail(framing_error::SenderNotMember{});
  const FramedContent& framed = content.content;
  const ContentType content_type = framed.content_type();

  RatchetKey key =
      TRY_WRAP(tree.next(LeafIndex{sender->leaf_index}, ratchet_type(content_type)), framing_error::SecretTree);
  // The leaf index and generation tell the receiver which ratchet key to look up.
  SenderData sender_data{sender->leaf_index, key.generation, {}};
  // A fresh random guard makes a repeated nonce unlikely even if the same ratchet key and nonce
  // were used twice, for instance after restoring an old state.
  base::Bytes reuse_guard = TRY_WRAP(random_bytes(sender_data.reuse_guard.size()), framing_error::Crypto);
  std::copy(reuse_guard.begin(), reuse_guard.end(), sender_data.reuse_guard.begin());

  tls::Writer plaintext_writer;
  PrivateMessageContent{framed.content, content.auth, padding}.encode(plaintext_writer);
  // The writer records failure instead of returning it, so it must be checked before its bytes are
  // used.
  if (plaintext_writer.failed()) return base::fail(framing_error::Codec{tls::CodecError::VectorTooLong});
  // The associated data ties the clear header fields to the ciphertext; changing one of them in
  // transit makes opening fail.
  base::Bytes aad =
      TRY(encode_or_fail(PrivateContentAAD{framed.group_id, framed.epoch, content_type, framed.authenticated_data}));
  base::Bytes ciphertext =
      TRY(seal(key.key, guarded_nonce(key.nonce, sender_data.reuse_guard), aad, plaintext_writer.bytes()));

  SenderDataKeyNonce sender_key =
      TRY_WRAP(sender_data_key_nonce(sender_data_secret, ciphertext), framing_error::Crypto);
  base::Bytes sender_aad = TRY(encode_or_fail(sender_data_aad(framed.group_id, framed.epoch, content_type)));
  base::Bytes sender_plaintext = TRY(encode_or_fail(sender_data));
  base::Bytes encrypted_sender_data = TRY(seal(sender_key.key, sender_key.nonce, sender_aad, sender_plaintext));

  return PrivateMessage{
      framed.group_id,      framed.epoch, content_type, framed.authenticated_data, std::move(encrypted_sender_data),
      std::move(ciphertext)};
}

// Opens without touching the tree, which is const here. The key it found is returned with the
// content so that the caller decides when to consume it.
FramingResult<OpenedPrivateMessage> open_private(const PrivateMessage& message, const SecretTree& tree,
                                                 base::ByteView sender_data_secret) {
  // Undoes protect_private from the outside in: the ciphertext yields the sender data key, and the
  // sender data then names the ratchet key for the content.
  SenderDataKeyNonce sender_key =
      TRY_WRAP(sender_data_key_nonce(sender_data_secret, message.ciphertext), framing_error::Crypto);
  base::Bytes sender_aad = TRY(encode_or_fail(sender_data_aad(message.group_id, message.epoch, message.content_type)));
  base::SecretBytes sender_plaintext =
      TRY(open(sender_key.key, sender_key.nonce, sender_aad, message.encrypted_sender_data));
  SenderData sender_data = TRY_WRAP(tls::deserialize<SenderData>(sender_plaintext), framing_error::Codec);

  FoundKey found =
      TRY_WRAP(tree.find(LeafIndex{sender_data.leaf_index}, ratchet_type(message.content_type), sender_data.generation),
               framing_error::SecretTree);
  base::Bytes aad = TRY(encode_or_fail(
      PrivateContentAAD{message.group_id, message.epoch, message.content_type, message.authenticated_data}));
  base::SecretBytes plaintext =
      TRY(open(found.key.key, guarded_nonce(found.key.nonce, sender_data.reuse_guard), aad, message.ciphertext));
  PrivateMessageContent decrypted =
      TRY_WRAP(PrivateMessageContent::decode(plaintext, message.content_type), framing_error::Codec);

  // Rebuilds the content as the sender signed it, taking the header fields from the message and
  // the sender from the decrypted data. Verification fails if any of them differs from what was
  // signed.
  FramedContent framed{message.group_id, message.epoch, Sender::member(sender_data.leaf_index),
                       message.authenticated_data, std::move(decrypted.content)};
  return OpenedPrivateMessage{
      AuthenticatedContent{WireFormat::mls_private_message, std::move(framed), std::move(decrypted.auth)},
      std::move(found)};
}

FramingResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                                      base::ByteView sender_data_secret) {
  OpenedPrivateMessage opened = TRY(open_private(message, tree, sender_data_secret));
  // The key is consumed after opening has succeeded, so a message that fails to decrypt does not
  // use up the key of a genuine one.
  TRY_WRAP_VOID(tree.consume(std::move(opened.key)), framing_error::SecretTree);
  return std::move(opened.content);
}

FramingResult<base::Bytes> confirmed_transcript_hash_after(base::ByteView interim_transcript_hash_before,
                                                           const AuthenticatedContent& commit) {
  if (commit.content.content_type() != ContentType::commit) return base::fail(framing_error::NotACommit{});
  // The input includes the signature but leaves out the confirmation tag, which is itself computed
  // from this hash and so cannot be part of it.
  base::Bytes input =
      TRY(encode_or_fail(ConfirmedTranscriptHashInput{commit.wire_format, commit.content, commit.auth.signature}));
  return TRY_WRAP(confirmed_transcript_hash(interim_transcript_hash_before, input), framing_error::Crypto);
}

}  // namespace mls
