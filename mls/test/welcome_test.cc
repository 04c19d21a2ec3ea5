// Joining by Welcome: the tree from the extension or passed in, the staged
// GroupContext, the key package bundle consumed, and Welcomes refused
// (unknown key package, wrong confirmation tag or signature, bad tree,
// missing PSK).
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "group_test_support.h"
#include "mls/key_schedule.h"
#include "mls/welcome_protection.h"

namespace base = ::quorlin::base;

namespace {

using namespace mls_test;
namespace ge = mls::group_error;

// A has committed an Add of B; B has not joined yet.
class PendingJoin : public ::testing::Test {
 protected:
  // Runs A's side as far as the commit and leaves `b_key_package` and `welcome` filled. b_ref()
  // and forged() read both or one of them, so a test calls this first. Whatever should change the
  // Welcome, such as a setting in `a.config`, has to be set before the call.
  void add_b() {
    a.create(server.extensions());
    b_key_package = b.key_package();
    take(a.g().propose(a.storage, a.signer, add_of(b_key_package), a.now), "propose add");
    mls::CommitOutput output = a.commit();
    // ASSERT_TRUE leaves only add_b() and not the test that called it; here it guards the
    // dereference below.
    ASSERT_TRUE(output.welcome.has_value());
    welcome = *output.welcome;
  }

  // Computes the reference from the serialized key package, without asking B's storage. It
  // therefore still works after a join has removed the bundle, which lets a test look the bundle
  // up and find it gone. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  mls::KeyPackageRef b_ref() const {
    auto encoded = mls::tls::serialize(b_key_package);
    EXPECT_TRUE(encoded.has_value());
    auto ref = mls::make_key_package_ref(*encoded);
    EXPECT_TRUE(ref.has_value());
    return std::move(ref).value();
  }

  // The Welcome with its GroupInfo changed by `change` and signed by
  // `signer`, encrypted again for B as A would.
  template <class Change>
  mls::Welcome forged(Change change, const mls::SigningKey& signer) const {
    const mls::KeyPackageRef ref = b_ref();
    // The bundle holds the private init key that opens the GroupSecrets, so a forgery can only be
    // made before B has joined.
    const mls::KeyPackageBundle* bundle = b.storage.key_package(ref);
    EXPECT_NE(bundle, nullptr);
    auto secrets = mls::decrypt_group_secrets(welcome, ref, bundle->init_key);
    EXPECT_TRUE(secrets.has_value());
    // The commit from add_b() uses no pre-shared key, so the zero secret takes the place of the
    // PSK secret. A Welcome whose commit does use one could not be opened this way.
    auto welcome_secret = mls::derive_welcome_secret(secrets->joiner_secret, mls::zero_secret());
    auto info = mls::decrypt_group_info(welcome, *welcome_secret);
    EXPECT_TRUE(info.has_value());
    change(*info);
    // Signing comes after the change, so the signature covers the altered content. With A's key
    // the signature then verifies, and the refusal has to come from the check that the test is
    // after.
    auto signed_info = mls::sign_group_info(std::move(info).value(), signer);
    EXPECT_TRUE(signed_info.has_value());
    mls::Welcome out;
    out.cipher_suite = welcome.cipher_suite;
    out.encrypted_group_info = mls::encrypt_group_info(*signed_info, *welcome_secret).value();
    // The GroupSecrets are bound to the encrypted GroupInfo as their encryption context, so the
    // GroupInfo has to be encrypted first. Reusing the old ciphertext from `welcome` would not
    // match the new one.
    auto ciphertext = mls::encrypt_group_secrets(*secrets, b_key_package.init_key.data, out.encrypted_group_info);
    EXPECT_TRUE(ciphertext.has_value());
    out.secrets.push_back({ref, std::move(ciphertext).value()});
    return out;
  }

  // Stages `w` as B. Without `tree`, the ratchet tree has to come from the extension inside the
  // GroupInfo. A refusal leaves B's bundle in place, so one test can stage many times.
  mls::GroupResult<mls::StagedWelcome> stage(const mls::Welcome& w,
                                             const std::optional<mls::RatchetTreeExtension>& tree = std::nullopt) {
    return mls::StagedWelcome::stage(b.storage, b.config, w, tree, b.now);
  }

  Server server;
  Client a{"alice"}, b{"bob"};
  mls::KeyPackage b_key_package;
  mls::Welcome welcome;
};

TEST_F(PendingJoin, StagedWelcomeShowsTheGroupContextAndJoiningConsumesTheBundle) {
  add_b();
  mls::StagedWelcome staged = take(stage(welcome), "stage");
  EXPECT_EQ(staged.group_context(), a.g().group_context());
  // find() has two layers: the outer one tells whether the lookup and decoding worked, the inner
  // one whether the extension is present at all.
  auto senders = staged.group_context_extensions().find<mls::ExternalSendersExtension>();
  ASSERT_TRUE(senders.has_value() && senders->has_value());
  EXPECT_EQ((*senders)->senders.size(), 1u);
  // A created the group and holds leaf 0, so the first member added gets leaf 1.
  EXPECT_EQ(staged.own_leaf_index(), 1u);
  // Staging alone keeps the bundle.
  EXPECT_NE(b.storage.key_package(b_ref()), nullptr);

  // Joining moves out of `staged`, which must not be used afterwards.
  b.group = take(std::move(staged).into_group(b.storage), "into group");
  EXPECT_EQ(b.storage.key_package(b_ref()), nullptr);
  expect_same_epoch({&a, &b});
  EXPECT_TRUE(failed_with<ge::NoMatchingKeyPackage>(stage(welcome)));
}

TEST_F(PendingJoin, TheTreeCanBePassedWhenTheWelcomeDoesNotCarryIt) {
  // Has to come before add_b(), because the commit made there decides what the Welcome carries.
  a.config.use_ratchet_tree_extension = false;
  add_b();
  EXPECT_TRUE(failed_with<ge::MissingRatchetTree>(stage(welcome)));
  mls::RatchetTreeExtension tree = take(a.g().export_ratchet_tree(), "export tree");

  mls::RatchetTreeExtension altered = tree;
  // Node 0 of the tree is leaf 0, A's own. Flipping one bit keeps the signature's length, so the
  // tree remains well formed and is refused for its content.
  auto& leaf = std::get<mls::LeafNode>(altered.nodes.front()->content);
  leaf.signature.back() ^= 1;
  EXPECT_TRUE(failed_with<ge::InvalidRatchetTree>(stage(welcome, altered)));

  // The same Welcome still works after the two refusals, now with the unaltered tree.
  b.group = take(take(stage(welcome, tree), "stage").into_group(b.storage), "into group");
  expect_same_epoch({&a, &b});
}

TEST_F(PendingJoin, AWelcomeForAnotherClientsKeyPackageIsRefused) {
  add_b();
  Client d{"dave"};
  // Gives D a bundle of its own in storage, so the refusal comes from the reference not matching
  // and not from an empty store.
  d.key_package();
  EXPECT_TRUE(
      failed_with<ge::NoMatchingKeyPackage>(mls::StagedWelcome::stage(d.storage, d.config, welcome, {}, d.now)));
}

TEST_F(PendingJoin, ForgedGroupInfosAreRefused) {
  add_b();
  // The reconstruction itself is faithful.
  EXPECT_TRUE(stage(forged([](mls::GroupInfo&) {}, a.signer)).has_value());

  auto wrong_tag = stage(forged([](mls::GroupInfo& info) { info.confirmation_tag[0] ^= 1; }, a.signer));
  EXPECT_TRUE(failed_with<ge::InvalidConfirmationTag>(wrong_tag)) << error_text(wrong_tag);

  mls::SigningKey stranger = generate_signer();
  // The content is untouched here; the signing key alone differs from the one in A's leaf.
  auto wrong_signer = stage(forged([](mls::GroupInfo&) {}, stranger));
  EXPECT_TRUE(failed_with<ge::InvalidGroupInfoSignature>(wrong_signer)) << error_text(wrong_signer);

  // The epoch is part of the GroupContext that goes into the key schedule. Another epoch gives
  // another confirmation key, so the original tag no longer verifies.
  auto other_epoch = stage(forged([](mls::GroupInfo& info) { info.group_context.epoch += 1; }, a.signer));
  EXPECT_TRUE(failed_with<ge::InvalidConfirmationTag>(other_epoch)) << error_text(other_epoch);

  // This change would upset the confirmation tag as well. Expecting InvalidRatchetTree pins the
  // order: the tree is compared with its hash before the tag is checked.
  auto wrong_tree_hash = stage(forged([](mls::GroupInfo& info) { info.group_context.tree_hash[0] ^= 1; }, a.signer));
  EXPECT_TRUE(failed_with<ge::InvalidRatchetTree>(wrong_tree_hash)) << error_text(wrong_tree_hash);
}

// A GroupInfo signer at or beyond the tree's two leaves; 2^31 would wrap
// onto leaf 0, whose key really signed it.
TEST_F(PendingJoin, SignersBeyondTheTreeAreRefused) {
  add_b();
  // A leaf's node index is twice its leaf index, so 2^31 doubled in 32 bits gives 0, the node of
  // leaf 0. The value 2 is the first index past leaves 0 and 1, and 0xffffffff is the largest
  // possible.
  for (uint32_t signer : {1u << 31, 2u, 0xffffffffu}) {
    SCOPED_TRACE(signer);
    auto staged = stage(forged([&](mls::GroupInfo& info) { info.signer = signer; }, a.signer));
    // ASSERT, because std::get below would throw on any other error.
    ASSERT_TRUE(failed_with<ge::SignerOutOfRange>(staged)) << error_text(staged);
    EXPECT_EQ(std::get<ge::SignerOutOfRange>(staged.error()).value, signer);
  }
}

// One Welcome serves every joiner of a commit (its GroupSecrets encryption
// context hashed once for all of them).
TEST(Welcome, EveryJoinerOfOneCommitJoinsFromTheSameWelcome) {
  Server server;
  Client a{"alice"}, b{"bob"}, c{"carol"}, d{"dave"};
  a.create(server.extensions());
  for (Client* joiner : {&b, &c, &d})
    take(a.g().propose(a.storage, a.signer, add_of(joiner->key_package()), a.now), "add");
  mls::CommitOutput output = a.commit();
  ASSERT_TRUE(output.welcome.has_value());
  // One encrypted entry for each joiner; the encrypted GroupInfo is shared.
  EXPECT_EQ(output.welcome->secrets.size(), 3u);
  for (Client* joiner : {&b, &c, &d}) joiner->join(*output.welcome);
  expect_same_epoch({&a, &b, &c, &d});
  // Leaves are filled from the left in the order of the proposals: A 0, B 1, C 2, D 3.
  EXPECT_EQ(d.g().own_leaf_index(), 3u);
}

// Does its own setup in place of add_b(), since the PSK proposal has to be in before the commit.
TEST_F(PendingJoin, AJoinerNeedsThePreSharedKeysOfTheCommit) {
  a.create(server.extensions());
  const base::Bytes id = base::to_bytes(std::string_view("psk id"));
  a.storage.write_psk(id, base::SecretBytes(32, 3));
  b_key_package = b.key_package();
  take(a.g().propose(a.storage, a.signer, add_of(b_key_package), a.now), "propose add");
  take(a.g().propose(a.storage, a.signer, mls::Proposal{mls::PreSharedKey{{mls::ExternalPSK{id}, base::Bytes(32, 1)}}},
                     a.now),
       "propose psk");
  mls::CommitOutput output = a.commit();
  ASSERT_TRUE(output.welcome.has_value());

  // The refusal must not consume the bundle: the join below uses the same Welcome once B holds the
  // key under the same id.
  EXPECT_TRUE(failed_with<ge::PskNotFound>(stage(*output.welcome)));
  b.storage.write_psk(id, base::SecretBytes(32, 3));
  b.join(*output.welcome);
  expect_same_epoch({&a, &b});
}

}  // namespace

// What a joiner refuses in the GroupContext extensions and the parent nodes
// of the group it joins, as it would in a GroupContextExtensions proposal.
TEST_F(PendingJoin, AJoinerRefusesUnusableExtensionsAndParentKeys) {
  add_b();
  const auto grease = static_cast<mls::ExtensionType>(0x0a0a);
  // Appends raw bytes without encoding them from a typed extension, which is how undecodable data
  // gets in.
  auto set_extension = [](mls::ExtensionType type, base::Bytes data) {
    return [type, data](mls::GroupInfo& info) { info.group_context.extensions.extensions.push_back({type, data}); };
  };
  // Replaces the existing entry; appending a second one would be refused as a duplicate before its
  // content mattered.
  auto replace_senders = [](base::Bytes data) {
    return [data](mls::GroupInfo& info) {
      info.group_context.extensions.set(mls::Extension{mls::ExtensionType::external_senders, data});
    };
  };
  mls::ExternalSender off_curve = server.sender();
  // The key keeps its length, so the extension still decodes and only the check of the point can
  // refuse it.
  off_curve.signature_key.data.back() ^= 1;
  const base::Bytes off_curve_senders = mls::tls::serialize(mls::ExternalSendersExtension{{off_curve}}).value();
  const base::Bytes requires_grease = mls::tls::serialize(mls::RequiredCapabilitiesExtension{{grease}, {}, {}}).value();
  const base::Bytes requires_x509 =
      mls::tls::serialize(mls::RequiredCapabilitiesExtension{{}, {}, {mls::CredentialType::x509}}).value();

  using Change = std::function<void(mls::GroupInfo&)>;
  struct Case {
    const char* name;
    Change change;
    // The alternative held selects the refusal expected: ExtensionError for
    // InvalidGroupContextExtensions, TreeError for InvalidRatchetTree.
    std::variant<mls::ExtensionError, mls::TreeError> error;
  };
  const Case cases[] = {
      {"external_senders twice",
       [&](mls::GroupInfo& info) {
         info.group_context.extensions.extensions.push_back(info.group_context.extensions.extensions.front());
       },
       mls::ExtensionError::DuplicateExtension},
      {"external_senders does not decode", replace_senders({0x05, 0x01}),
       mls::ExtensionError::MalformedExternalSenders},
      {"an external sender key off the curve", replace_senders(off_curve_senders),
       mls::ExtensionError::MalformedExternalSenders},
      {"required_capabilities does not decode", set_extension(mls::ExtensionType::required_capabilities, {0x01}),
       mls::ExtensionError::MalformedRequiredCapabilities},
      {"an extension type nobody supports required",
       set_extension(mls::ExtensionType::required_capabilities, requires_grease),
       mls::ExtensionError::UnsupportedByMember},
      {"a credential type nobody supports required",
       set_extension(mls::ExtensionType::required_capabilities, requires_x509),
       mls::ExtensionError::UnsupportedByMember},
      {"an extension of a type nobody supports", set_extension(grease, {}), mls::ExtensionError::UnsupportedByMember},
      {"a parent key off the curve",
       [](mls::GroupInfo& info) {
         // The tree sits in the GroupInfo's own extensions, not in those of the GroupContext. It
         // is decoded into a copy, so it has to be set again after the change.
         auto tree = info.extensions.find<mls::RatchetTreeExtension>().value().value();
         // Leaves have even node indexes and parents odd ones: with two leaves at nodes 0 and 2,
         // node 1 is the root.
         std::get<mls::ParentNode>(tree.nodes[1]->content).encryption_key.data.back() ^= 1;
         EXPECT_TRUE(info.extensions.set(tree).has_value());
       },
       mls::TreeError::InvalidParentKey},
  };
  for (const Case& c : cases) {
    auto staged = stage(forged(c.change, a.signer));
    ASSERT_FALSE(staged.has_value()) << c.name;
    if (const auto* extension_error = std::get_if<mls::ExtensionError>(&c.error)) {
      const auto* refused = std::get_if<ge::InvalidGroupContextExtensions>(&staged.error());
      ASSERT_NE(refused, nullptr) << c.name << ": " << error_text(staged);
      EXPECT_EQ(refused->value, *extension_error) << c.name;
    } else {
      const auto* refused = std::get_if<ge::InvalidRatchetTree>(&staged.error());
      ASSERT_NE(refused, nullptr) << c.name << ": " << error_text(staged);
      EXPECT_EQ(refused->value, mls::TreeFailure{std::get<mls::TreeError>(c.error)}) << c.name;
    }
  }
  // Nothing was consumed by the refusals.
  b.join(welcome);
  expect_same_epoch({&a, &b});
}
