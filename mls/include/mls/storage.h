// The in-memory storage of the MLS layer: what a client keeps between
// operations.
//
//   key package bundles   by KeyPackageRef   (created by us, consumed by a Welcome)
//   external PSKs         by psk_id          (RFC 9420 §8.4)
//   group instances       by (group_id, instance):
//       group state        the group's current epoch
//       pending proposals  authenticated, waiting for a commit, by ProposalRef
//       pending commit     our own commit, waiting to be merged or cleared
//
// Two groups may carry the same group_id (a pending group replaced by the
// group a Welcome joins): each group written to the storage gets its own
// instance token, and deleting one instance leaves every other instance of
// the same group_id alone.
//
// Private keys and secrets held here are wiped when their record is removed
// (they live in SecretBytes and key objects that wipe on release).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/cipher_suite.h"
#include "mls/framed_content.h"
#include "mls/key_package_ops.h"
#include "mls/proposals.h"
#include "mls/wire_types.h"

namespace mls {

DIAG_ENUM(StorageError,
          UnknownGroup,        // no group state is stored for this group instance
          UnknownKeyPackage,   // no key package bundle is stored under this reference
          UnknownProposal,     // no pending proposal with this reference
          DuplicateProposal);  // a pending proposal with this reference is already stored

template <class T>
using StorageResult = base::Result<T, StorageError>;

// One group written to the storage: its group_id and the token that tells it
// apart from other groups with the same group_id.
struct GroupInstance {
  base::Bytes group_id;
  uint64_t instance = 0;
  friend bool operator==(const GroupInstance&, const GroupInstance&) = default;
};

// A proposal that was authenticated against a group's current epoch and
// waits for a commit that covers it by reference.
struct QueuedProposal {
  Proposal proposal;
  ProposalRef ref;  // RefHash("MLS 1.0 Proposal Reference", AuthenticatedContent)
  Sender sender;
  // For our own Update proposals: the private key of the proposed leaf's
  // encryption key, needed when someone else commits the Update.
  std::shared_ptr<const HpkePrivateKey> update_private_key;
};

// Defined by the group (src/group_state.h): the storage only keeps them.
struct GroupState;
struct PendingCommit;

class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // --- groups -------------------------------------------------------------

  // A fresh instance token for a group about to be written.
  GroupInstance new_instance(base::ByteView group_id);
  // Writes (or replaces) the state of an instance.
  void write_group_state(const GroupInstance& group, std::shared_ptr<GroupState> state);
  // UnknownGroup when the instance has no stored state.
  StorageResult<std::shared_ptr<GroupState>> read_group_state(const GroupInstance& group) const;
  // The newest instance of `group_id` that has stored state.
  std::optional<GroupInstance> latest_instance(base::ByteView group_id) const;
  // Removes the instance's state, pending proposals and pending commit, and
  // nothing of any other instance. UnknownGroup when nothing was stored.
  StorageResult<void> delete_group(const GroupInstance& group);

  // Pending proposals, in the order they were stored. Storing needs the
  // instance's state to exist (UnknownGroup); a reference stored twice is
  // DuplicateProposal.
  StorageResult<void> append_pending_proposal(const GroupInstance& group, QueuedProposal proposal);
  // UnknownProposal when no pending proposal has this reference.
  StorageResult<void> remove_pending_proposal(const GroupInstance& group, const ProposalRef& ref);
  const std::vector<QueuedProposal>& pending_proposals(const GroupInstance& group) const;
  void clear_pending_proposals(const GroupInstance& group);

  // The pending commit: at most one per instance.
  StorageResult<void> write_pending_commit(const GroupInstance& group, std::shared_ptr<PendingCommit> commit);
  std::shared_ptr<PendingCommit> pending_commit(const GroupInstance& group) const;
  void clear_pending_commit(const GroupInstance& group);

  // --- key packages -------------------------------------------------------

  // Stores (or replaces) the bundle under its reference.
  void write_key_package(KeyPackageBundle bundle);
  const KeyPackageBundle* key_package(const KeyPackageRef& ref) const;
  // The bundle is wiped. UnknownKeyPackage when none is stored.
  StorageResult<void> delete_key_package(const KeyPackageRef& ref);
  size_t key_package_count() const { return key_packages_.size(); }

  // --- external PSKs ------------------------------------------------------

  void write_psk(base::ByteView psk_id, base::SecretBytes psk);
  const base::SecretBytes* psk(base::ByteView psk_id) const;
  void delete_psk(base::ByteView psk_id);

  // Removes everything: groups, key packages, PSKs.
  void clear();

 private:
  struct GroupRecord {
    base::Bytes group_id;
    std::shared_ptr<GroupState> state;
    std::vector<QueuedProposal> pending_proposals;
    std::shared_ptr<PendingCommit> pending_commit;
  };

  GroupRecord* find(const GroupInstance& group);
  const GroupRecord* find(const GroupInstance& group) const;

  // Maps keyed by byte strings hold them as std::string.
  uint64_t next_instance_ = 1;
  std::map<uint64_t, GroupRecord> groups_;                // by instance token, which no two groups share
  std::map<std::string, KeyPackageBundle> key_packages_;  // by the reference's bytes
  std::map<std::string, base::SecretBytes> psks_;
};

}  // namespace mls
