// A group as a non-member follows it (RFC 9420 §12.4.2 without the
// secrets): the delivery service that relays the commits, acting as the
// group's external sender.
//
//   create (epoch 0, no tree) ─ set_creator
//   PublicMessage commit ─► apply_commit ─► PublicCommit { next epoch, joiners }
//                                            └─ adopt(next) once the caller accepts it
//   encode ◄──► decode (the whole public state, versioned)
//
// What it tracks: the ratchet tree, the group_id, epoch, tree hash and
// GroupContext extensions. What it checks of a commit: group_id, epoch,
// that a member sent it, the proposal list as members check it (by
// reference to `pending` proposals, by value refused when the config says
// so, unique identities, credentials kept, key packages at `now`), the
// UpdatePath's leaf (signature over LeafNodeTBS with the group_id and the
// committer's leaf index, source commit, lifetime-free) and its parent
// hashes, and the resulting tree hash.
//
// What a non-member cannot check, and this class does not:
//   - the FramedContent signature: it covers the GroupContext, whose
//     confirmed transcript hash chains back to the creator's epoch-0
//     confirmation tag (RFC 9420 §11), a secret of the group. The
//     transcript hashes are therefore not tracked either;
//   - the membership tag, the confirmation tag and the encrypted path
//     secrets (they need the epoch's secrets).
// In their place the UpdatePath's leaf authenticates the committer: its
// signature key must be the committer's current one (a path that rotates
// the signature key is refused: InvalidSignature), and its parent_hash
// chain covers the whole resulting tree. A commit without a path (an
// Add-only commit, which members accept) is only as authentic as its
// relaying connection.
//
// The founding commit (epoch 0) comes from the creator's one-member group,
// whose leaf nobody outside has seen. It must carry a path (PathRequired);
// its leaf must carry the creator's credential (CredentialChanged) and,
// when the creator's key package pinned one, that signature key
// (InvalidSignature). Epoch 1's tree is built from the path and the Adds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mls/group.h"

namespace mls {

struct GroupState;
class PublicGroup;

// A commit applied to a copy of the public state: the next epoch, not yet
// adopted.
struct PublicCommit {
  std::shared_ptr<const GroupState> next;
  std::vector<QueuedProposal> proposals;  // the commit's, in its order
  std::vector<LeafIndex> joiners;         // the leaves its Adds took, in order
  std::vector<KeyPackage> added;          // their key packages, in the same order
  LeafIndex committer;
};

class PublicGroup {
 public:
  ~PublicGroup();
  PublicGroup(const PublicGroup&);
  PublicGroup& operator=(const PublicGroup&);
  PublicGroup(PublicGroup&&) noexcept;
  PublicGroup& operator=(PublicGroup&&) noexcept;

  // Epoch 0 of a group a creator is about to found, with `extensions` as
  // its GroupContext extensions (checked as a new group's are); no tree
  // until the founding commit.
  static GroupResult<PublicGroup> create(const GroupConfig& config, base::ByteView group_id, ExtensionList extensions);

  // Epoch 0 only: whose founding commit is accepted, and with which
  // signature key when the creator's key package is known.
  void set_creator(Credential credential, std::optional<SignaturePublicKey> signature_key);
  const std::optional<Credential>& creator() const { return creator_; }

  // The checks of an external sender's proposal for this epoch (RFC 9420
  // §12.1), with an Add's key package at `now` and new to the tree once
  // the leaves `removed` (by Removes sent with it) are gone.
  GroupResult<void> check_external_proposal(const Proposal& proposal, uint64_t now,
                                            std::span<const LeafIndex> removed = {}) const;

  // A member's commit for this epoch, checked as the header says.
  // WrongGroup, WrongEpoch, NotACommit (other content), CommitFromNonMember,
  // UnknownMember (sender leaf out of range or blank; at epoch 0, no
  // creator set), then the errors members give. The group is unchanged.
  GroupResult<PublicCommit> apply_commit(const PublicMessage& message, std::span<const QueuedProposal> pending,
                                         uint64_t now) const;
  // Makes `commit`, applied to this epoch, the current epoch.
  void adopt(const PublicCommit& commit);

  uint64_t epoch() const;
  const base::Bytes& group_id() const;
  const ExtensionList& extensions() const;
  // The tree's hash; empty at epoch 0, before the founding commit.
  const base::Bytes& tree_hash() const;
  // Null at epoch 0.
  const RatchetTree* tree() const;
  // Members in leaf order (blank leaves skipped); none at epoch 0.
  std::vector<Member> members() const;

  // The whole public state, versioned. decode refuses what does not decode
  // exactly (within the codec's budgets and limits), a version it does not
  // know, and a state that does not validate (extensions, tree shape,
  // parent hashes, leaves, tree hash).
  GroupResult<base::Bytes> encode() const;
  static GroupResult<PublicGroup> decode(const GroupConfig& config, base::ByteView bytes);

 private:
  explicit PublicGroup(std::shared_ptr<const GroupState> state);
  std::shared_ptr<const GroupState> state_;
  std::optional<Credential> creator_;
  std::optional<SignaturePublicKey> creator_key_;
};

}  // namespace mls
