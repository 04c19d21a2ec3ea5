#include "mls/framed_content.h"

#include <algorithm>

namespace mls {

void Sender::tls_encode(tls::Writer& w) const { tls::encode_select(w, content, kTags); }

tls::Result<Sender> Sender::tls_decode(tls::Reader& r) {
  Sender out;
  TRY(tls::decode_select(r, out.content, kTags));
  return out;
}

void FramedContent::tls_encode(tls::Writer& w) const {
  tls::encode(w, group_id);
  tls::encode(w, epoch);
  tls::encode(w, sender);
  tls::encode(w, authenticated_data);
  tls::encode_select(w, content, kMessageContentTags);
}

tls::Result<FramedContent> FramedContent::tls_decode(tls::Reader& r) {
  FramedContent out;
  TRY(tls::decode(r, out.group_id));
  TRY(tls::decode(r, out.epoch));
  TRY(tls::decode(r, out.sender));
  TRY(tls::decode(r, out.authenticated_data));
  TRY(tls::decode_select(r, out.content, kMessageContentTags));
  return out;
}

void FramedContentAuthData::encode(tls::Writer& w, ContentType content_type) const {
  if (confirmation_tag.has_value() != (content_type == ContentType::commit)) {
    base::internal_fault("confirmation_tag must be present exactly for commits");
  }
  tls::encode(w, signature);
  if (confirmation_tag) tls::encode(w, *confirmation_tag);
}

tls::Result<FramedContentAuthData> FramedContentAuthData::decode(tls::Reader& r, ContentType content_type) {
  FramedContentAuthData out;
  TRY(tls::decode(r, out.signature));
  if (content_type == ContentType::commit) {
    base::Bytes tag;
    TRY(tls::decode(r, tag));
    out.confirmation_tag = std::move(tag);
  }
  return out;
}

void AuthenticatedContent::tls_encode(tls::Writer& w) const {
  tls::encode(w, wire_format);
  tls::encode(w, content);
  auth.encode(w, content.content_type());
}

tls::Result<AuthenticatedContent> AuthenticatedContent::tls_decode(tls::Reader& r) {
  AuthenticatedContent out;
  TRY(tls::decode(r, out.wire_format));
  TRY(tls::decode(r, out.content));
  out.auth = TRY(FramedContentAuthData::decode(r, out.content.content_type()));
  return out;
}

void FramedContentTBS::tls_encode(tls::Writer& w) const {
  if (context.has_value() != has_context(content.sender.sender_type())) {
    base::internal_fault("the group context must be signed exactly for member and new_member_commit senders");
  }
  tls::encode(w, version);
  tls::encode(w, wire_format);
  tls::encode(w, content);
  if (context) tls::encode(w, *context);
}

tls::Result<FramedContentTBS> FramedContentTBS::tls_decode(tls::Reader& r) {
  FramedContentTBS out;
  TRY(tls::decode(r, out.version));
  TRY(tls::decode(r, out.wire_format));
  TRY(tls::decode(r, out.content));
  if (has_context(out.content.sender.sender_type())) {
    out.context = TRY(tls::deserialize_prefix<GroupContext>(r));
  }
  return out;
}

void AuthenticatedContentTBM::tls_encode(tls::Writer& w) const {
  tls::encode(w, content_tbs);
  auth.encode(w, content_tbs.content.content_type());
}

tls::Result<AuthenticatedContentTBM> AuthenticatedContentTBM::tls_decode(tls::Reader& r) {
  AuthenticatedContentTBM out;
  TRY(tls::decode(r, out.content_tbs));
  out.auth = TRY(FramedContentAuthData::decode(r, out.content_tbs.content.content_type()));
  return out;
}

void PublicMessage::tls_encode(tls::Writer& w) const {
  if (membership_tag.has_value() != (content.sender.sender_type() == SenderType::member)) {
    base::internal_fault("membership_tag must be present exactly for member senders");
  }
  tls::encode(w, content);
  auth.encode(w, content.content_type());
  if (membership_tag) tls::encode(w, *membership_tag);
}

tls::Result<PublicMessage> PublicMessage::tls_decode(tls::Reader& r) {
  PublicMessage out;
  TRY(tls::decode(r, out.content));
  out.auth = TRY(FramedContentAuthData::decode(r, out.content.content_type()));
  if (out.content.sender.sender_type() == SenderType::member) {
    base::Bytes tag;
    TRY(tls::decode(r, tag));
    out.membership_tag = std::move(tag);
  }
  return out;
}

void PrivateMessageContent::encode(tls::Writer& w) const {
  tls::encode_select_body(w, content);
  auth.encode(w, content_type());
  for (size_t i = 0; i < padding_length; ++i) w.u8(0);
}

tls::Result<PrivateMessageContent> PrivateMessageContent::decode(base::ByteView plaintext,
                                                                 ContentType content_type) {
  tls::Reader r(plaintext);
  PrivateMessageContent out;
  TRY(tls::decode_select_body(r, content_type, out.content, kMessageContentTags));
  out.auth = TRY(FramedContentAuthData::decode(r, content_type));
  base::ByteView padding = r.rest();
  if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) {
    return base::fail(tls::CodecError::InvalidValue);
  }
  out.padding_length = padding.size();
  return out;
}

}  // namespace mls
