#include "mls/framing.h"

#include "mls/key_schedule.h"

namespace mls {

namespace {

constexpr std::string_view kFramedContentLabel = "FramedContentTBS";

template <class T>
FramingResult<base::Bytes> encode_or_fail(const T& value) {
  return TRY_WRAP(tls::serialize(value), framing_error::Codec);
}

FramedContentTBS to_be_signed(WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  FramedContentTBS tbs{ProtocolVersion::mls10, wire_format, content, std::nullopt};
  if (FramedContentTBS::has_context(content.sender.sender_type())) tbs.context = context;
  return tbs;
}

FramingResult<base::Bytes> authenticated_content_tbm(const AuthenticatedContent& content,
                                                     const GroupContext& context) {
  return encode_or_fail(
      AuthenticatedContentTBM{to_be_signed(content.wire_format, content.content, context), content.auth});
}

bool is_member(const FramedContent& content) { return content.sender.sender_type() == SenderType::member; }

}  // namespace

FramingResult<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                                 const GroupContext& context, const SigningKey& key) {
  base::Bytes tbs = TRY(encode_or_fail(to_be_signed(wire_format, content, context)));
  base::Bytes signature = TRY_WRAP(key.sign_with_label(kFramedContentLabel, tbs), framing_error::Crypto);
  return AuthenticatedContent{wire_format, std::move(content), FramedContentAuthData{std::move(signature), {}}};
}

FramingResult<void> verify_content_signature(const AuthenticatedContent& content, const GroupContext& context,
                                             const VerifyingKey& key) {
  base::Bytes tbs = TRY(encode_or_fail(to_be_signed(content.wire_format, content.content, context)));
  if (!key.verify_with_label(kFramedContentLabel, tbs, content.auth.signature)) {
    return base::fail(framing_error::InvalidSignature{});
  }
  return {};
}

FramingResult<PublicMessage> protect_public(AuthenticatedContent content, const GroupContext& context,
                                            base::ByteView membership_key) {
  if (content.wire_format != WireFormat::mls_public_message) return base::fail(framing_error::WireFormatMismatch{});
  if (content.content.content_type() == ContentType::application) {
    return base::fail(framing_error::ApplicationDataInPublicMessage{});
  }
  std::optional<base::Bytes> tag;
  if (is_member(content.content)) {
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
  AuthenticatedContent content{WireFormat::mls_public_message, message.content, message.auth};
  if (is_member(message.content)) {
    base::Bytes tbm = TRY(authenticated_content_tbm(content, context));
    if (!message.membership_tag || !verify_membership_tag(membership_key, tbm, *message.membership_tag)) {
      return base::fail(framing_error::InvalidMembershipTag{});
    }
  }
  return content;
}

FramingResult<base::Bytes> confirmed_transcript_hash_after(base::ByteView interim_transcript_hash_before,
                                                           const AuthenticatedContent& commit) {
  if (commit.content.content_type() != ContentType::commit) return base::fail(framing_error::NotACommit{});
  base::Bytes input = TRY(encode_or_fail(
      ConfirmedTranscriptHashInput{commit.wire_format, commit.content, commit.auth.signature}));
  return TRY_WRAP(confirmed_transcript_hash(interim_transcript_hash_before, input), framing_error::Crypto);
}

}  // namespace mls
