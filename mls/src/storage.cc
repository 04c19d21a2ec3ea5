/*
 * Keeps group records, key packages and pre-shared keys in in-memory maps. A group record is keyed
 * by its instance number and is found only when the stored group id matches too. write_group_state
 * has to come first for a group: proposals and a pending commit are accepted only once the record
 * holds a state. Byte-string ids are turned into string keys by key_of for the other two maps.
 */
#include "mls/storage.h"

#include <algorithm>

namespace mls {

namespace {
// Copies the whole range, zero bytes included, so ids differing only after a zero byte stay
// distinct.
std::string key_of(base::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }

// The static vector outlives the call, which lets pending_proposals return a reference even for an
// unknown group.
const std::vector<QueuedProposal>& no_proposals() {
  static const std::vector<QueuedProposal> empty;
  return empty;
}
}  // namespace

// An instance number paired with another group id counts as not found.
Storage::GroupRecord* Storage::find(const GroupInstance& group) {
  auto it = groups_.find(group.instance);
  return it == groups_.end() || it->second.group_id != group.group_id ? nullptr : &it->second;
}

const Storage::GroupRecord* Storage::find(const GroupInstance& group) const {
  auto it = groups_.find(group.instance);
  return it == groups_.end() || it->second.group_id != group.group_id ? nullptr : &it->second;
}

// Only draws a number; no record exists until write_group_state. Two calls with the same group id
// give two distinct instances.
GroupInstance Storage::new_instance(base::ByteView group_id) { return {base::to_bytes(group_id), next_instance_++}; }

// Creates the record if needed. An existing one keeps its pending proposals and pending commit,
// which go only through their own calls or with the record.
void Storage::write_group_state(const GroupInstance& group, std::shared_ptr<GroupState> state) {
  GroupRecord& record = groups_[group.instance];
  record.group_id = group.group_id;
  record.state = std::move(state);
}

StorageResult<std::shared_ptr<GroupState>> Storage::read_group_state(const GroupInstance& group) const {
  const GroupRecord* record = find(group);
  if (record == nullptr || !record->state) return base::fail(StorageError::UnknownGroup);
  return record->state;
}

std::optional<GroupInstance> Storage::latest_instance(base::ByteView group_id) const {
  std::optional<GroupInstance> latest;
  for (const auto& [instance, record] : groups_) {  // oldest first
    // Each match replaces the previous one, so the highest number wins: instances 3 and 7 of one
    // id give 7.
    if (record.state && base::equal(record.group_id, group_id)) latest = GroupInstance{record.group_id, instance};
  }
  return latest;
}

// The pending proposals and commit go with the record.
StorageResult<void> Storage::delete_group(const GroupInstance& group) {
  if (find(group) == nullptr) return base::fail(StorageError::UnknownGroup);
  groups_.erase(group.instance);
  return {};
}

StorageResult<void> Storage::append_pending_proposal(const GroupInstance& group, QueuedProposal proposal) {
  GroupRecord* record = find(group);
  if (record == nullptr || !record->state) return base::fail(StorageError::UnknownGroup);
  auto& queue = record->pending_proposals;
  // A proposal is identified by its ref alone; a duplicate leaves the queue as it was.
  if (std::any_of(queue.begin(), queue.end(), [&](const QueuedProposal& p) { return p.ref == proposal.ref; })) {
    return base::fail(StorageError::DuplicateProposal);
  }
  queue.push_back(std::move(proposal));
  return {};
}

StorageResult<void> Storage::remove_pending_proposal(const GroupInstance& group, const ProposalRef& ref) {
  GroupRecord* record = find(group);
  // An unknown group is reported as an unknown proposal here, unlike in append_pending_proposal.
  if (record == nullptr) return base::fail(StorageError::UnknownProposal);
  auto& queue = record->pending_proposals;
  auto it = std::find_if(queue.begin(), queue.end(), [&](const QueuedProposal& p) { return p.ref == ref; });
  if (it == queue.end()) return base::fail(StorageError::UnknownProposal);
  queue.erase(it);
  return {};
}

const std::vector<QueuedProposal>& Storage::pending_proposals(const GroupInstance& group) const {
  const GroupRecord* record = find(group);
  return record == nullptr ? no_proposals() : record->pending_proposals;
}

void Storage::clear_pending_proposals(const GroupInstance& group) {
  if (GroupRecord* record = find(group)) record->pending_proposals.clear();
}

// Replaces a commit that is already pending.
StorageResult<void> Storage::write_pending_commit(const GroupInstance& group, std::shared_ptr<PendingCommit> commit) {
  GroupRecord* record = find(group);
  if (record == nullptr || !record->state) return base::fail(StorageError::UnknownGroup);
  record->pending_commit = std::move(commit);
  return {};
}

// Null means either an unknown group or no commit pending.
std::shared_ptr<PendingCommit> Storage::pending_commit(const GroupInstance& group) const {
  const GroupRecord* record = find(group);
  return record == nullptr ? nullptr : record->pending_commit;
}

void Storage::clear_pending_commit(const GroupInstance& group) {
  if (GroupRecord* record = find(group)) record->pending_commit.reset();
}

void Storage::write_key_package(KeyPackageBundle bundle) {
  // The key is built before the bundle is moved from, since it reads the bundle's ref.
  std::string key = key_of(bundle.ref.data);
  key_packages_.insert_or_assign(std::move(key), std::move(bundle));
}

const KeyPackageBundle* Storage::key_package(const KeyPackageRef& ref) const {
  auto it = key_packages_.find(key_of(ref.data));
  return it == key_packages_.end() ? nullptr : &it->second;
}

StorageResult<void> Storage::delete_key_package(const KeyPackageRef& ref) {
  if (key_packages_.erase(key_of(ref.data)) == 0) return base::fail(StorageError::UnknownKeyPackage);
  return {};
}

void Storage::write_psk(base::ByteView psk_id, base::SecretBytes psk) {
  psks_.insert_or_assign(key_of(psk_id), std::move(psk));
}

const base::SecretBytes* Storage::psk(base::ByteView psk_id) const {
  auto it = psks_.find(key_of(psk_id));
  return it == psks_.end() ? nullptr : &it->second;
}

// An absent id is no error, unlike in delete_key_package.
void Storage::delete_psk(base::ByteView psk_id) { psks_.erase(key_of(psk_id)); }

// next_instance_ is kept, so numbers handed out earlier are not reused.
void Storage::clear() {
  groups_.clear();
  key_packages_.clear();
  psks_.clear();
}

}  // namespace mls
