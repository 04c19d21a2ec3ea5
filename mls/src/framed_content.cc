/*
 * Encodes and decodes the framed message structures and the inputs to their signature and
 * membership tag. Optional fields carry no presence marker on the wire: the content type or the
 * sender type decides whether they are there. Decoders therefore read the content first and use
 * its type to read what follows, and encoders write in that same order.
 */
#include "mls/framed_content.h"

#include <algorithm>

namespace mls {

namespace {

// A field that a select makes present exactly when `present`. Encoding a
// value that breaks this is an internal fault: decoding never builds one.
template <class T>
void encode_selected(tls::Writer& w, bool present, const std::optional<T>& field, const char* fault) {
  // Checked in both directions before the field is written: a missing required field and a surplus
  // one both fault, since the reader would misplace the bytes that follow.
  if (field.has_value() != present) base::internal_fault(fault);
  if (field) tls::encode(w, *field);
}

template <class T>
tls::Result<void> decode_selected(tls::Reader& r, bool present, std::optional<T>& field) {
  // Clears the field first, so an absent value never leaves an older one behind.
  field.reset();
  if (present) field = TRY(tls::deserialize_prefix<T>(r));
  return {};
}

}  // namespace

TLS_SELECT_CODEC(Sender)

void FramedContent::tls_encode(tls::Writer& w) const {
  tls::encode(w, group_id);
  tls::encode(w, epoch);
  tls::encode(w, sender);
  tls::encode(w, authenticated_data);
  tls::encode_select(w, content, kMessageContentTags);
}

tls::Result<FramedContent> FramedContent::tls_decode(tls::Reader& r) {
  FramedContent out;
  TRY_VOID(tls::decode(r, out.group_id));
  TRY_VOID(tls::decode(r, out.epoch));
  TRY_VOID(tls::decode(r, out.sender));
  TRY_VOID(tls::decode(r, out.authenticated_data));
  TRY_VOID(tls::decode_select(r, out.content, kMessageContentTags));
  return out;
}

// The content type is passed in because this structure does not hold it, yet the confirmation tag
// depends on it.
void FramedContentAuthData::encode(tls::Writer& w, ContentType content_type) const {
  tls::encode(w, signature);
  encode_selected(w, content_type == ContentType::commit, confirmation_tag,
                  "confirmation_tag must be present exactly for commits");
}

tls::Result<FramedContentAuthData> FramedContentAuthData::decode(tls::Reader& r, ContentType content_type) {
  FramedContentAuthData out;
  TRY_VOID(tls::decode(r, out.signature));
  // For a commit the tag is read right after the signature; for a proposal nothing is consumed and
  // the tag stays empty.
  TRY_VOID(decode_selected(r, content_type == ContentType::commit, out.confirmation_tag));
  return out;
}

void AuthenticatedContent::tls_encode(tls::Writer& w) const {
  tls::encode(w, wire_format);
  tls::encode(w, content);
  auth.encode(w, content.content_type());
}

tls::Result<AuthenticatedContent> AuthenticatedContent::tls_decode(tls::Reader& r) {
  AuthenticatedContent out;
  TRY_VOID(tls::decode(r, out.wire_format));
  TRY_VOID(tls::decode(r, out.content));
  // The content must be decoded by now, because its type selects the layout of the authentication
  // data.
  out.auth = TRY(FramedContentAuthData::decode(r, out.content.content_type()));
  return out;
}

void FramedContentTBS::tls_encode(tls::Writer& w) const {
  tls::encode(w, version);
  tls::encode(w, wire_format);
  tls::encode(w, content);
  // The context goes last, as the decoder learns from the sender inside the content whether to
  // expect it.
  encode_selected(w, has_context(content.sender.sender_type()), context,
                  "the group context must be signed exactly for member and new_member_commit senders");
}

tls::Result<FramedContentTBS> FramedContentTBS::tls_decode(tls::Reader& r) {
  FramedContentTBS out;
  TRY_VOID(tls::decode(r, out.version));
  TRY_VOID(tls::decode(r, out.wire_format));
  TRY_VOID(tls::decode(r, out.content));
  TRY_VOID(decode_selected(r, has_context(out.content.sender.sender_type()), out.context));
  return out;
}

// Covers the signed structure plus the signature and confirmation tag, so the membership tag binds
// those too.
void AuthenticatedContentTBM::tls_encode(tls::Writer& w) const {
  tls::encode(w, content_tbs);
  auth.encode(w, content_tbs.content.content_type());
}

tls::Result<AuthenticatedContentTBM> AuthenticatedContentTBM::tls_decode(tls::Reader& r) {
  AuthenticatedContentTBM out;
  TRY_VOID(tls::decode(r, out.content_tbs));
  out.auth = TRY(FramedContentAuthData::decode(r, out.content_tbs.content.content_type()));
  return out;
}

void PublicMessage::tls_encode(tls::Writer& w) const {
  tls::encode(w, content);
  auth.encode(w, content.content_type());
  encode_selected(w, content.sender.sender_type() == SenderType::member, membership_tag,
                  "membership_tag must be present exactly for member senders");
}

tls::Result<PublicMessage> PublicMessage::tls_decode(tls::Reader& r) {
  PublicMessage out;
  TRY_VOID(tls::decode(r, out.content));
  out.auth = TRY(FramedContentAuthData::decode(r, out.content.content_type()));
  TRY_VOID(decode_selected(r, out.content.sender.sender_type() == SenderType::member, out.membership_tag));
  return out;
}

void PrivateMessageContent::encode(tls::Writer& w) const {
  // Writes the body without its type tag; the type travels outside the ciphertext and is handed to
  // decode by the caller.
  tls::encode_select_body(w, content);
  auth.encode(w, content_type());
  // Padding has no length field. A padding_length of 3 appends three zero bytes, and the decoder
  // takes whatever is left over as padding.
  for (size_t i = 0; i < padding_length; ++i) w.u8(0);
}

tls::Result<PrivateMessageContent> PrivateMessageContent::decode(base::ByteView plaintext, ContentType content_type) {
  tls::Reader r(plaintext);
  PrivateMessageContent out;
  TRY_VOID(tls::decode_select_body(r, content_type, out.content, kMessageContentTags));
  out.auth = TRY(FramedContentAuthData::decode(r, content_type));
  base::ByteView padding = r.rest();
  // Leftover bytes 0, 0, 0 give a padding_length of 3 and no leftover gives 0, but 0, 1 is
  // rejected, so data cannot hide behind the content.
  if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) {
    return base::fail(tls::CodecError::InvalidValue);
  }
  out.padding_length = padding.size();
  return out;
}

}  // namespace mls
