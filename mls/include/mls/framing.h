// Message framing (RFC 9420 §6): signing content, the membership tag of a
// PublicMessage, the encryption of a PrivateMessage, and the transcript
// hash inputs that a commit contributes.
//
//   sender                                        receiver
//   FramedContent
//     sign_content (FramedContentTBS)             verify_content_signature
//     [commit: set auth.confirmation_tag]
//   AuthenticatedContent                          AuthenticatedContent
//     protect_public  -> PublicMessage  ------->  unprotect_public (membership tag)
//     protect_private -> PrivateMessage ------->  unprotect_private (sender data,
//                                                   secret tree key, padding)
//
// Unprotecting checks the MACs and decrypts; the signature is checked by
// the caller with verify_content_signature, because only the group knows
// the sender's key. Which wire format a group accepts for which content is
// the group's policy, with one exception fixed by RFC 9420 §6.2:
// application data never travels as a PublicMessage.
#pragma once

#include <cstdint>
#include <variant>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/cipher_suite.h"
#include "mls/crypto_error.h"
#include "mls/framed_content.h"
#include "mls/group_context.h"
#include "mls/secret_tree.h"
#include "mls/tls_codec.h"

namespace mls {

namespace framing_error {
// A structure inside the message does not decode (or encode).
DIAG_WRAP(Codec, tls::CodecError);
// A cryptographic operation failed (decryption among them).
DIAG_WRAP(Crypto, MlsCryptoError);
// The signature over FramedContentTBS does not verify.
DIAG_UNIT(InvalidSignature);
// The PublicMessage's membership tag does not verify.
DIAG_UNIT(InvalidMembershipTag);
// Application data in a PublicMessage (RFC 9420 §6.2 forbids it).
DIAG_UNIT(ApplicationDataInPublicMessage);
// The content was signed for another wire format than the one asked for.
DIAG_UNIT(WireFormatMismatch);
// Only members send PrivateMessages (RFC 9420 §6.3.2).
DIAG_UNIT(SenderNotMember);
// A commit's confirmed transcript hash needs commit content.
DIAG_UNIT(NotACommit);
// The secret tree has no key for the sender and generation.
DIAG_WRAP(SecretTree, SecretTreeError);
}  // namespace framing_error

using FramingError = std::variant<framing_error::Codec, framing_error::Crypto, framing_error::InvalidSignature,
                                  framing_error::InvalidMembershipTag, framing_error::ApplicationDataInPublicMessage,
                                  framing_error::WireFormatMismatch, framing_error::SenderNotMember,
                                  framing_error::NotACommit, framing_error::SecretTree>;

template <class T>
using FramingResult = base::Result<T, FramingError>;

// AuthenticatedContent whose auth.signature is
//   SignWithLabel(key, "FramedContentTBS", FramedContentTBS)
// where FramedContentTBS covers `context` for member and new_member_commit
// senders. For a commit auth.confirmation_tag is left empty: the caller sets
// it once the new epoch's confirmation key is known.
FramingResult<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                                 const GroupContext& context, const SigningKey& key);

// InvalidSignature unless content.auth.signature verifies with `key`.
FramingResult<void> verify_content_signature(const AuthenticatedContent& content, const GroupContext& context,
                                             const VerifyingKey& key);

// A PublicMessage carrying `content` (signed for mls_public_message); a
// member's message gets membership_tag = MAC(membership_key,
// AuthenticatedContentTBM). `membership_key` is unused for other senders.
FramingResult<PublicMessage> protect_public(AuthenticatedContent content, const GroupContext& context,
                                            base::ByteView membership_key);

// The AuthenticatedContent of a PublicMessage, after checking a member's
// membership tag. The signature is not checked here.
FramingResult<AuthenticatedContent> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                     base::ByteView membership_key);

// A PrivateMessage carrying `content` (signed for mls_private_message, by a
// member) under the next key of the sender's ratchet (RFC 9420 §6.3):
// the content and auth followed by `padding` zero bytes, encrypted with the
// ratchet's key and its nonce with a fresh random reuse_guard XORed into the
// first four bytes; then the SenderData encrypted under a key and nonce
// derived from sender_data_secret and the ciphertext's first bytes.
FramingResult<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                              base::ByteView sender_data_secret, size_t padding);

// The reverse: the sender data decrypted, the sender's key for its
// generation found in the tree, the content decrypted and its padding
// checked (all zero). The sender is the member at SenderData.leaf_index,
// which the caller must check names a member; the signature is not checked
// here. The tree is left unchanged: the key comes back with the opened
// content, and the caller consumes it (SecretTree::consume) once the
// content is authentic, so that a forged message consumes no key.
struct OpenedPrivateMessage {
  AuthenticatedContent content;
  FoundKey key;
};
FramingResult<OpenedPrivateMessage> open_private(const PrivateMessage& message, const SecretTree& tree,
                                                 base::ByteView sender_data_secret);

// open_private, and the key consumed once the content has opened.
FramingResult<AuthenticatedContent> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                                      base::ByteView sender_data_secret);

// confirmed_transcript_hash = Hash(interim_transcript_hash_before ||
//   ConfirmedTranscriptHashInput{wire_format, content, signature})  (RFC 9420 §8.2)
// The confirmation tag is not needed yet.
FramingResult<base::Bytes> confirmed_transcript_hash_after(base::ByteView interim_transcript_hash_before,
                                                           const AuthenticatedContent& commit);

}  // namespace mls
