// The wire structures of message framing (RFC 9420 §6): content, its
// authentication, and the public and private messages that carry it.
// Signing, MACs and encryption over them live in framing.h.
//
//   Proposal | Commit | application data
//        -> FramedContent (+ FramedContentAuthData) = AuthenticatedContent
//        -> PublicMessage (signed, membership tag for members)
//         | PrivateMessage (PrivateMessageContent encrypted, SenderData encrypted)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "mls/commit.h"
#include "mls/group_context.h"
#include "mls/proposals.h"
#include "mls/tls_select.h"
#include "mls/wire_types.h"

namespace mls {

// case member: uint32 leaf_index;
struct MemberSender {
  uint32_t leaf_index = 0;
  TLS_FIELDS(leaf_index)
  friend bool operator==(const MemberSender&, const MemberSender&) = default;
};

// case external: uint32 sender_index;  (an index into external_senders)
struct ExternalSenderIndex {
  uint32_t sender_index = 0;
  TLS_FIELDS(sender_index)
  friend bool operator==(const ExternalSenderIndex&, const ExternalSenderIndex&) = default;
};

// case new_member_proposal: struct{};
struct NewMemberProposalSender {
  TLS_FIELDS()
  friend bool operator==(const NewMemberProposalSender&, const NewMemberProposalSender&) = default;
};

// case new_member_commit: struct{};
struct NewMemberCommitSender {
  TLS_FIELDS()
  friend bool operator==(const NewMemberCommitSender&, const NewMemberCommitSender&) = default;
};

// struct {
//     SenderType sender_type;
//     select (Sender.sender_type) {
//         case member:
//             uint32 leaf_index;
//         case external:
//             uint32 sender_index;
//         case new_member_commit:
//         case new_member_proposal:
//             struct{};
//     };
// } Sender;
struct Sender {
  using Content = std::variant<MemberSender, ExternalSenderIndex, NewMemberProposalSender, NewMemberCommitSender>;
  static constexpr std::array kTags{SenderType::member, SenderType::external, SenderType::new_member_proposal,
                                    SenderType::new_member_commit};

  Content content;

  static Sender member(uint32_t leaf_index) { return {MemberSender{leaf_index}}; }
  static Sender external(uint32_t sender_index) { return {ExternalSenderIndex{sender_index}}; }
  SenderType sender_type() const { return tls::select_tag(content, kTags); }

  void tls_encode(tls::Writer& w) const;
  static tls::Result<Sender> tls_decode(tls::Reader& r);
  friend bool operator==(const Sender&, const Sender&) = default;
};

// case application: opaque application_data<V>;
struct ApplicationData {
  base::Bytes data;
  TLS_FIELDS(data)
  friend bool operator==(const ApplicationData&, const ApplicationData&) = default;
};

// The selected content of FramedContent and PrivateMessageContent.
using MessageContent = std::variant<ApplicationData, Proposal, Commit>;
inline constexpr std::array kMessageContentTags{ContentType::application, ContentType::proposal, ContentType::commit};
inline ContentType content_type_of(const MessageContent& content) {
  return tls::select_tag(content, kMessageContentTags);
}

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     Sender sender;
//     opaque authenticated_data<V>;
//
//     ContentType content_type;
//     select (FramedContent.content_type) {
//         case application:
//           opaque application_data<V>;
//         case proposal:
//           Proposal proposal;
//         case commit:
//           Commit commit;
//     };
// } FramedContent;
struct FramedContent {
  base::Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  base::Bytes authenticated_data;
  MessageContent content;

  ContentType content_type() const { return content_type_of(content); }

  void tls_encode(tls::Writer& w) const;
  static tls::Result<FramedContent> tls_decode(tls::Reader& r);
  friend bool operator==(const FramedContent&, const FramedContent&) = default;
};

// opaque MAC<V>;
//
// struct {
//     /* SignWithLabel(., "FramedContentTBS", FramedContentTBS) */
//     opaque signature<V>;
//     select (FramedContent.content_type) {
//         case commit:
//             /*
//               MAC(confirmation_key,
//                   GroupContext.confirmed_transcript_hash)
//             */
//             MAC confirmation_tag;
//         case application:
//         case proposal:
//             struct{};
//     };
// } FramedContentAuthData;
//
// The content type comes from the enclosing structure. confirmation_tag is
// present exactly for commits; encoding a commit without one (or another
// content type with one) is an internal fault.
struct FramedContentAuthData {
  base::Bytes signature;
  std::optional<base::Bytes> confirmation_tag;

  void encode(tls::Writer& w, ContentType content_type) const;
  static tls::Result<FramedContentAuthData> decode(tls::Reader& r, ContentType content_type);
  friend bool operator==(const FramedContentAuthData&, const FramedContentAuthData&) = default;
};

// struct {
//     WireFormat wire_format;
//     FramedContent content;
//     FramedContentAuthData auth;
// } AuthenticatedContent;
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::mls_public_message;
  FramedContent content;
  FramedContentAuthData auth;

  void tls_encode(tls::Writer& w) const;
  static tls::Result<AuthenticatedContent> tls_decode(tls::Reader& r);
  friend bool operator==(const AuthenticatedContent&, const AuthenticatedContent&) = default;
};

// struct {
//     ProtocolVersion version = mls10;
//     WireFormat wire_format;
//     FramedContent content;
//     select (FramedContentTBS.content.sender.sender_type) {
//         case member:
//         case new_member_commit:
//             GroupContext context;
//         case external:
//         case new_member_proposal:
//             struct{};
//     };
// } FramedContentTBS;
//
// `context` is present exactly for member and new_member_commit senders;
// encoding it otherwise is an internal fault.
struct FramedContentTBS {
  ProtocolVersion version = ProtocolVersion::mls10;
  WireFormat wire_format = WireFormat::mls_public_message;
  FramedContent content;
  std::optional<GroupContext> context;

  // Whether the sender's signatures cover the group context.
  static bool has_context(SenderType sender_type) {
    return sender_type == SenderType::member || sender_type == SenderType::new_member_commit;
  }

  void tls_encode(tls::Writer& w) const;
  static tls::Result<FramedContentTBS> tls_decode(tls::Reader& r);
  friend bool operator==(const FramedContentTBS&, const FramedContentTBS&) = default;
};

// struct {
//   FramedContentTBS content_tbs;
//   FramedContentAuthData auth;
// } AuthenticatedContentTBM;
struct AuthenticatedContentTBM {
  FramedContentTBS content_tbs;
  FramedContentAuthData auth;

  void tls_encode(tls::Writer& w) const;
  static tls::Result<AuthenticatedContentTBM> tls_decode(tls::Reader& r);
  friend bool operator==(const AuthenticatedContentTBM&, const AuthenticatedContentTBM&) = default;
};

// struct {
//     FramedContent content;
//     FramedContentAuthData auth;
//     select (PublicMessage.content.sender.sender_type) {
//         case member:
//             MAC membership_tag;
//         case external:
//         case new_member_commit:
//         case new_member_proposal:
//             struct{};
//     };
// } PublicMessage;
//
// membership_tag is present exactly for member senders.
struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<base::Bytes> membership_tag;

  void tls_encode(tls::Writer& w) const;
  static tls::Result<PublicMessage> tls_decode(tls::Reader& r);
  friend bool operator==(const PublicMessage&, const PublicMessage&) = default;
};

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     ContentType content_type;
//     opaque authenticated_data<V>;
//     opaque encrypted_sender_data<V>;
//     opaque ciphertext<V>;
// } PrivateMessage;
struct PrivateMessage {
  base::Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  base::Bytes authenticated_data;
  base::Bytes encrypted_sender_data;
  base::Bytes ciphertext;
  TLS_FIELDS(group_id, epoch, content_type, authenticated_data, encrypted_sender_data, ciphertext)
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};

// struct {
//     select (PrivateMessage.content_type) {
//         case application:
//           opaque application_data<V>;
//
//         case proposal:
//           Proposal proposal;
//
//         case commit:
//           Commit commit;
//     };
//
//     FramedContentAuthData auth;
//     opaque padding[length_of_padding];
// } PrivateMessageContent;
//
// The padding is whatever follows `auth` in the decrypted plaintext; it
// must be all zero (RFC 9420 §6.3.1), and only its length is kept.
struct PrivateMessageContent {
  MessageContent content;
  FramedContentAuthData auth;
  size_t padding_length = 0;

  ContentType content_type() const { return content_type_of(content); }

  void encode(tls::Writer& w) const;
  // The whole decrypted plaintext; non-zero padding is InvalidValue.
  static tls::Result<PrivateMessageContent> decode(base::ByteView plaintext, ContentType content_type);
  friend bool operator==(const PrivateMessageContent&, const PrivateMessageContent&) = default;
};

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     ContentType content_type;
//     opaque authenticated_data<V>;
// } PrivateContentAAD;
struct PrivateContentAAD {
  base::Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  base::Bytes authenticated_data;
  TLS_FIELDS(group_id, epoch, content_type, authenticated_data)
  friend bool operator==(const PrivateContentAAD&, const PrivateContentAAD&) = default;
};

// struct {
//     uint32 leaf_index;
//     uint32 generation;
//     opaque reuse_guard[4];
// } SenderData;
struct SenderData {
  uint32_t leaf_index = 0;
  uint32_t generation = 0;
  std::array<uint8_t, 4> reuse_guard{};
  TLS_FIELDS(leaf_index, generation, reuse_guard)
  friend bool operator==(const SenderData&, const SenderData&) = default;
};

// struct {
//     opaque group_id<V>;
//     uint64 epoch;
//     ContentType content_type;
// } SenderDataAAD;
struct SenderDataAAD {
  base::Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  TLS_FIELDS(group_id, epoch, content_type)
  friend bool operator==(const SenderDataAAD&, const SenderDataAAD&) = default;
};

// struct {
//     WireFormat wire_format;
//     FramedContent content; /* with content_type == commit */
//     opaque signature<V>;
// } ConfirmedTranscriptHashInput;
struct ConfirmedTranscriptHashInput {
  WireFormat wire_format = WireFormat::mls_public_message;
  FramedContent content;
  base::Bytes signature;
  TLS_FIELDS(wire_format, content, signature)
  friend bool operator==(const ConfirmedTranscriptHashInput&, const ConfirmedTranscriptHashInput&) = default;
};

// struct {
//     MAC confirmation_tag;
// } InterimTranscriptHashInput;
struct InterimTranscriptHashInput {
  base::Bytes confirmation_tag;
  TLS_FIELDS(confirmation_tag)
  friend bool operator==(const InterimTranscriptHashInput&, const InterimTranscriptHashInput&) = default;
};

}  // namespace mls
