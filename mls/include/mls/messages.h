// MLSMessage (RFC 9420 §6), the envelope of everything MLS sends, and the
// one header that brings in every RFC 9420 wire structure:
//
//   wire_types.h      versions, registry values, keys, references
//   credential.h      Credential
//   extensions.h      Extension, ExtensionList, typed extensions, ExternalSender
//   leaf_node.h       Capabilities, Lifetime, LeafNode, LeafNodeTBS
//   tree_node.h       ParentNode, Node, the ratchet_tree extension
//   key_package.h     KeyPackage, KeyPackageTBS
//   group_context.h   GroupContext
//   proposals.h       Proposal and its kinds, ProposalOrRef, PreSharedKeyID
//   commit.h          Commit, UpdatePath
//   framed_content.h  FramedContent, PublicMessage, PrivateMessage, ...
//   welcome.h         GroupInfo, GroupSecrets, Welcome
//
// Decoded structures are plain data: nothing here checks signatures, MACs
// or whether a message fits a group. Signing, MACs and encryption over them
// are framing.h (messages) and welcome_protection.h (Welcome, GroupInfo).
#pragma once

#include <array>
#include <variant>

#include "mls/commit.h"
#include "mls/credential.h"
#include "mls/extensions.h"
#include "mls/framed_content.h"
#include "mls/group_context.h"
#include "mls/key_package.h"
#include "mls/leaf_node.h"
#include "mls/proposals.h"
#include "mls/tls_select.h"
#include "mls/tree_node.h"
#include "mls/welcome.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ProtocolVersion version = mls10;
//     WireFormat wire_format;
//     select (MLSMessage.wire_format) {
//         case mls_public_message:
//             PublicMessage public_message;
//         case mls_private_message:
//             PrivateMessage private_message;
//         case mls_welcome:
//             Welcome welcome;
//         case mls_group_info:
//             GroupInfo group_info;
//         case mls_key_package:
//             KeyPackage key_package;
//     };
// } MLSMessage;
struct MLSMessage {
  using Content = std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage>;
  static constexpr std::array kTags{WireFormat::mls_public_message, WireFormat::mls_private_message,
                                    WireFormat::mls_welcome, WireFormat::mls_group_info, WireFormat::mls_key_package};

  ProtocolVersion version = ProtocolVersion::mls10;
  Content message;

  WireFormat wire_format() const { return tls::select_tag(message, kTags); }

  // The group_id and epoch of a public or private message (the protocol
  // message of RFC 9420 §6); nullptr / nullopt for the other kinds.
  const base::Bytes* group_id() const;
  std::optional<uint64_t> epoch() const;

  void tls_encode(tls::Writer& w) const;
  static tls::Result<MLSMessage> tls_decode(tls::Reader& r);
  friend bool operator==(const MLSMessage&, const MLSMessage&) = default;
};

}  // namespace mls
