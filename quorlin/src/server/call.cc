/*
 * Tracks one channel's MLS group from the server's side, signing Add and Remove proposals as the
 * group's external sender and checking the commits members send back. A signed proposal waits in
 * outstanding_ until it is revoked or a commit is accepted; process_commit hands the waiting list
 * to the public group, adopts the result and empties the list. Before the founding commit the
 * group has no tree, so creator_ stands in for the roster, and set_creator has to run before a
 * first commit can be accepted. The state can be saved and restored, but the key pair must be
 * supplied again and must match.
 */
#include "quorlin/server/call.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "quorlin/session/group_config.h"

namespace quorlin::server {

namespace {

// restore compares this for equality, so raising it makes states saved under the earlier number
// unreadable unless restore is taught to accept them.
constexpr uint8_t kStateVersion = 1;

// The saved call: everything but the private key.
struct SavedProposal {
  // Saved because it cannot be worked out again from the proposal: it is computed over the signed
  // content, and the signature is not kept.
  mls::ProposalRef ref;
  // A ProposalKind as one byte. restore accepts the add and remove values alone and requires the
  // proposal below to be of the same kind.
  uint8_t kind = 0;
  uint64_t user_id = 0;
  mls::Proposal proposal;
  TLS_FIELDS(ref, kind, user_id, proposal)
};

struct SavedCall {
  uint8_t version = kStateVersion;
  uint64_t channel_id = 0;
  uint64_t server_id = 0;
  // The encoded ExternalSender, compared byte for byte on restore with what the supplied key pair
  // produces.
  base::Bytes external_sender;
  // Present from set_creator until the first accepted commit, and must agree with the creator
  // recorded inside the encoded group.
  std::optional<uint64_t> creator;
  base::Bytes group;
  std::vector<SavedProposal> outstanding;
  TLS_FIELDS(version, channel_id, server_id, external_sender, creator, group, outstanding)
};

// Turns a codec failure into a GroupError, so callers can wrap it in their own error type just
// like a failure of the MLS layer.
template <class T>
mls::GroupResult<base::Bytes> encoded(const T& value) {
  return TRY_WRAP(mls::tls::serialize(value), mls::group_error::Codec);
}

// The inverse of user_of. User 258, for example, becomes the identity bytes 00 00 00 00 00 00 01
// 02.
mls::Credential user_credential(uint64_t user_id) { return mls::Credential::basic(base::u64_be(user_id)); }

// The user id a leaf's credential names: a basic credential of 8 bytes.
std::optional<uint64_t> user_of(const mls::Credential& credential) {
  const auto* basic = std::get_if<mls::BasicCredential>(&credential.content);
  // An empty optional compares unequal to any id, so callers can write user_of(credential) != id
  // and have foreign credentials refused by the same test.
  if (basic == nullptr || basic->identity.size() != 8) return std::nullopt;
  return base::read_u64_be(basic->identity);
}

// Derives the public key from the private one and compares it with the one supplied, so a mixed-up
// pair fails here and not later as signatures nobody can verify. An unusable private key gives the
// same error.
base::Result<mls::SigningKey, KeyPairMismatch> signer_of(const SigningKeyPair& key) {
  auto signer = mls::SigningKey::create(key.private_key);
  if (!signer.has_value() || !base::equal(signer->public_key(), key.public_key)) return base::fail(KeyPairMismatch{});
  return std::move(signer).value();
}

// create stores these bytes and restore builds them again to compare, so a change to the key or
// credential encoding makes earlier saved states fail with ExternalSenderMismatch.
mls::GroupResult<base::Bytes> external_sender_bytes(uint64_t server_id, const mls::SigningKey& signer) {
  mls::ExternalSender sender{mls::SignaturePublicKey{signer.public_key()}, user_credential(server_id)};
  return encoded(sender);
}

// The GroupContext extensions a client gives its pending group: the server
// as the one external sender.
mls::GroupResult<mls::ExtensionList> founding_extensions(base::ByteView external_sender) {
  // Decoding the stored bytes, instead of taking a sender object, ties the extension to exactly
  // the value that external_sender_ holds.
  mls::ExternalSender sender =
      TRY_WRAP(mls::tls::deserialize<mls::ExternalSender>(external_sender), mls::group_error::Codec);
  mls::ExtensionList extensions;
  TRY_WRAP_VOID(extensions.set(mls::ExternalSendersExtension{{std::move(sender)}}), mls::group_error::Codec);
  return extensions;
}

// The refusal for what the observer reports of a commit.
CommitRefusal refusal_of(mls::GroupError error) {
  using namespace mls::group_error;
  if (std::holds_alternative<WrongGroup>(error)) return refusal::MessageForDifferentGroup{};
  // Carries the epoch the commit was made for, as process_commit does when its own epoch check
  // fails.
  if (const auto* wrong = std::get_if<WrongEpoch>(&error)) return refusal::WrongEpoch{wrong->received};
  if (std::holds_alternative<NotACommit>(error)) return refusal::NotACommit{};
  if (std::holds_alternative<CommitFromNonMember>(error)) return refusal::CommitFromNonMember{};
  if (std::holds_alternative<UnknownMember>(error)) return refusal::SenderMismatch{};
  if (const auto* by_value = std::get_if<ProposalByValueRefused>(&error)) {
    return refusal::ProposalByValueRefused{by_value->value};
  }
  // The full name keeps this apart from the UnknownProposalRef that revoke returns.
  if (std::holds_alternative<mls::group_error::UnknownProposalRef>(error)) return refusal::UnknownProposalRef{};
  if (std::holds_alternative<PathRequired>(error)) return refusal::PathRequired{};
  if (std::holds_alternative<InvalidSignature>(error)) return refusal::BadSignature{};
  // A bad signature on the leaf is reported like one on the message. Other leaf errors fall
  // through to InvalidCommit, which keeps the whole error.
  if (const auto* leaf = std::get_if<InvalidLeafNode>(&error)) {
    if (leaf->value == mls::LeafNodeError::BadSignature) return refusal::BadSignature{};
  }
  return refusal::InvalidCommit{std::move(error)};
}

// A ProposalRef or KeyPackageRef as a set key.
template <class Ref>
std::string ref_key(const Ref& ref) {
  // Copies by iterator range, so zero bytes inside the hash are kept and two refs give equal keys
  // only when all their bytes match.
  return std::string(ref.data.begin(), ref.data.end());
}

}  // namespace

// Checks nothing itself. The caller must pass an external_sender that encodes this signer and
// server_id, and a group that lists it; create builds them that way and restore verifies it.
Call::Call(uint64_t channel_id, uint64_t server_id, mls::SigningKey signer, base::Bytes external_sender,
           mls::PublicGroup group, std::shared_ptr<const WallClock> clock)
    : channel_id_(channel_id),
      server_id_(server_id),
      signer_(std::make_shared<const mls::SigningKey>(std::move(signer))),
      external_sender_(std::move(external_sender)),
      group_(std::move(group)),
      clock_(std::move(clock)) {}

// The sender bytes are made once and feed both the stored field and the group's extension, which
// is the agreement restore later insists on. The group id is the channel id as 8 big-endian bytes.
base::Result<Call, CreateError> Call::create(uint64_t channel_id, uint64_t server_id, const SigningKeyPair& key,
                                             std::shared_ptr<const WallClock> clock) {
  mls::SigningKey signer = TRY(signer_of(key));
  base::Bytes sender = TRY_WRAP(external_sender_bytes(server_id, signer), CreatingCallFailed);
  mls::ExtensionList extensions = TRY_WRAP(founding_extensions(sender), CreatingCallFailed);
  mls::PublicGroup group =
      TRY_WRAP(mls::PublicGroup::create(session::group_config(), base::u64_be(channel_id), std::move(extensions)),
               CreatingCallFailed);
  return Call(channel_id, server_id, std::move(signer), std::move(sender), std::move(group), std::move(clock));
}

// Rebuilds a call by checking the parts of the saved state against each other and against the key
// pair: the sender, the group id, the creator, then each proposal. The first mismatch returns an
// error, and no partly restored call gets out.
base::Result<Call, RestoreError> Call::restore(base::ByteView state, const SigningKeyPair& key,
                                               std::shared_ptr<const WallClock> clock) {
  mls::SigningKey signer = TRY(signer_of(key));
  SavedCall saved = TRY_WRAP(mls::tls::deserialize<SavedCall>(state), DeserializeState);
  // Runs after the whole state is decoded, so bytes in a different layout may already have failed
  // above with a codec error.
  if (saved.version != kStateVersion) return base::fail(DeserializeState{mls::tls::CodecError::InvalidValue});
  // Uses the saved server id with the supplied key, so a valid key pair that is not the one the
  // call was saved under is refused here.
  auto expected = external_sender_bytes(saved.server_id, signer);
  if (!expected.has_value() || *expected != saved.external_sender) return base::fail(ExternalSenderMismatch{});
  mls::PublicGroup group = TRY_WRAP(mls::PublicGroup::decode(session::group_config(), saved.group), InvalidState);
  if (group.group_id() != base::u64_be(saved.channel_id)) {
    return base::fail(InvalidState{mls::group_error::WrongGroup{}});
  }
  // The group's external sender must be the one the key pair makes.
  mls::ExtensionList extensions = TRY_WRAP(founding_extensions(saved.external_sender), InvalidState);
  auto listed = group.extensions().find<mls::ExternalSendersExtension>();
  auto wanted = extensions.find<mls::ExternalSendersExtension>();
  // Refuses when the group's extension does not decode, is absent, or lists other senders. The
  // tests run in that order because each one makes the next dereference valid.
  if (!listed.has_value() || !*listed || !wanted.has_value() || (*listed)->senders != (*wanted)->senders) {
    return base::fail(ExternalSenderMismatch{});
  }
  // Either both sides have a creator or neither has. Presence is compared first, so the group's
  // creator is dereferenced only when it exists.
  if (saved.creator.has_value() != group.creator().has_value() ||
      (saved.creator && *group.creator() != user_credential(*saved.creator))) {
    return base::fail(InvalidState{mls::group_error::CredentialChanged{}});
  }

  Call call(saved.channel_id, saved.server_id, std::move(signer), std::move(saved.external_sender), std::move(group),
            std::move(clock));
  call.creator_ = saved.creator;
  // The refs seen so far. A repeated one is refused, since revoke and process_commit identify a
  // proposal by its ref alone.
  std::set<std::string> refs;
  for (SavedProposal& entry : saved.outstanding) {
    const bool add = entry.kind == static_cast<uint8_t>(ProposalKind::add);
    if (!add && entry.kind != static_cast<uint8_t>(ProposalKind::remove)) {
      return base::fail(DeserializeState{mls::tls::CodecError::InvalidEnumValue});
    }
    // The kind byte and the proposal must agree. Kind add with a Remove inside fails the first
    // test; kind remove with, say, an Update inside passes it, because both sides are false, and
    // is caught by the second.
    if (add != std::holds_alternative<mls::Add>(entry.proposal.content) ||
        (!add && !std::holds_alternative<mls::Remove>(entry.proposal.content)) ||
        !refs.insert(ref_key(entry.ref)).second) {
      return base::fail(DeserializeState{mls::tls::CodecError::InvalidValue});
    }
    // Each proposal names its user: an Add by its key package, a Remove by
    // the leaf it removes.
    const auto* add_proposal = std::get_if<mls::Add>(&entry.proposal.content);
    const auto* remove_proposal = std::get_if<mls::Remove>(&entry.proposal.content);
    // group was moved into call above, so the tree has to be read from there.
    const mls::RatchetTree* tree = call.group_.tree();
    // The index comes from the saved bytes, so it is held against the leaf count before the
    // lookup. A missing tree or an index past the end gives nullptr.
    const mls::LeafNode* removed =
        remove_proposal != nullptr && tree != nullptr && remove_proposal->removed < tree->leaf_count().value
            ? tree->leaf_node(mls::LeafIndex{remove_proposal->removed})
            : nullptr;
    const std::optional<uint64_t> named = add_proposal != nullptr
                                              ? user_of(add_proposal->key_package.leaf_node.credential)
                                          : removed != nullptr ? user_of(removed->credential)
                                                               : std::nullopt;
    // A proposal whose user could not be determined leaves named empty, which equals no id, so it
    // is refused as well.
    if (named != entry.user_id) return base::fail(InvalidState{mls::group_error::CredentialChanged{}});
    // Moves the proposal and ref out of entry, so add_proposal and remove_proposal must not be
    // used past this point. The sender index is 0 because the server is the single entry in the
    // external senders list.
    call.outstanding_.push_back(Proposal{
        mls::QueuedProposal{std::move(entry.proposal), std::move(entry.ref), mls::Sender::external(0), nullptr},
        add ? ProposalKind::add : ProposalKind::remove, entry.user_id});
  }
  return call;
}

// Keeps the outstanding proposals in order, with their refs but without the signed messages. A
// restored call can therefore match a commit against them, but cannot produce the batch bytes
// again.
base::Result<base::Bytes, SaveError> Call::save() const {
  SavedCall saved;
  saved.channel_id = channel_id_;
  saved.server_id = server_id_;
  saved.external_sender = external_sender_;
  saved.creator = creator_;
  saved.group = TRY_WRAP(group_.encode(), SaveFailed);
  for (const Proposal& entry : outstanding_) {
    saved.outstanding.push_back(
        SavedProposal{entry.queued.ref, static_cast<uint8_t>(entry.kind), entry.user_id, entry.queued.proposal});
  }
  return TRY_WRAP(encoded(saved), SaveFailed);
}

// Lists members in leaf order. Before the founding commit there is no tree and the result is
// empty, even when a creator is set.
std::vector<RosterEntry> Call::roster() const {
  std::vector<RosterEntry> out;
  const mls::RatchetTree* tree = group_.tree();
  if (tree == nullptr) return out;
  for (uint32_t i = 0; i < tree->leaf_count().value; ++i) {
    // Every leaf passed the 8-byte credential check when it was proposed,
    // or came from the creator's path, checked against set_creator's id.
    const mls::LeafNode* leaf = tree->leaf_node(mls::LeafIndex{i});
    // A blank leaf is skipped but still counts as a position: with leaves 0 and 2 taken, the
    // entries carry leaf 0 and leaf 2.
    if (leaf == nullptr) continue;
    if (std::optional<uint64_t> user = user_of(leaf->credential)) out.push_back(RosterEntry{*user, i});
  }
  return out;
}

// The creator entry is added only when there is no tree, which is when roster() is empty, so the
// two sources never mix. emplace keeps the first entry, so the lowest leaf would win if a user
// appeared twice.
std::unordered_map<uint64_t, uint32_t> Call::leaves_by_user() const {
  std::unordered_map<uint64_t, uint32_t> out;
  // Before the founding commit the creator holds leaf 0 of its own group.
  if (group_.tree() == nullptr && creator_) out.emplace(*creator_, 0);
  for (const RosterEntry& entry : roster()) out.emplace(entry.user_id, entry.leaf);
  return out;
}

std::vector<Outstanding> Call::pending_proposals() const {
  std::vector<Outstanding> out;
  out.reserve(outstanding_.size());
  for (const Proposal& entry : outstanding_) out.push_back(Outstanding{entry.queued.ref, entry.kind, entry.user_id});
  return out;
}

// Without a kind, the first proposal of either kind matches; a user who is rejoining has a Remove
// and an Add at once. The pointer leads into outstanding_ and is invalid once that list changes.
const Call::Proposal* Call::outstanding_for(uint64_t user_id, std::optional<ProposalKind> kind) const {
  for (const Proposal& entry : outstanding_) {
    if (entry.user_id == user_id && (!kind || entry.kind == *kind)) return &entry;
  }
  return nullptr;
}

// Establishes only that the bytes decode and name this user. propose passes the result on to
// check_external_proposal for the remaining checks.
base::Result<mls::KeyPackage, ProposeError> Call::checked_key_package(uint64_t user_id, base::ByteView bytes) const {
  mls::KeyPackage key_package = TRY_WRAP(mls::tls::deserialize<mls::KeyPackage>(bytes), DeserializeKeyPackage);
  if (user_of(key_package.leaf_node.credential) != user_id) return base::fail(WrongCredential{user_id});
  return key_package;
}

// Names the user whose founding commit will be accepted. It can be called again before that commit
// and then replaces the earlier creator. All checks come before the first change, so an error
// leaves the previous creator in place.
base::Status<SetCreatorError> Call::set_creator(uint64_t user_id, std::optional<base::ByteView> key_package) {
  if (group_.epoch() != 0 || group_.tree() != nullptr) return base::fail(AlreadyFounded{});
  // The creator already holds leaf 0, so an Add waiting for the same user would give that user a
  // second leaf.
  if (outstanding_for(user_id, ProposalKind::add) != nullptr) return base::fail(UserPending{user_id});
  std::optional<mls::SignaturePublicKey> key;
  if (key_package) {
    mls::KeyPackage checked = TRY_WRAP(mls::tls::deserialize<mls::KeyPackage>(*key_package), DeserializeKeyPackage);
    if (user_of(checked.leaf_node.credential) != user_id) return base::fail(WrongCredential{user_id});
    // Copied now because checked is moved into the Add on the next line.
    key = checked.leaf_node.signature_key;
    // This Add exists only to put the key package through the group's own checks. It is neither
    // signed nor queued.
    TRY_WRAP_VOID(group_.check_external_proposal(mls::Proposal{mls::Add{std::move(checked)}}, unix_seconds(*clock_)),
                  InvalidKeyPackage);
  }
  // The group's creator and creator_ must change together, because restore refuses a state in
  // which they differ.
  group_.set_creator(user_credential(user_id), std::move(key));
  creator_ = user_id;
  return {};
}

// Works on a local batch and touches outstanding_ only at the very end, so an error for one user
// drops the whole request. Removes are handled first so that an Add for the same user can follow
// its Remove: remove 5 with add 5 yields two refs, the Remove's first.
base::Result<Proposed, ProposeError> Call::propose(std::span<const AddRequest> adds,
                                                   std::span<const uint64_t> removes) {
  if (adds.empty() && removes.empty()) return base::fail(EmptyBatch{});
  // Read once, so the whole batch is judged at the same moment.
  const uint64_t now = unix_seconds(*clock_);
  std::set<uint64_t> named;
  std::vector<Proposal> batch;
  std::vector<mls::LeafIndex> removed_leaves;
  const std::unordered_map<uint64_t, uint32_t> leaves = leaves_by_user();
  for (uint64_t user : removes) {
    if (!named.insert(user).second) return base::fail(DuplicateUser{user});
    auto found = leaves.find(user);
    if (found == leaves.end()) return base::fail(UserNotInCall{user});
    const std::optional<uint32_t> leaf = found->second;
    // A waiting proposal of either kind blocks a Remove, whereas an Add is blocked only by another
    // Add.
    if (outstanding_for(user) != nullptr) return base::fail(UserPending{user});
    mls::Proposal remove{mls::Remove{*leaf}};
    TRY_WRAP_VOID(group_.check_external_proposal(remove, now), InvalidRemove);
    // Given to the check of each Add below, which thereby knows the leaves this batch gives up.
    removed_leaves.push_back(mls::LeafIndex{*leaf});
    batch.push_back(Proposal{mls::QueuedProposal{std::move(remove), {}, mls::Sender::external(0), nullptr},
                             ProposalKind::remove, user});
  }
  for (const AddRequest& request : adds) {
    const uint64_t user = request.user_id;
    // Also true when an earlier Add in this request named the user, so a repeat is sorted out by
    // the batch search further down. For adds 9 and 9, the second finds 9 in named, skips the
    // insert and is refused there as DuplicateUser.
    const bool removed_here = named.count(user) != 0;
    if (!removed_here && !named.insert(user).second) return base::fail(DuplicateUser{user});
    mls::KeyPackage key_package = TRY(checked_key_package(user, request.key_package));
    if (outstanding_for(user, ProposalKind::add) != nullptr) return base::fail(UserPending{user});
    // A user who holds a leaf may be added only if a Remove for that user is in this batch or
    // already waiting.
    if (leaves.count(user) != 0 && !removed_here && outstanding_for(user, ProposalKind::remove) == nullptr) {
      return base::fail(UserInCall{user});
    }
    if (removed_here && std::count_if(batch.begin(), batch.end(), [&](const Proposal& p) {
                          return p.user_id == user && p.kind == ProposalKind::add;
                        }) != 0) {
      return base::fail(DuplicateUser{user});
    }
    mls::Proposal add{mls::Add{std::move(key_package)}};
    TRY_WRAP_VOID(group_.check_external_proposal(add, now, removed_leaves), InvalidKeyPackage);
    batch.push_back(
        Proposal{mls::QueuedProposal{std::move(add), {}, mls::Sender::external(0), nullptr}, ProposalKind::add, user});
  }

  // Sign them all before anything is kept: a failure leaves no proposal behind.
  Proposed out;
  mls::tls::Writer writer;
  std::vector<base::Bytes> messages;
  for (Proposal& entry : batch) {
    // Each message is bound to the current group id and epoch, which is why process_commit drops
    // whatever is still outstanding once the epoch changes. The 0 is the server's index among the
    // external senders.
    mls::MLSMessage message = TRY_WRAP(
        mls::external_proposal(group_.group_id(), group_.epoch(), 0, *signer_, entry.queued.proposal), SigningFailed);
    const auto& framed = std::get<mls::PublicMessage>(message.message);
    // The ref covers the wire format, content and signature, not the bare proposal, so it has to
    // be computed after signing for members to arrive at the same value.
    mls::AuthenticatedContent content{mls::WireFormat::mls_public_message, framed.content, framed.auth};
    base::Bytes content_bytes = TRY_WRAP(encoded(content), SigningFailed);
    // The lambda allows two layers of wrapping: the hash error first becomes a GroupError, which
    // SigningFailed then carries.
    entry.queued.ref = TRY_WRAP(
        [&]() -> mls::GroupResult<mls::ProposalRef> {
          return TRY_WRAP(mls::make_proposal_ref(content_bytes), mls::group_error::Crypto);
        }(),
        SigningFailed);
    messages.push_back(TRY_WRAP(encoded(message), SigningFailed));
    out.refs.push_back(entry.queued.ref);
  }
  // Puts the messages back to back under a single length prefix, in the same order as out.refs.
  writer.vector([&](mls::tls::Writer& w) {
    for (const base::Bytes& message : messages) w.raw(message);
  });
  if (writer.failed()) return base::fail(SigningFailed{mls::group_error::Codec{mls::tls::CodecError::VectorTooLong}});
  out.batch = writer.take();
  // No error return follows, so the proposals kept here always match the batch handed to the
  // caller.
  for (Proposal& entry : batch) outstanding_.push_back(std::move(entry));
  return out;
}

// Looks up all the refs before erasing any, so one unknown ref leaves the whole list as it was.
// The result is a length-prefixed list of the refs in the caller's order.
base::Result<base::Bytes, RevokeError> Call::revoke(std::span<const mls::ProposalRef> refs) {
  std::set<std::string> wanted;
  for (const mls::ProposalRef& ref : refs) {
    const bool known =
        std::any_of(outstanding_.begin(), outstanding_.end(), [&](const Proposal& p) { return p.queued.ref == ref; });
    if (!known) return base::fail(UnknownProposalRef{});
    wanted.insert(ref_key(ref));
  }
  mls::tls::Writer writer;
  writer.vector([&](mls::tls::Writer& w) {
    for (const mls::ProposalRef& ref : refs) w.opaque(ref.data);
  });
  // Once erased, a proposal is no longer among those process_commit offers to apply_commit, so a
  // commit that still refers to it cannot be resolved.
  std::erase_if(outstanding_, [&](const Proposal& p) { return wanted.count(ref_key(p.queued.ref)) != 0; });
  return writer.take();
}

// A user who holds a leaf gets a Remove and an Add in one batch, anyone else just the Add. For a
// user in the call, any proposal already waiting makes this fail with UserPending.
base::Result<Proposed, ProposeError> Call::rejoin(uint64_t user_id, base::ByteView key_package) {
  const AddRequest add{user_id, base::to_bytes(key_package)};
  if (leaves_by_user().count(user_id) == 0) return propose({&add, 1}, {});
  return propose({&add, 1}, {&user_id, 1});
}

// Checks framing, sender, commit and Welcome in turn. Each refusal is returned before adopt, so a
// refused commit leaves the epoch, the creator and the outstanding proposals as they were.
base::Result<Accepted, CommitRefusal> Call::process_commit(uint64_t from, base::ByteView commit,
                                                           std::optional<base::ByteView> welcome) {
  mls::MLSMessage message = TRY_WRAP(mls::tls::deserialize<mls::MLSMessage>(commit), refusal::DeserializeMessage);
  const auto* public_message = std::get_if<mls::PublicMessage>(&message.message);
  if (public_message == nullptr || message.version != mls::ProtocolVersion::mls10) {
    return base::fail(refusal::NotPublicMessage{});
  }
  const mls::FramedContent& framed = public_message->content;
  if (framed.group_id != group_.group_id()) return base::fail(refusal::MessageForDifferentGroup{});
  // Must come before the sender lookup: a leaf index means something only in the epoch the commit
  // was made for.
  if (framed.epoch != group_.epoch()) return base::fail(refusal::WrongEpoch{framed.epoch});
  if (!std::holds_alternative<mls::Commit>(framed.content)) return base::fail(refusal::NotACommit{});
  const auto* member = std::get_if<mls::MemberSender>(&framed.sender.content);
  if (member == nullptr) return base::fail(refusal::CommitFromNonMember{});

  // The sender's leaf must be `from`'s.
  if (const mls::RatchetTree* tree = group_.tree()) {
    // The index is the sender's own claim, so it is bounded by the leaf count first; a blank leaf
    // is refused below like a wrong one.
    const mls::LeafNode* leaf =
        member->leaf_index < tree->leaf_count().value ? tree->leaf_node(mls::LeafIndex{member->leaf_index}) : nullptr;
    if (leaf == nullptr || user_of(leaf->credential) != from) return base::fail(refusal::SenderMismatch{});
  } else {
    // With no tree yet, this can only be the founding commit, which must come from the creator at
    // leaf 0.
    if (!creator_) return base::fail(refusal::NoCreator{});
    if (from != *creator_ || member->leaf_index != 0) return base::fail(refusal::SenderMismatch{});
  }

  // These are the proposals a commit may refer to. The list is a copy, so outstanding_ is still
  // complete when the leftovers are worked out below.
  std::vector<mls::QueuedProposal> pending;
  pending.reserve(outstanding_.size());
  for (const Proposal& entry : outstanding_) pending.push_back(entry.queued);
  // The result is held apart from group_ until adopt, which leaves room to refuse over the
  // Welcome.
  const mls::PublicCommit next =
      TRY_MAP(group_.apply_commit(*public_message, pending, unix_seconds(*clock_)), refusal_of);

  // The Welcome must reach exactly the key packages the commit adds.
  if (next.joiners.empty()) {
    if (welcome) return base::fail(refusal::UnexpectedWelcome{});
  } else {
    if (!welcome) return base::fail(refusal::MissingWelcome{});
    mls::Welcome decoded = TRY_WRAP(mls::tls::deserialize<mls::Welcome>(*welcome), refusal::DeserializeWelcome);
    // Equal counts, together with the erase loop below, make the match exact in both directions.
    // If A and B are added but the Welcome lists A twice, the count of 2 passes, named holds just
    // A, and B finds nothing to erase.
    if (decoded.cipher_suite != mls::kCipherSuite || decoded.secrets.size() != next.added.size()) {
      return base::fail(refusal::WelcomeMismatch{});
    }
    std::set<std::string> named;
    for (const mls::EncryptedGroupSecrets& entry : decoded.secrets) named.insert(ref_key(entry.new_member));
    for (const mls::KeyPackage& key_package : next.added) {
      auto encoded = mls::tls::serialize(key_package);
      if (!encoded.has_value()) return base::fail(refusal::WelcomeMismatch{});
      auto ref = mls::make_key_package_ref(*encoded);
      if (!ref.has_value() || named.erase(ref_key(*ref)) == 0) {
        return base::fail(refusal::WelcomeMismatch{});
      }
    }
  }

  // Accepted: who gets what, and the proposals left behind.
  Accepted out;
  // Has to be worked out before outstanding_ is cleared: whatever the commit did not cover is
  // reported, so the caller can propose it again in the new epoch.
  std::set<std::string> covered;
  for (const mls::QueuedProposal& proposal : next.proposals) covered.insert(ref_key(proposal.ref));
  for (const Proposal& entry : outstanding_) {
    if (covered.count(ref_key(entry.queued.ref)) == 0)
      out.uncommitted.push_back(Uncommitted{entry.kind, entry.user_id});
  }
  // The roster and epoch read below must be those after the commit, so adopt comes first.
  group_.adopt(next);
  // From here on the tree names the members, and a sender is checked against its leaf.
  creator_.reset();
  outstanding_.clear();
  out.epoch = group_.epoch();
  // Splits the new roster into existing members and joiners. If 7 and 8 are in the call and 7
  // commits an Add of 9, the commit goes to 7 and 8 and the Welcome to 9. A removed user gets
  // neither, and one removed and added again gets only the Welcome.
  std::set<uint32_t> joiners;
  for (mls::LeafIndex leaf : next.joiners) joiners.insert(leaf.value);
  std::map<uint32_t, uint64_t> users;
  for (const RosterEntry& entry : roster()) {
    users.emplace(entry.leaf, entry.user_id);
    if (joiners.count(entry.leaf) == 0) out.commit_to.push_back(entry.user_id);
  }
  for (mls::LeafIndex leaf : next.joiners) {
    if (auto it = users.find(leaf.value); it != users.end()) out.welcome_to.push_back(it->second);
  }
  return out;
}

}  // namespace quorlin::server
