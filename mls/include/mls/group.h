// An MLS group as one member sees it (RFC 9420 §8, §11, §12), for
// ciphersuite 0x0002.
//
//   create ──► Group (epoch 0, one member)
//
//   MLSMessage ─► to_protocol_message ─► Group::process_message ─► ProcessedMessage
//                                                         ├─ QueuedProposal ─► store_pending_proposal
//                                                         ├─ StagedCommit ───► merge_staged_commit
//                                                         └─ ApplicationMessage
//   (our own commit coming back: process_message fails with OwnCommit when
//    it is exactly the pending commit, and merge_pending_commit adopts it;
//    any other commit of ours fails with OwnCommitMismatch)
//
//   pending proposals ─► commit_to_pending_proposals ─► CommitOutput (Commit, Welcome)
//                          └─ pending commit, until merge_pending_commit / clear_pending_commit
//
//   Welcome ─► StagedWelcome::stage ─► group_context() checked by the caller ─► into_group ─► Group
//
// Calls that may meet a key package's leaf node (an Add, a joined tree)
// take `now`, seconds since the Unix epoch, and refuse such a leaf whose
// lifetime does not cover it (kLifetimeToleranceSeconds either side). The
// group reads no clock of its own.
//
// Decoded messages are only data: what the group acts on has passed
// process_message (membership tag, signature, epoch, sender) and, for a
// commit, the proposal-list and path checks of RFC 9420 §12.2 and §12.4.2.
// Processing never changes the group; a staged commit is a complete next
// epoch that merging adopts.
//
// The group's state, its pending proposals and its pending commit are kept
// in the Storage under the group's instance; every call that changes them
// takes the storage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/cipher_suite.h"
#include "mls/framing.h"
#include "mls/key_package_ops.h"
#include "mls/key_schedule.h"
#include "mls/leaf_node_ops.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/storage.h"
#include "mls/tls_codec.h"
#include "mls/treekem.h"
#include "mls/welcome_protection.h"

namespace mls {

// --- errors -----------------------------------------------------------------

// What makes a list of committed proposals invalid (RFC 9420 §12.2).
DIAG_ENUM(ProposalListError,
          UpdateFromCommitter,             // an Update proposal sent by the committer itself
          RemovesCommitter,                // a Remove of the committer's own leaf
          SameLeafTwice,                   // several Updates and/or Removes for one leaf
          RemovesBlankLeaf,                // a Remove of a leaf that holds no member
          RemovedLeafOutOfRange,           // a Remove of a leaf index at or beyond the tree's leaf count
          DuplicateAdd,                    // two Adds of the same client (same signature key)
          AddsExistingMember,              // an Add of a client already in the group, not removed
          DuplicatePsk,                    // two PreSharedKey proposals with the same PreSharedKeyID
          MultipleGroupContextExtensions,  // more than one GroupContextExtensions proposal
          ExternalInit,                    // an ExternalInit in a member's commit
          UpdateFromNonMember,             // an Update whose sender is not a member
          InvalidPskNonce,                 // a psk_nonce whose length is not KDF.Nh
          InvalidPskUsage,                 // a resumption PSK with usage reinit or branch
          TooManyProposals,                // more than kMaxProposalsPerCommit proposals
          TreeFull);                       // an Add to a tree of kMaxTreeLeaves leaves, none blank

// Why a GroupContext extension list is refused.
DIAG_ENUM(ExtensionError,
          DuplicateExtension,             // two extensions of the same type
          MalformedExternalSenders,       // external_senders is not ExternalSender<V> with P-256 keys
          MalformedRequiredCapabilities,  // required_capabilities does not decode
          UnsupportedByMember);           // a member lacks a required capability or an extension type

namespace group_error {
// A structure did not encode or decode.
DIAG_WRAP(Codec, tls::CodecError);
// A cryptographic operation failed.
DIAG_WRAP(Crypto, MlsCryptoError);
// The storage refused an operation.
DIAG_WRAP(Storage, StorageError);
// The MLSMessage is not a PublicMessage or PrivateMessage.
DIAG_UNIT(NotProtocolMessage);
// The message's group_id is not the group's.
DIAG_UNIT(WrongGroup);
// The message's epoch is not the group's current epoch.
struct WrongEpoch {
  uint64_t current = 0;
  uint64_t received = 0;
  DIAG_RECORD(WrongEpoch, current, received)
};
// The incoming wire format policy refuses the message (a PrivateMessage
// handshake message under the plaintext policy, or an application message
// sent as a PublicMessage).
DIAG_UNIT(WireFormatRefused);
// The sender's leaf index holds no member.
DIAG_WRAP(UnknownMember, uint32_t);
// The PublicMessage's membership tag does not verify.
DIAG_UNIT(InvalidMembershipTag);
// The content's signature does not verify against the sender's key.
DIAG_UNIT(InvalidSignature);
// The PrivateMessage does not decrypt or its content does not parse.
DIAG_WRAP(InvalidPrivateMessage, FramingError);
// An external sender's message, but the group has no external_senders extension.
DIAG_UNIT(NoExternalSenders);
// The sender_index is beyond the external_senders list.
DIAG_WRAP(UnknownExternalSender, uint32_t);
// A commit from a sender that is not a member (external senders may only propose).
DIAG_UNIT(CommitFromNonMember);
// The message was expected to carry a commit and carries other content.
DIAG_UNIT(NotACommit);
// A proposal type that an external sender may not send (RFC 9420 §12.1.8).
DIAG_WRAP(ProposalNotAllowedFromExternal, uint16_t);
// new_member_proposal and new_member_commit senders are not supported.
DIAG_UNIT(NewMemberSenderRefused);
// The commit is this member's own pending commit: the caller merges it.
DIAG_UNIT(OwnCommit);
// The commit is signed by this member but is not its pending commit (none
// is pending, or a different commit of ours): merging it is impossible.
DIAG_UNIT(OwnCommitMismatch);
// Another member's commit carries a proposal by value while the group
// takes proposals by reference only (GroupConfig::proposals_by_reference_only).
DIAG_WRAP(ProposalByValueRefused, uint16_t);
// Two leaves of the resulting tree assert the same identity while the group
// requires unique identities (GroupConfig::unique_identities).
DIAG_UNIT(DuplicateIdentity);
// An Update or a commit's path gives a member's leaf another credential
// while the group keeps credentials fixed (GroupConfig::fixed_credentials).
DIAG_UNIT(CredentialChanged);
// The committed proposal list breaks RFC 9420 §12.2.
DIAG_WRAP(InvalidProposalList, ProposalListError);
// A GroupContext extension list that cannot be used.
DIAG_WRAP(InvalidGroupContextExtensions, ExtensionError);
// The commit needs an UpdatePath and has none (RFC 9420 §12.4).
DIAG_UNIT(PathRequired);
// A ProposalRef in the commit names no pending proposal of this epoch.
DIAG_UNIT(UnknownProposalRef);
// A proposal type this implementation does not apply (ReInit, unknown types).
DIAG_WRAP(UnsupportedProposal, uint16_t);
// An Add's key package fails validation (RFC 9420 §10.1).
DIAG_WRAP(InvalidKeyPackage, KeyPackageFailure);
// A leaf node (of an Update, an UpdatePath or an Add) fails validation (RFC 9420 §7.3).
DIAG_WRAP(InvalidLeafNode, LeafNodeError);
// The UpdatePath does not fit the tree or does not decrypt (RFC 9420 §7.6, §12.4.2).
DIAG_WRAP(InvalidUpdatePath, TreeKemFailure);
// The confirmation tag does not verify.
DIAG_UNIT(InvalidConfirmationTag);
// No stored key package matches any entry of the Welcome.
DIAG_UNIT(NoMatchingKeyPackage);
// The Welcome's or GroupInfo's cipher suite is not the key package's.
DIAG_UNIT(CipherSuiteMismatch);
// No ratchet tree: none passed and no ratchet_tree extension in the GroupInfo.
DIAG_UNIT(MissingRatchetTree);
// The ratchet tree is invalid (RFC 9420 §12.4.3.1: shape, tree hash, parent
// hashes, leaf nodes, unmerged leaves, key uniqueness).
DIAG_WRAP(InvalidRatchetTree, TreeFailure);
// The Welcome's GroupSecrets or GroupInfo do not decrypt or parse.
DIAG_WRAP(InvalidWelcome, WelcomeError);
// The GroupInfo's signature does not verify against the signer's leaf.
DIAG_UNIT(InvalidGroupInfoSignature);
// The GroupInfo's signer is a leaf index at or beyond the tree's leaf count.
DIAG_WRAP(SignerOutOfRange, uint32_t);
// The tree holds no leaf equal to our key package's leaf node.
DIAG_UNIT(OwnLeafNotFound);
// A PSK named by a proposal or the Welcome is not in the storage.
DIAG_UNIT(PskNotFound);
// The group is no longer active: a commit removed this member.
DIAG_UNIT(Inactive);
}  // namespace group_error

// The errors of the group's operations. One enumeration serves them all:
// commit creation, commit processing and joining share their steps, and an
// error names the same fault wherever it arises.
using GroupError = std::variant<
    group_error::Codec, group_error::Crypto, group_error::Storage, group_error::NotProtocolMessage,
    group_error::WrongGroup, group_error::WrongEpoch, group_error::WireFormatRefused, group_error::UnknownMember,
    group_error::InvalidMembershipTag, group_error::InvalidSignature, group_error::InvalidPrivateMessage,
    group_error::NoExternalSenders, group_error::UnknownExternalSender, group_error::CommitFromNonMember,
    group_error::ProposalNotAllowedFromExternal, group_error::NewMemberSenderRefused, group_error::OwnCommit,
    group_error::OwnCommitMismatch, group_error::ProposalByValueRefused, group_error::DuplicateIdentity,
    group_error::CredentialChanged, group_error::InvalidProposalList, group_error::InvalidGroupContextExtensions,
    group_error::PathRequired, group_error::UnknownProposalRef, group_error::UnsupportedProposal,
    group_error::InvalidKeyPackage, group_error::InvalidLeafNode, group_error::InvalidUpdatePath,
    group_error::InvalidConfirmationTag, group_error::NoMatchingKeyPackage, group_error::CipherSuiteMismatch,
    group_error::MissingRatchetTree, group_error::InvalidRatchetTree, group_error::InvalidWelcome,
    group_error::InvalidGroupInfoSignature, group_error::SignerOutOfRange, group_error::OwnLeafNotFound,
    group_error::PskNotFound, group_error::Inactive, group_error::NotACommit>;

template <class T>
using GroupResult = base::Result<T, GroupError>;

// The errors of the operations that can fail in fewer ways than GroupError
// lists (the others share their steps, and so GroupError). Each alternative
// prints as it does inside GroupError.
//   export_secret, exporter: a removed member, or the derivation failing.
using ExportError = std::variant<group_error::Inactive, group_error::Crypto>;
//   delete_state: the storage refusing.
using DeleteStateError = std::variant<group_error::Storage>;

// --- configuration ----------------------------------------------------------

// Which wire format handshake messages (proposals, commits) use.
enum class WireFormatPolicy : uint8_t {
  plaintext,  // PublicMessage only; an incoming PrivateMessage handshake message is refused
  any,        // incoming handshake messages as PublicMessage or PrivateMessage (test vectors)
};

// The settings of a group, when it is created and when it is joined.
// Groups keep no past epochs.
struct GroupConfig {
  WireFormatPolicy incoming = WireFormatPolicy::plaintext;
  // Outgoing handshake messages are always PublicMessages.
  bool use_ratchet_tree_extension = true;  // put the tree into Welcome GroupInfos
  // The sender ratchets of the secret tree (PrivateMessages).
  uint32_t out_of_order_tolerance = 5;
  uint32_t maximum_forward_distance = 1000;
  // Padding of the PrivateMessages the group would send; it sends none, its
  // handshake messages being PublicMessages.
  size_t padding_size = 0;
  // How many epochs' resumption_psk (the current one's included) stay
  // available to PreSharedKey proposals (RFC 9420 §8.6).
  size_t resumption_psks_kept = 0;
  // Another member's commit may name proposals by reference only: one that
  // carries any proposal by value is refused (ProposalByValueRefused). The
  // committer's own UpdatePath is not a proposal and stays allowed.
  bool proposals_by_reference_only = false;
  // No two leaves may assert the same identity (a basic credential's
  // identity, or another credential's content, whatever the credential
  // type): a commit (ours or another's) whose tree would have two, through
  // an Add, an Update or the committer's own path, is refused
  // (DuplicateIdentity). A joiner checks StagedWelcome::members() itself.
  bool unique_identities = false;
  // A member's leaf keeps the credential it joined with: an Update or a
  // commit's path that carries another one is refused (CredentialChanged),
  // so that no member can take on another identity.
  bool fixed_credentials = false;
};

// Our own leaf in a group we create.
struct LeafConfig {
  Credential credential;
  Capabilities capabilities;
  Lifetime lifetime;
  ExtensionList extensions;
};

// --- messages ---------------------------------------------------------------

// A PublicMessage or PrivateMessage: what a group processes.
using ProtocolMessage = std::variant<PublicMessage, PrivateMessage>;

// The protocol message an MLSMessage carries; NotProtocolMessage for a
// Welcome, GroupInfo or KeyPackage.
GroupResult<ProtocolMessage> to_protocol_message(MLSMessage message);
const base::Bytes& group_id_of(const ProtocolMessage& message);
uint64_t epoch_of(const ProtocolMessage& message);

// The data of an application message.
struct ApplicationMessage {
  base::SecretBytes data;
};

// One member of the group, as its leaf node says.
struct Member {
  uint32_t leaf_index = 0;
  Credential credential;
  SignaturePublicKey signature_key;
  HPKEPublicKey encryption_key;
};

class StagedCommit;

// A message authenticated against the group: who sent it and what it holds.
struct ProcessedMessage {
  Sender sender;
  base::Bytes authenticated_data;
  std::variant<ApplicationMessage, QueuedProposal, std::unique_ptr<StagedCommit>> content;
};

// Another member's commit, checked and computed: the whole next epoch, not
// yet adopted. Merging it into the group it came from makes it current.
class StagedCommit {
 public:
  ~StagedCommit();
  StagedCommit(StagedCommit&&) noexcept;
  StagedCommit& operator=(StagedCommit&&) noexcept;

  // The proposals the commit applies, in the commit's order.
  const std::vector<QueuedProposal>& proposals() const { return proposals_; }
  // The GroupContext of the new epoch.
  const GroupContext& group_context() const;
  // True when the commit removes this member: merging leaves the group inactive.
  bool removes_self() const { return removes_self_; }
  // Members of the new epoch in leaf order (blank leaves skipped).
  std::vector<Member> members() const;

 private:
  friend class Group;
  StagedCommit(std::shared_ptr<GroupState> state, std::vector<QueuedProposal> proposals, bool removes_self);
  std::shared_ptr<GroupState> state_;
  std::vector<QueuedProposal> proposals_;
  bool removes_self_ = false;
};

// What committing produces: the Commit to send, and a Welcome when the
// commit adds members.
struct CommitOutput {
  MLSMessage commit;  // a PublicMessage
  std::optional<Welcome> welcome;
};

class Group {
 public:
  ~Group();
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;

  // RFC 9420 §11: a new group at epoch 0 whose only member is us, with
  // `extensions` as GroupContext extensions (checked as a GCE proposal's
  // would be: InvalidGroupContextExtensions). Writes the state to `storage`.
  static GroupResult<Group> create(Storage& storage, const GroupConfig& config, base::ByteView group_id,
                                   const SigningKey& signer, const LeafConfig& leaf, ExtensionList extensions);

  // The newest group stored under `group_id` (UnknownGroup when none).
  static GroupResult<Group> load(Storage& storage, base::ByteView group_id);

  // RFC 9420 §6, §12: authenticates a message against the current epoch.
  //   - WrongGroup / WrongEpoch for another group or epoch;
  //   - a member's PublicMessage: membership tag, then the signature over
  //     FramedContentTBS with the GroupContext;
  //   - an external sender's: signature against external_senders[sender_index],
  //     proposals only (CommitFromNonMember otherwise);
  //   - a PrivateMessage: WireFormatRefused for handshake content under the
  //     plaintext policy, else decrypted with the secret tree;
  //   - our own commit: OwnCommit, after its authentication, when it is
  //     byte for byte the pending commit's content; OwnCommitMismatch for
  //     any other (none pending, or one the pending commit replaced);
  //   - another member's commit: staged (every check of RFC 9420 §12.4.2).
  // The group is left unchanged, but for an authenticated PrivateMessage's
  // ratchet key, which is consumed (a message that fails to decrypt or to
  // verify consumes nothing). The key package of an Add, received as a
  // proposal or by value in a commit, must be valid at `now`.
  GroupResult<ProcessedMessage> process_message(Storage& storage, const ProtocolMessage& message, uint64_t now);

  // Pending proposals, stored under their ProposalRef.
  GroupResult<void> store_pending_proposal(Storage& storage, QueuedProposal proposal);
  // Storage(UnknownProposal) when `ref` is not pending.
  GroupResult<void> remove_pending_proposal(Storage& storage, const ProposalRef& ref);
  const std::vector<QueuedProposal>& pending_proposals(const Storage& storage) const;

  // A proposal sent by us as a PublicMessage, stored as pending too; an
  // Add's key package must be valid at `now`.
  GroupResult<MLSMessage> propose(Storage& storage, const SigningKey& signer, Proposal proposal, uint64_t now);
  // An Update of our leaf with a fresh encryption key (RFC 9420 §12.1.2),
  // and `credential` in place of the leaf's one when given.
  GroupResult<MLSMessage> propose_update(Storage& storage, const SigningKey& signer,
                                         std::optional<Credential> credential = std::nullopt);

  // RFC 9420 §12.4.1: a commit covering every pending proposal by reference,
  // with an UpdatePath whenever a proposal requires one or our leaf can be
  // refreshed (always, for a member's commit). A Welcome for the added
  // members carries a signed, encrypted GroupInfo (with the ratchet_tree
  // extension when configured). The commit stays pending, replacing any
  // earlier pending commit, until merged or cleared. Inactive for a removed
  // member. Every key package the commit adds must be valid at `now`
  // (RFC 9420 §7.3 makes this mandatory for what we send).
  GroupResult<CommitOutput> commit_to_pending_proposals(Storage& storage, const SigningKey& signer, uint64_t now);
  bool has_pending_commit(const Storage& storage) const;
  void clear_pending_commit(Storage& storage);
  // Adopts the pending commit (nothing when there is none); Inactive for a
  // removed member.
  GroupResult<void> merge_pending_commit(Storage& storage);
  // Adopts a staged commit of this group's current epoch.
  GroupResult<void> merge_staged_commit(Storage& storage, StagedCommit commit);

  // MLS-Exporter (RFC 9420 §8.5); Inactive for a removed member.
  base::Result<base::SecretBytes, ExportError> export_secret(std::string_view label, base::ByteView context,
                                                             size_t length) const;
  // The exporter of this epoch for `label`, for many secrets under one
  // label (it does not follow the group into later epochs); Inactive for a
  // removed member.
  base::Result<Exporter, ExportError> exporter(std::string_view label) const;
  const base::SecretBytes& epoch_authenticator() const;
  uint64_t epoch() const;
  const base::Bytes& group_id() const;
  const GroupContext& group_context() const;
  const GroupInstance& instance() const { return instance_; }
  // Members in leaf order (blank leaves skipped).
  std::vector<Member> members() const;
  uint32_t own_leaf_index() const;
  // False once a merged commit removed this member.
  bool is_active() const;
  // The current ratchet tree, as the ratchet_tree extension carries it (for
  // a joiner whose Welcome comes without it).
  GroupResult<RatchetTreeExtension> export_ratchet_tree() const;
  // A GroupInfo of the current epoch signed by us, with the ratchet_tree
  // extension when configured.
  GroupResult<GroupInfo> group_info(const SigningKey& signer) const;

  // Removes the group's state, pending proposals and pending commit from the
  // storage; other instances with the same group_id stay.
  base::Status<DeleteStateError> delete_state(Storage& storage) const;

 private:
  friend class StagedWelcome;
  Group(GroupInstance instance, std::shared_ptr<GroupState> state);

  // Another member's commit, authenticated, turned into the next epoch.
  GroupResult<std::unique_ptr<StagedCommit>> stage_commit(const Storage& storage, const AuthenticatedContent& content,
                                                          uint64_t now) const;
  // Adopts `next` as the current epoch; the old epoch's proposals and
  // pending commit are dropped.
  void adopt(Storage& storage, std::shared_ptr<GroupState> next);

  GroupInstance instance_;
  std::shared_ptr<GroupState> state_;
};

// A Welcome decrypted and verified, before it becomes a group (RFC 9420
// §12.4.3.1).
class StagedWelcome {
 public:
  ~StagedWelcome();
  StagedWelcome(StagedWelcome&&) noexcept;
  StagedWelcome& operator=(StagedWelcome&&) noexcept;

  // Finds our key package bundle in the storage, decrypts GroupSecrets and
  // GroupInfo, takes the tree from `tree` or else the ratchet_tree
  // extension, validates the tree, the GroupInfo signature and the
  // confirmation tag, and derives the epoch. External PSKs come from the
  // storage. Every key_package leaf of the tree must be valid at `now`.
  static GroupResult<StagedWelcome> stage(const Storage& storage, const GroupConfig& config, const Welcome& welcome,
                                          const std::optional<RatchetTreeExtension>& tree, uint64_t now);

  // The GroupContext of the group to be joined, for the caller's checks.
  const GroupContext& group_context() const;
  const ExtensionList& group_context_extensions() const { return group_context().extensions; }
  uint32_t own_leaf_index() const;
  // Members of the group to be joined, in leaf order (blank leaves skipped).
  std::vector<Member> members() const;

  // The group, written to the storage; the key package bundle is consumed.
  GroupResult<Group> into_group(Storage& storage) &&;

 private:
  StagedWelcome(KeyPackageRef ref, std::shared_ptr<GroupState> state);
  KeyPackageRef key_package_ref_;
  std::shared_ptr<GroupState> state_;
};

// RFC 9420 §10: a key package for us with fresh init and encryption keys,
// signed with `signer`, its bundle written to the storage under its
// KeyPackageRef. The key package carries no extensions.
GroupResult<KeyPackage> create_key_package(Storage& storage, const SigningKey& signer, const LeafConfig& leaf);

// An external sender's proposal (RFC 9420 §12.1.8): a PublicMessage from
// external_senders[sender_index] for the given group and epoch, signed
// without group context.
GroupResult<MLSMessage> external_proposal(base::ByteView group_id, uint64_t epoch, uint32_t sender_index,
                                          const SigningKey& signer, Proposal proposal);

}  // namespace mls
