// The in-memory storage: group instances apart from their group_id, pending
// proposals, key package bundles, PSKs, and clearing.
#include <gtest/gtest.h>

#include "group_test_support.h"

namespace base = ::quorlin::base;

namespace {

using namespace mls_test;
namespace ge = mls::group_error;

// The group_id cannot tell the two groups apart here, so the test relies on the instance value,
// which is distinct for each created group even when the group_id repeats.
TEST(Storage, DeletingAnOldGroupLeavesANewerOneWithTheSameGroupId) {
  Server server;
  Client a{"alice"};
  a.create(server.extensions());
  mls::Group old_group = std::move(*a.group);

  // A second group with the same group_id in the same storage, with a
  // pending proposal.
  a.create(server.extensions());
  // The pending proposal belongs to the newer group only. It serves as the marker that shows
  // whether deleting the old group touches state stored under the same group_id.
  a.receive_proposal(server.propose(a.g(), remove_of(0)));
  ASSERT_NE(old_group.instance(), a.g().instance());
  ASSERT_EQ(old_group.group_id(), a.g().group_id());

  expect_ok(old_group.delete_state(a.storage), "delete the old group");
  // The second deletion must fail with UnknownGroup although a live group with this group_id is
  // still stored, because the lookup has to miss on the old instance.
  auto deleted_again = old_group.delete_state(a.storage);
  ASSERT_TRUE(failed_with<ge::Storage>(deleted_again));
  EXPECT_EQ(std::get<ge::Storage>(deleted_again.error()).value, mls::StorageError::UnknownGroup);

  EXPECT_EQ(a.g().pending_proposals(a.storage).size(), 1u);
  // load is given only the group_id, so it has to resolve to the surviving instance. Comparing the
  // epoch authenticator as well ties the loaded secrets, not just the identifier, to that group.
  mls::Group loaded = take(mls::Group::load(a.storage, kTestGroupId), "load");
  EXPECT_EQ(loaded.instance(), a.g().instance());
  EXPECT_EQ(loaded.epoch_authenticator(), a.g().epoch_authenticator());

  expect_ok(a.g().delete_state(a.storage), "delete the new group");
  EXPECT_TRUE(a.g().pending_proposals(a.storage).empty());
  EXPECT_TRUE(failed_with<ge::Storage>(mls::Group::load(a.storage, kTestGroupId)));
}

TEST(Storage, ADeletedGroupAcceptsNoPendingState) {
  Server server;
  Client a{"alice"};
  a.create(server.extensions());
  mls::ProcessedMessage processed = take(a.process(server.propose(a.g(), remove_of(0))), "proposal");
  expect_ok(a.g().delete_state(a.storage), "delete");
  // The proposal was processed while the group still existed, so storing it is the only step left
  // that can fail. A write after deletion must not bring the group's entry back.
  auto stored = a.g().store_pending_proposal(a.storage, std::get<mls::QueuedProposal>(std::move(processed.content)));
  ASSERT_TRUE(failed_with<ge::Storage>(stored));
  EXPECT_EQ(std::get<ge::Storage>(stored.error()).value, mls::StorageError::UnknownGroup);
}

TEST(Storage, KeyPackageBundlesArePerReferenceAndClearRemovesEverything) {
  Server server;
  Client a{"alice"};
  mls::KeyPackage first = a.key_package();
  mls::KeyPackage second = a.key_package();
  // Two calls for one client give different init keys, so the bundles have different references
  // and both are kept, hence the count of 2.
  EXPECT_NE(first.init_key, second.init_key);
  EXPECT_EQ(a.storage.key_package_count(), 2u);

  auto encoded = mls::tls::serialize(first);
  ASSERT_TRUE(encoded.has_value());
  // The reference is computed over the serialized key package, so the lookup needs exactly these
  // encoded bytes.
  auto ref = mls::make_key_package_ref(*encoded);
  ASSERT_TRUE(ref.has_value());
  const mls::KeyPackageBundle* bundle = a.storage.key_package(*ref);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->key_package, first);
  EXPECT_EQ(bundle->init_key.public_key(), first.init_key.data);
  EXPECT_EQ(bundle->encryption_key.public_key(), first.leaf_node.encryption_key.data);

  EXPECT_TRUE(a.storage.delete_key_package(*ref).has_value());
  EXPECT_EQ(a.storage.key_package(*ref), nullptr);
  // Deleting twice is reported as an error and does not pass silently as a success.
  EXPECT_EQ(a.storage.delete_key_package(*ref).error(), mls::StorageError::UnknownKeyPackage);

  a.storage.write_psk(base::view("id"), base::SecretBytes(32, 1));
  ASSERT_NE(a.storage.psk(base::view("id")), nullptr);
  a.create(server.extensions());
  // At this point storage holds the second key package bundle, one PSK and one group, so clear has
  // something of each kind to remove.
  a.storage.clear();
  EXPECT_EQ(a.storage.key_package_count(), 0u);
  EXPECT_EQ(a.storage.psk(base::view("id")), nullptr);
  EXPECT_FALSE(a.storage.latest_instance(kTestGroupId).has_value());
}

}  // namespace
