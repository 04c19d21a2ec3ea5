// Key package lifetimes: an Add is taken, sent and committed, and a tree
// joined, only while the key package leaves in question are valid at the
// time the caller gives (within the clock-skew tolerance).
#include <gtest/gtest.h>

#include "group_test_support.h"

namespace {

using namespace mls_test;
namespace ge = mls::group_error;

constexpr uint64_t kTolerance = mls::kLifetimeToleranceSeconds;
constexpr uint64_t kNever = ~uint64_t{0};

// A lifetime relative to the time `now` it is checked at, and whether it
// covers `now`.
struct LifetimeCase {
  const char* name;
  mls::Lifetime lifetime;
  bool valid;
};

std::vector<LifetimeCase> lifetime_cases(uint64_t now) {
  return {
      {"expired beyond the tolerance", {now - 7200 - kTolerance, now - kTolerance - 1}, false},
      {"not valid until beyond the tolerance", {now + kTolerance + 1, now + 7200 + kTolerance}, false},
      {"ends before it starts", {now + 10, now - 10}, false},
      {"expired within the tolerance", {now - 7200, now - kTolerance}, true},
      {"starts within the tolerance", {now + kTolerance, now + 7200}, true},
      {"exactly now", {now, now}, true},
      {"never expires", {0, kNever}, true},
  };
}

mls::KeyPackage key_package_with(Client& client, const mls::Lifetime& lifetime) {
  mls::LeafConfig leaf = leaf_config(client.identity);
  leaf.lifetime = lifetime;
  return take(mls::create_key_package(client.storage, client.signer, leaf), "key package");
}

// The refusal of a key package outside its lifetime.
template <class T>
bool refused_as_expired(const mls::GroupResult<T>& result) {
  const auto* invalid = result.has_value() ? nullptr : std::get_if<ge::InvalidKeyPackage>(&result.error());
  return invalid != nullptr &&
         invalid->value == mls::KeyPackageFailure{mls::InvalidKeyPackageLeaf{mls::LeafNodeError::OutsideLifetime}};
}

TEST(Lifetimes, AnAddIsTakenAndSentOnlyWhileItsKeyPackageIsValid) {
  Server server;
  Client a{"alice"};
  a.create(server.extensions());
  for (const LifetimeCase& c : lifetime_cases(a.now)) {
    Client d{"dave"};
    const mls::KeyPackage key_package = key_package_with(d, c.lifetime);
    // Received from the server, and proposed by ourselves.
    auto received = a.process(server.propose(a.g(), add_of(key_package)));
    auto proposed = a.g().propose(a.storage, a.signer, add_of(key_package), a.now);
    if (c.valid) {
      EXPECT_TRUE(received.has_value()) << c.name << ": " << error_text(received);
      EXPECT_TRUE(proposed.has_value()) << c.name << ": " << error_text(proposed);
    } else {
      EXPECT_TRUE(refused_as_expired(received)) << c.name << ": " << error_text(received);
      EXPECT_TRUE(refused_as_expired(proposed)) << c.name << ": " << error_text(proposed);
    }
    for (const mls::QueuedProposal& pending : std::vector(a.g().pending_proposals(a.storage))) {
      expect_ok(a.g().remove_pending_proposal(a.storage, pending.ref), "remove pending");
    }
  }
}

TEST(Lifetimes, AKeyPackageThatExpiredSinceItWasReceivedIsNotCommitted) {
  Server server;
  Client a{"alice"}, d{"dave"};
  a.create(server.extensions());
  const mls::Lifetime lifetime{a.now - 60, a.now + 60};
  a.receive_proposal(server.propose(a.g(), add_of(key_package_with(d, lifetime))));

  a.now = lifetime.not_after + kTolerance + 1;
  EXPECT_TRUE(refused_as_expired(a.g().commit_to_pending_proposals(a.storage, a.signer, a.now)));
  EXPECT_FALSE(a.g().has_pending_commit(a.storage));
  EXPECT_EQ(a.g().epoch(), 0u);

  a.now = lifetime.not_after;
  mls::CommitOutput output = a.commit();
  ASSERT_TRUE(output.welcome.has_value());
  d.join(*output.welcome);
  expect_same_epoch({&a, &d});
}

// C joined from a key package with a lifetime and never committed, so its
// leaf keeps that lifetime; B joins later at various times.
TEST(Lifetimes, AJoinerRefusesATreeWithAKeyPackageLeafOutsideItsLifetime) {
  for (const LifetimeCase& c : lifetime_cases(kTestNow)) {
    // A lifetime that covers no time cannot have entered a tree.
    if (c.lifetime.not_before > c.lifetime.not_after) continue;
    Server server;
    Client a{"alice"}, b{"bob"}, carol{"carol"};
    a.create(server.extensions());
    // A adds C while C's key package is valid, whatever time B will see.
    a.now = c.lifetime.not_before;
    a.receive_proposal(server.propose(a.g(), add_of(key_package_with(carol, c.lifetime))));
    a.commit();
    a.receive_proposal(server.propose(a.g(), add_of(b.key_package())));
    mls::CommitOutput output = a.commit();
    ASSERT_TRUE(output.welcome.has_value());

    b.now = kTestNow;
    auto staged = mls::StagedWelcome::stage(b.storage, b.config, *output.welcome, std::nullopt, b.now);
    if (c.valid) {
      EXPECT_TRUE(staged.has_value()) << c.name << ": " << error_text(staged);
    } else {
      const auto* invalid = staged.has_value() ? nullptr : std::get_if<ge::InvalidRatchetTree>(&staged.error());
      ASSERT_NE(invalid, nullptr) << c.name << ": " << error_text(staged);
      const mls::TreeFailure expected = mls::InvalidLeaf{1, mls::LeafNodeError::OutsideLifetime};
      EXPECT_EQ(invalid->value, expected) << c.name;
    }
  }
}

}  // namespace
