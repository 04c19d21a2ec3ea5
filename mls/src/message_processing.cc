// Incoming messages (RFC 9420 §6, §12): authentication against the current
// epoch, then the proposal queued or the commit staged; and the proposals we
// send ourselves.
//
//   PublicMessage ─ member: membership tag, signature (FramedContentTBS with context)
//                 └ external: signature by external_senders[i], proposals only
//   PrivateMessage ─ plaintext policy: handshake refused
//                  └ sender data, secret-tree key, then the signature
#include <algorithm>

#include "group_state.h"

namespace mls {

namespace {

// Who signs a message of `sender`, and whether it may send it.
GroupResult<const VerifyingKey*> sender_key(const GroupState& state, const Sender& sender, ContentType content) {
  // The returned pointer refers to a key held by the state's tree or external sender list, so it
  // must not outlive a change to either. A null from the tree covers an index with no usable
  // member.
  if (const auto* member = std::get_if<MemberSender>(&sender.content)) {
    const VerifyingKey* key = state.tree.signature_key(LeafIndex{member->leaf_index});
    if (key == nullptr) return base::fail(group_error::UnknownMember{member->leaf_index});
    return key;
  }
  if (const auto* external = std::get_if<ExternalSenderIndex>(&sender.content)) {
    if (content == ContentType::commit) return base::fail(group_error::CommitFromNonMember{});
    if (content == ContentType::application) return base::fail(group_error::WireFormatRefused{});
    // An absent extension and an index past its list are reported as different errors. The bounds
    // test has to come before the indexing below.
    if (!state.context.extensions.has(ExtensionType::external_senders)) {
      return base::fail(group_error::NoExternalSenders{});
    }
    if (external->sender_index >= state.external_senders.size()) {
      return base::fail(group_error::UnknownExternalSender{external->sender_index});
    }
    const VerifyingKey* key = state.external_senders[external->sender_index].get();
    // An external sender may be listed without a usable key; nothing it signs can then be
    // verified, hence the signature error.
    if (key == nullptr) return base::fail(group_error::InvalidSignature{});
    return key;
  }
  return base::fail(group_error::NewMemberSenderRefused{});
}

GroupResult<AuthenticatedContent> authenticate_public(const GroupState& state, const PublicMessage& message) {
  // The sender is resolved first, so a sender that may not send this content is refused before the
  // membership tag or the signature is computed.
  const VerifyingKey* key = TRY(sender_key(state, message.content.sender, message.content.content_type()));
  auto content = TRY_MAP(unprotect_public(message, state.context, state.secrets.membership_key), from_framing);
  TRY_MAP_VOID(verify_content_signature(content, state.context, *key), from_framing);
  return content;
}

GroupResult<AuthenticatedContent> authenticate_private(GroupState& state, const PrivateMessage& message) {
  // The plaintext policy concerns handshake messages only; application data still arrives as
  // PrivateMessage under it.
  if (state.config.incoming == WireFormatPolicy::plaintext && message.content_type != ContentType::application) {
    return base::fail(group_error::WireFormatRefused{});
  }
  // Opening yields the message key but leaves it in force in the secret tree until consume is
  // called. If opening used it up, a message with a bad signature could make the genuine one at
  // the same position undecryptable.
  auto opened = TRY_MAP(open_private(message, *state.secret_tree, state.secrets.sender_data_secret), from_framing);
  const AuthenticatedContent& content = opened.content;
  const VerifyingKey* key = TRY(sender_key(state, content.content.sender, content.content.content_type()));
  TRY_MAP_VOID(verify_content_signature(content, state.context, *key), from_framing);
  // Authentic: only now is the sender's key used up.
  auto consumed = state.secret_tree->consume(std::move(opened.key));
  if (!consumed.has_value()) return base::fail(from_framing(framing_error::SecretTree{consumed.error()}));
  return std::move(opened.content);
}

// A proposal of ours, framed, signed and tagged for the current epoch, and
// queued as pending.
GroupResult<MLSMessage> send_proposal(const GroupState& state, const GroupInstance& instance, Storage& storage,
                                      const SigningKey& signer, Proposal proposal,
                                      std::shared_ptr<const HpkePrivateKey> update_key, std::optional<uint64_t> now) {
  const Sender sender = Sender::member(state.own_leaf.value);
  // Runs the same check that process_message applies to a received proposal, so one that fails it
  // is neither signed nor stored.
  TRY_VOID(check_proposal(state, proposal, sender, now));
  // The proposal is copied here because the original moves into the queue further down.
  FramedContent content{state.context.group_id, state.context.epoch, sender, {}, proposal};
  auto authenticated =
      TRY_MAP(sign_content(WireFormat::mls_public_message, std::move(content), state.context, signer), from_framing);
  // Must come before authenticated is moved into protect_public. The reference is computed over
  // this encoding, as process_message does for a received proposal, so sender and receivers get
  // the same reference for a commit to name.
  base::Bytes encoded = TRY(encode(authenticated));
  ProposalRef ref = TRY_WRAP(make_proposal_ref(encoded), group_error::Crypto);
  auto message =
      TRY_MAP(protect_public(std::move(authenticated), state.context, state.secrets.membership_key), from_framing);
  // Storing comes last: a failure in signing or protecting leaves no pending proposal behind, and
  // a failure in storing means that no message is returned.
  TRY_WRAP_VOID(storage.append_pending_proposal(
                    instance, QueuedProposal{std::move(proposal), std::move(ref), sender, std::move(update_key)}),
                group_error::Storage);
  return MLSMessage{ProtocolVersion::mls10, std::move(message)};
}

}  // namespace

GroupResult<ProtocolMessage> to_protocol_message(MLSMessage message) {
  if (auto* public_message = std::get_if<PublicMessage>(&message.message))
    return ProtocolMessage{std::move(*public_message)};
  if (auto* private_message = std::get_if<PrivateMessage>(&message.message)) {
    return ProtocolMessage{std::move(*private_message)};
  }
  // Other kinds of MLSMessage, such as a Welcome, are not processed within an existing group.
  return base::fail(group_error::NotProtocolMessage{});
}

const base::Bytes& group_id_of(const ProtocolMessage& message) {
  if (const auto* public_message = std::get_if<PublicMessage>(&message)) return public_message->content.group_id;
  // Relies on ProtocolMessage having just these two alternatives; std::get throws on any other, so
  // a new one needs a branch here and in epoch_of.
  return std::get<PrivateMessage>(message).group_id;
}

uint64_t epoch_of(const ProtocolMessage& message) {
  if (const auto* public_message = std::get_if<PublicMessage>(&message)) return public_message->content.epoch;
  return std::get<PrivateMessage>(message).epoch;
}

// Cheap checks of group, activity and epoch come first, then authentication, and only
// authenticated content is acted on. The result carries application data, a checked proposal or a
// staged commit. A received proposal is returned, not written to storage here.
GroupResult<ProcessedMessage> Group::process_message(Storage& storage, const ProtocolMessage& message, uint64_t now) {
  GroupState& state = *state_;
  if (group_id_of(message) != state.context.group_id) return base::fail(group_error::WrongGroup{});
  if (!state.active()) return base::fail(group_error::Inactive{});
  // The keys in the state belong to one epoch, so there is no point in trying them on another.
  // With the group at epoch 7, a message from epoch 6 gives WrongEpoch{7, 6}.
  if (epoch_of(message) != state.context.epoch) {
    return base::fail(group_error::WrongEpoch{state.context.epoch, epoch_of(message)});
  }

  AuthenticatedContent content;
  if (const auto* public_message = std::get_if<PublicMessage>(&message)) {
    content = TRY(authenticate_public(state, *public_message));
  } else {
    content = TRY(authenticate_private(state, std::get<PrivateMessage>(message)));
  }

  // The empty ApplicationMessage is a placeholder that each successful branch below replaces.
  ProcessedMessage processed{content.content.sender, content.content.authenticated_data, ApplicationMessage{}};
  if (auto* data = std::get_if<ApplicationData>(&content.content.content)) {
    processed.content = ApplicationMessage{base::to_secret(data->data)};
  } else if (auto* proposal = std::get_if<Proposal>(&content.content.content)) {
    TRY_VOID(check_proposal(state, *proposal, content.content.sender, now));
    // proposal points into content, so the encoding must be taken before the proposal is moved out
    // two lines down.
    base::Bytes encoded = TRY(encode(content));
    ProposalRef ref = TRY_WRAP(make_proposal_ref(encoded), group_error::Crypto);
    // The last field would hold the private key of an Update. The wire never carries it, so it is
    // null here; propose_update supplies it for our own.
    processed.content = QueuedProposal{std::move(*proposal), std::move(ref), content.content.sender, nullptr};
  } else {
    // Only members commit (sender_key refused the others).
    if (std::get<MemberSender>(content.content.sender.content).leaf_index == state.own_leaf.value) {
      // Only the pending commit can be merged: a commit of ours that it
      // replaced, or one made before the pending state was dropped, is
      // another epoch than the one we hold ready.
      std::shared_ptr<PendingCommit> pending = storage.pending_commit(instance_);
      // Compares whole encodings, so only the exact commit held as pending gets past this test.
      if (pending == nullptr || TRY(encode(content)) != pending->content) {
        return base::fail(group_error::OwnCommitMismatch{});
      }
      // Still an error though the bytes match: a commit of ours is not staged from the wire, and
      // this code tells the caller that the pending commit is the one that came back.
      return base::fail(group_error::OwnCommit{});
    }
    processed.content = TRY(stage_commit(storage, content, now));
  }
  return processed;
}

GroupResult<MLSMessage> Group::propose(Storage& storage, const SigningKey& signer, Proposal proposal, uint64_t now) {
  if (!state_->active()) return base::fail(group_error::Inactive{});
  // Passes no private key, so our own Updates belong in propose_update: apply_proposals fails with
  // NoPrivateKey on an own Update that lacks one.
  return send_proposal(*state_, instance_, storage, signer, std::move(proposal), nullptr, now);
}

GroupResult<MLSMessage> Group::propose_update(Storage& storage, const SigningKey& signer,
                                              std::optional<Credential> credential) {
  if (!state_->active()) return base::fail(group_error::Inactive{});
  const GroupState& state = *state_;
  auto key = std::make_shared<const HpkePrivateKey>(TRY_WRAP(HpkePrivateKey::generate(), group_error::Crypto));
  // Works on a copy of our current leaf, so fields not replaced below, such as capabilities and
  // extensions, carry over and the tree stays as it is until a commit applies the Update.
  LeafNode leaf = *state.tree.leaf_node(state.own_leaf);
  leaf.encryption_key = HPKEPublicKey{key->public_key()};
  leaf.source = UpdateSource{};
  if (credential) leaf.credential = std::move(*credential);
  // Signing comes after the replacements because the signature covers them. The group id and leaf
  // index are covered too, so the leaf is valid only at this place.
  TRY_WRAP_VOID(sign_leaf_node(leaf, signer, state.context.group_id, state.own_leaf), group_error::InvalidLeafNode);
  // An Update's leaf has no lifetime.
  return send_proposal(state, instance_, storage, signer, Proposal{Update{std::move(leaf)}}, std::move(key),
                       std::nullopt);
}

// Needs no group state: the caller supplies group id and epoch, and both must match the group's
// current ones or process_message refuses the proposal.
GroupResult<MLSMessage> external_proposal(base::ByteView group_id, uint64_t epoch, uint32_t sender_index,
                                          const SigningKey& signer, Proposal proposal) {
  FramedContent content{base::to_bytes(group_id), epoch, Sender::external(sender_index), {}, std::move(proposal)};
  // External senders sign without the group context and carry no membership tag.
  const GroupContext unused;
  auto authenticated =
      TRY_MAP(sign_content(WireFormat::mls_public_message, std::move(content), unused, signer), from_framing);
  auto message = TRY_MAP(protect_public(std::move(authenticated), unused, {}), from_framing);
  return MLSMessage{ProtocolVersion::mls10, std::move(message)};
}

}  // namespace mls
