// The signalling server's side of one call: the group's external sender
// and the observer of its public state, as a synchronous state machine.
//
//   Call::create(channel, server, key pair) ── epoch 0, no members
//     external_sender()        the ExternalSender the clients are given
//     set_creator(user, kp?)   who founds the group (epoch 0 only)
//     propose(adds, removes)   APPEND batch of Add/Remove proposals signed
//                              as external sender for the current epoch
//     revoke(refs)             REVOKE batch; the refs are forgotten
//     rejoin(user, kp)         Remove of the user's stale leaf + Add
//     process_commit(from, commit, welcome?)
//        ├─ Accepted: the next epoch; commit_to, welcome_to, uncommitted
//        └─ CommitRefusal: the state is unchanged
//   save() ◄──► Call::restore(state, key pair)   (no private key inside)
//
// Identifiers are u64: a user's is the content of its basic credential (8
// bytes big-endian), the channel's the group_id, the server's the content
// of the external sender's basic credential.
//
// Refusals of process_commit (CommitRefusal), in the order they are checked:
//   DeserializeMessage(e)      the bytes are not exactly one MLSMessage
//   NotPublicMessage           not an MLS 1.0 PublicMessage (commits travel
//                              in the clear in this protocol)
//   MessageForDifferentGroup   group_id is not the call's
//   WrongEpoch(n)              n, the commit's epoch, is not the current
//                              one; a commit for an epoch already decided
//                              (the first valid commit won) gets this too
//   NotACommit                 the content is a proposal or application data
//   CommitFromNonMember        the sender is not a member
//   NoCreator                  epoch 0 and set_creator was not called
//   SenderMismatch             the sender's leaf is out of range or blank,
//                              or its credential is not `from`'s (at epoch
//                              0: `from` is not the creator, or the sender
//                              is not leaf 0)
//   PathRequired               the founding commit has no UpdatePath
//   InvalidCommit(CredentialChanged)
//                              the founding path's leaf is not the creator's
//   BadSignature               the UpdatePath's leaf carries another
//                              signature key than the committer's current
//                              one (at epoch 0: than the creator's key
//                              package's, when set_creator was given one)
//   ProposalByValueRefused(t)  a proposal of type t carried by value (an
//                              Add is 1, a GroupContextExtensions 7)
//   UnknownProposalRef         a reference that is not one of this server's
//                              outstanding proposals of the epoch
//   InvalidCommit(e)           the proposal list breaks RFC 9420 §12.2 (e is
//                              InvalidProposalList(..), as members report it)
//   PathRequired               no UpdatePath where one is needed (a Remove,
//                              an empty commit)
//   BadSignature               the UpdatePath's leaf signature does not
//                              verify (LeafNodeTBS with the group_id and the
//                              committer's leaf index)
//   InvalidCommit(e)           the path's leaf or nodes are refused as
//                              members refuse them: CredentialChanged,
//                              InvalidLeafNode(..), InvalidUpdatePath(
//                              ParentHashMismatch | PathLengthMismatch |
//                              CiphertextCountMismatch | DuplicatePathKey);
//                              then DuplicateIdentity when two leaves of the
//                              new tree name one user
//   MissingWelcome             the commit adds members and no Welcome came
//   UnexpectedWelcome          a Welcome for a commit that adds nobody
//   DeserializeWelcome(e)      the Welcome bytes are not exactly one Welcome
//   WelcomeMismatch            the Welcome's cipher suite is not 0x0002, or
//                              its secrets do not name exactly the
//                              KeyPackageRefs of the added key packages
// A commit with no proposals (an UpdatePath only) and a commit of Adds
// without a path are accepted, as members accept them.
//
// What the server cannot check, not being a member: the commit's
// FramedContent signature (it covers the GroupContext, whose confirmed
// transcript hash starts from the creator's secret epoch-0 confirmation
// tag), its membership tag and confirmation tag, the path secrets
// encrypted to the members, and the Welcome's encrypted GroupSecrets and
// GroupInfo (only its cipher suite and the KeyPackageRefs it names). The UpdatePath's leaf stands in for the
// signature: signed by the committer's key over the group_id and its leaf
// index, its parent_hash chain covers the whole new tree. A commit without
// a path (Adds only, which members accept) is as authentic as the
// connection that relayed it. A member that sends a commit other members
// refuse can stall the epoch; the host sees it as no member advancing.
//
// Proposals outstanding when an epoch ends that the winning commit did not
// cover were signed for the old epoch and are dropped: Accepted lists them
// in `uncommitted`, for the host to propose again.
//
// propose() refuses (ProposeError, nothing kept): EmptyBatch;
// DuplicateUser(u) for a user named twice (a Remove and an Add of one user
// is a rejoin, allowed); UserNotInCall(u) for a Remove of a user without a
// leaf; UserPending(u) for a user with an outstanding proposal (for an Add:
// an outstanding Add); UserInCall(u) for an Add of a user who has a leaf
// that neither the batch nor an outstanding proposal removes;
// DeserializeKeyPackage(e); WrongCredential(u) when the key package's
// credential is not a basic credential of u as 8 bytes;
// InvalidKeyPackage(e) for what members would refuse (version, suite,
// signatures, lifetime at the call's wall clock, capabilities, keys already
// in the tree). revoke() refuses an unknown ref (UnknownProposalRef) and
// then revokes nothing. set_creator() refuses once the group is founded
// (AlreadyFounded) or while an Add of the user is outstanding
// (UserPending), and checks a given key package as propose() does; before
// the founding commit the creator counts as in the call for propose().
// rejoin() is propose() of the Remove of the user's leaf (when it has one)
// and the Add of the new key package, in one batch. restore() refuses
// KeyPairMismatch, DeserializeState(e) (not exactly one saved state of a
// known version), InvalidState(e) (the tree or extensions do not validate,
// or do not belong to the channel), ExternalSenderMismatch (the key pair is
// not the saved external sender's). create() refuses KeyPairMismatch when
// the public key is not the private key's point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/group.h"
#include "mls/public_group.h"
#include "quorlin/clock.h"
#include "quorlin/session/session.h"

namespace quorlin::server {

// --- errors -------------------------------------------------------------------

// The private key is not a P-256 scalar, or the public key is not its point.
DIAG_UNIT(KeyPairMismatch);
// Building the call's first epoch failed (the MLS layer's error).
DIAG_WRAP(CreatingCallFailed, mls::GroupError);
using CreateError = std::variant<KeyPairMismatch, CreatingCallFailed>;

// The key package bytes are not exactly one KeyPackage.
DIAG_WRAP(DeserializeKeyPackage, mls::tls::CodecError);
// The key package is refused (version, suite, signature, lifetime, keys
// already in the tree, capabilities).
DIAG_WRAP(InvalidKeyPackage, mls::GroupError);
// A Remove the group would refuse (the MLS layer's error).
DIAG_WRAP(InvalidRemove, mls::GroupError);
// The key package's credential is not a basic credential holding this user id.
DIAG_WRAP(WrongCredential, uint64_t);
// The user already has a leaf, and no Remove of it is in the batch or outstanding.
DIAG_WRAP(UserInCall, uint64_t);
// The user has no leaf to remove.
DIAG_WRAP(UserNotInCall, uint64_t);
// A proposal for the user is outstanding already.
DIAG_WRAP(UserPending, uint64_t);
// The batch names the user twice.
DIAG_WRAP(DuplicateUser, uint64_t);
// The batch is empty.
DIAG_UNIT(EmptyBatch);
// Signing or encoding a proposal failed.
DIAG_WRAP(SigningFailed, mls::GroupError);
using ProposeError = std::variant<DeserializeKeyPackage, InvalidKeyPackage, InvalidRemove, WrongCredential, UserInCall,
                                  UserNotInCall, UserPending, DuplicateUser, EmptyBatch, SigningFailed>;

// A reference that names no outstanding proposal.
DIAG_UNIT(UnknownProposalRef);
using RevokeError = std::variant<UnknownProposalRef>;

// The group is founded already (the epoch is past 0).
DIAG_UNIT(AlreadyFounded);
using SetCreatorError =
    std::variant<AlreadyFounded, UserPending, DeserializeKeyPackage, InvalidKeyPackage, WrongCredential>;

// The state bytes do not decode.
DIAG_WRAP(DeserializeState, mls::tls::CodecError);
// The state decodes but does not validate.
DIAG_WRAP(InvalidState, mls::GroupError);
// The key pair is not the state's external sender's.
DIAG_UNIT(ExternalSenderMismatch);
using RestoreError = std::variant<KeyPairMismatch, DeserializeState, InvalidState, ExternalSenderMismatch>;

DIAG_WRAP(SaveFailed, mls::GroupError);
using SaveError = std::variant<SaveFailed>;

// Refusals of process_commit (see the header's table).
namespace refusal {
DIAG_WRAP(DeserializeMessage, mls::tls::CodecError);
DIAG_UNIT(NotPublicMessage);
DIAG_UNIT(MessageForDifferentGroup);
DIAG_WRAP(WrongEpoch, uint64_t);
DIAG_UNIT(NotACommit);
DIAG_UNIT(CommitFromNonMember);
DIAG_UNIT(NoCreator);
DIAG_UNIT(SenderMismatch);
DIAG_WRAP(ProposalByValueRefused, uint16_t);
DIAG_UNIT(UnknownProposalRef);
DIAG_UNIT(PathRequired);
DIAG_UNIT(BadSignature);
DIAG_UNIT(MissingWelcome);
DIAG_UNIT(UnexpectedWelcome);
DIAG_WRAP(DeserializeWelcome, mls::tls::CodecError);
DIAG_UNIT(WelcomeMismatch);
DIAG_WRAP(InvalidCommit, mls::GroupError);
}  // namespace refusal
using CommitRefusal =
    std::variant<refusal::DeserializeMessage, refusal::NotPublicMessage, refusal::MessageForDifferentGroup,
                 refusal::WrongEpoch, refusal::NotACommit, refusal::CommitFromNonMember, refusal::NoCreator,
                 refusal::SenderMismatch, refusal::ProposalByValueRefused, refusal::UnknownProposalRef,
                 refusal::PathRequired, refusal::BadSignature, refusal::MissingWelcome, refusal::UnexpectedWelcome,
                 refusal::DeserializeWelcome, refusal::WelcomeMismatch, refusal::InvalidCommit>;

// --- values -------------------------------------------------------------------

enum class ProposalKind : uint8_t { add = 1, remove = 2 };

// A P-256 key pair: 32-byte scalar, 65-byte uncompressed point.
using SigningKeyPair = session::SigningKeyPair;

struct AddRequest {
  uint64_t user_id = 0;
  base::Bytes key_package;  // a TLS-encoded KeyPackage
};

// A signed batch: the APPEND bytes for the clients and each proposal's ref.
struct Proposed {
  base::Bytes batch;
  std::vector<mls::ProposalRef> refs;
};

struct Outstanding {
  mls::ProposalRef ref;
  ProposalKind kind = ProposalKind::add;
  uint64_t user_id = 0;
};

struct RosterEntry {
  uint64_t user_id = 0;
  uint32_t leaf = 0;
};

struct Uncommitted {
  ProposalKind kind = ProposalKind::add;
  uint64_t user_id = 0;
};

// The winning commit of an epoch.
struct Accepted {
  uint64_t epoch = 0;                    // the new epoch
  std::vector<uint64_t> commit_to;       // members before and after, committer included, by leaf
  std::vector<uint64_t> welcome_to;      // the users the commit adds, in its order
  std::vector<Uncommitted> uncommitted;  // outstanding proposals the commit left out, now dropped
};

// --- the call -----------------------------------------------------------------

class Call {
 public:
  // A new call at epoch 0 whose group_id is `channel_id` (8 bytes
  // big-endian) and whose external sender is `server_id` with `key`.
  static base::Result<Call, CreateError> create(uint64_t channel_id, uint64_t server_id, const SigningKeyPair& key,
                                                std::shared_ptr<const WallClock> clock = system_wall_clock());
  // A saved call, with the key pair of its external sender.
  static base::Result<Call, RestoreError> restore(base::ByteView state, const SigningKeyPair& key,
                                                  std::shared_ptr<const WallClock> clock = system_wall_clock());

  base::Result<base::Bytes, SaveError> save() const;

  // The ExternalSender structure (signature_key, credential).
  const base::Bytes& external_sender() const { return external_sender_; }
  uint64_t channel_id() const { return channel_id_; }
  uint64_t server_id() const { return server_id_; }
  uint64_t epoch() const { return group_.epoch(); }
  const mls::PublicGroup& group() const { return group_; }
  // Members of the current epoch, by leaf.
  std::vector<RosterEntry> roster() const;
  std::vector<Outstanding> pending_proposals() const;

  base::Status<SetCreatorError> set_creator(uint64_t user_id, std::optional<base::ByteView> key_package);
  base::Result<Proposed, ProposeError> propose(std::span<const AddRequest> adds, std::span<const uint64_t> removes);
  base::Result<base::Bytes, RevokeError> revoke(std::span<const mls::ProposalRef> refs);
  base::Result<Proposed, ProposeError> rejoin(uint64_t user_id, base::ByteView key_package);
  base::Result<Accepted, CommitRefusal> process_commit(uint64_t from, base::ByteView commit,
                                                       std::optional<base::ByteView> welcome);

 private:
  struct Proposal {
    mls::QueuedProposal queued;
    ProposalKind kind = ProposalKind::add;
    uint64_t user_id = 0;
  };

  Call(uint64_t channel_id, uint64_t server_id, mls::SigningKey signer, base::Bytes external_sender,
       mls::PublicGroup group, std::shared_ptr<const WallClock> clock);

  std::unordered_map<uint64_t, uint32_t> leaves_by_user() const;
  const Proposal* outstanding_for(uint64_t user_id, std::optional<ProposalKind> kind = std::nullopt) const;
  base::Result<mls::KeyPackage, ProposeError> checked_key_package(uint64_t user_id, base::ByteView bytes) const;

  uint64_t channel_id_ = 0;
  uint64_t server_id_ = 0;
  std::shared_ptr<const mls::SigningKey> signer_;  // copies of the call share it
  base::Bytes external_sender_;
  mls::PublicGroup group_;
  std::optional<uint64_t> creator_;
  std::vector<Proposal> outstanding_;
  std::shared_ptr<const WallClock> clock_;
};

}  // namespace quorlin::server
