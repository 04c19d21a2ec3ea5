/*
 * Checks the creation and validation of key packages, and leaf node signatures. A freshly made
 * bundle is first compared with its own keys, encoding and reference, then passed through
 * validation. The refusal test copies one good package for each table row, damages the copy, and
 * compares the exact error. After the table, a single package that lists the extra extension is
 * tried at the edges of its lifetime. The last test moves to leaf nodes made for a commit, whose
 * signature is bound to a group and a position in the tree.
 */
#include "mls/key_package_ops.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/tls_codec.h"
#include "tree_test_support.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using mls::KeyPackage;
using mls::KeyPackageError;
using mls::LeafNodeError;

// An extension type that the test packages do not list in their capabilities, so carrying or
// requiring it is refused until a test adds it there.
constexpr auto kGrease = static_cast<mls::ExtensionType>(0x0a0a);
// A lifetime of 1000 seconds, far from either end of the clock.
constexpr mls::Lifetime kLifetime{100'000, 101'000};
// The tests subtract this from the lifetime's start of 100,000 in unsigned arithmetic, so it has
// to stay below that or the times would wrap.
constexpr uint64_t kTolerance = mls::kLifetimeToleranceSeconds;

TEST(KeyPackage, CreatedPackageValidatesAndCarriesItsKeys) {
  auto signer = mls::SigningKey::generate();
  ASSERT_TRUE(signer.has_value());
  auto bundle = mls::create_key_package(*signer, mls_test::key_package_options("alice"));
  ASSERT_TRUE(bundle.has_value());
  const KeyPackage& key_package = bundle->key_package;

  EXPECT_EQ(key_package.cipher_suite, mls::kCipherSuite);
  EXPECT_EQ(key_package.leaf_node.leaf_node_source(), mls::LeafNodeSource::key_package);
  EXPECT_EQ(key_package.init_key.data, bundle->init_key.public_key());
  EXPECT_EQ(key_package.leaf_node.encryption_key.data, bundle->encryption_key.public_key());
  EXPECT_EQ(key_package.leaf_node.signature_key.data, signer->public_key());
  // The two keys have to differ; validation refuses a package that uses one key for both, as the
  // first case below shows.
  EXPECT_NE(key_package.init_key, key_package.leaf_node.encryption_key);
  // The bundle keeps the exact encoding, and the reference is computed over those bytes, so both
  // must agree with a fresh serialization.
  EXPECT_EQ(bundle->encoded, mls::tls::serialize(key_package).value());
  EXPECT_EQ(bundle->ref, mls::make_key_package_ref(bundle->encoded).value());

  auto validated = mls::validate_key_package(key_package, {});
  ASSERT_TRUE(validated.has_value()) << diag::text(validated.error());
  // On success validation hands back the leaf's signature key, ready for checking what this member
  // signs.
  EXPECT_EQ(validated->bytes(), signer->public_key());
}

// Each case changes a valid key package (re-signing it when asked, so that
// only the intended check can fail) and names the error validation gives.
TEST(KeyPackage, ValidationRefusesFaultyPackages) {
  auto signer = mls::SigningKey::generate();
  ASSERT_TRUE(signer.has_value());
  auto bundle = mls::create_key_package(*signer, mls_test::key_package_options("bob"));
  ASSERT_TRUE(bundle.has_value());

  // Signs the leaf first and the package second. The order matters because the package's signed
  // content includes the leaf with its signature, so signing the leaf afterwards would break the
  // outer signature. The group id is empty and the index a default, since a key package leaf is
  // not bound to either.
  auto resign = [&](KeyPackage& kp) {
    ASSERT_TRUE(mls::sign_leaf_node(kp.leaf_node, *signer, {}, mls::LeafIndex{}).has_value());
    kp.signature = signer->sign_with_label("KeyPackageTBS", mls::tls::serialize(kp.to_be_signed()).value()).value();
  };
  // Demands the extra extension and nothing else. It is a named object because the rules hold a
  // pointer to it, which must stay valid while the cases run.
  const mls::RequiredCapabilitiesExtension requires_grease{{kGrease}, {}, {}};

  // The error is either a KeyPackageError of the package itself or an InvalidKeyPackageLeaf
  // wrapping the leaf's own error, so a case also pins down which layer refused.
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> change;
    mls::KeyPackageRules rules;
    mls::KeyPackageFailure error;
  };
  const Case cases[] = {
      {"init key is the leaf key",
       [&](KeyPackage& kp) {
         kp.init_key = kp.leaf_node.encryption_key;
         resign(kp);
       },
       {},
       KeyPackageError::InitKeyIsLeafKey},
      {"wrong cipher suite",
       [](KeyPackage& kp) { kp.cipher_suite = mls::CipherSuiteId{0x0001}; },
       {},
       KeyPackageError::WrongCipherSuite},
      {"signature broken", [](KeyPackage& kp) { kp.signature.back() ^= 1; }, {}, KeyPackageError::BadSignature},
      {"content changed after signing",
       [](KeyPackage& kp) {
         // Not re-signed, so the signature still belongs to the content without this entry.
         kp.extensions.extensions.push_back({mls::ExtensionType::application_id, {1}});
       },
       {},
       KeyPackageError::BadSignature},
      {"init key not a point",
       [&](KeyPackage& kp) {
         // Re-signed afterwards, so the signature matches the damaged key and the refusal must
         // come from the key check.
         kp.init_key.data[0] = 0x07;
         resign(kp);
       },
       {},
       KeyPackageError::InvalidInitKey},
      {"leaf encryption key off the curve",
       [&](KeyPackage& kp) {
         // Flipping the lowest bit of the last byte keeps the length and the leading byte, leaving
         // a well-formed encoding whose point does not lie on the curve.
         kp.leaf_node.encryption_key.data.back() ^= 1;
         resign(kp);
       },
       {},
       mls::InvalidKeyPackageLeaf{LeafNodeError::InvalidEncryptionKey}},
      {"leaf node signature broken",
       [](KeyPackage& kp) { kp.leaf_node.signature.back() ^= 1; },
       {},
       mls::InvalidKeyPackageLeaf{LeafNodeError::BadSignature}},
      {"leaf from an update",
       [&](KeyPackage& kp) {
         // Changes what the leaf says it was made for; the source is signed content, so the leaf
         // needs a new signature.
         kp.leaf_node.source = mls::UpdateSource{};
         resign(kp);
       },
       {},
       mls::InvalidKeyPackageLeaf{LeafNodeError::WrongSource}},
      {"unlisted extension in the key package",
       [&](KeyPackage& kp) {
         // The same extension goes into the package here and into the leaf in the next case; the
         // first gives a plain package error, the second a wrapped leaf error.
         kp.extensions.extensions.push_back({kGrease, {}});
         resign(kp);
       },
       {},
       KeyPackageError::ExtensionNotListed},
      {"unlisted extension in the leaf",
       [&](KeyPackage& kp) {
         kp.leaf_node.extensions.extensions.push_back({kGrease, {}});
         resign(kp);
       },
       {},
       mls::InvalidKeyPackageLeaf{LeafNodeError::ExtensionNotListed}},
      {"credential type not listed",
       [&](KeyPackage& kp) {
         // Replaces the list, so the leaf's own credential type is no longer in it.
         kp.leaf_node.capabilities.credentials = {mls::CredentialType::x509};
         resign(kp);
       },
       {},
       mls::InvalidKeyPackageLeaf{LeafNodeError::CredentialTypeNotListed}},
      {"required capability missing",
       [](KeyPackage&) {},
       {mls::ProtocolVersion::mls10, mls::kCipherSuite, &requires_grease, std::nullopt},
       mls::InvalidKeyPackageLeaf{LeafNodeError::MissingRequiredCapability}},
      {"expired beyond the tolerance",
       [&](KeyPackage& kp) {
         // The lifetime is the source of a key package leaf, so this assignment changes the times
         // and leaves the kind of source alone. The clock is set to 101,000 plus the tolerance
         // plus one second, the first moment refused.
         kp.leaf_node.source = kLifetime;
         resign(kp);
       },
       {mls::ProtocolVersion::mls10, mls::kCipherSuite, nullptr, kLifetime.not_after + kTolerance + 1},
       mls::InvalidKeyPackageLeaf{LeafNodeError::OutsideLifetime}},
      {"not yet valid beyond the tolerance",
       [&](KeyPackage& kp) {
         kp.leaf_node.source = kLifetime;
         resign(kp);
       },
       {mls::ProtocolVersion::mls10, mls::kCipherSuite, nullptr, kLifetime.not_before - kTolerance - 1},
       mls::InvalidKeyPackageLeaf{LeafNodeError::OutsideLifetime}},
      {"lifetime ends before it starts",
       [&](KeyPackage& kp) {
         // The lifetime runs from 101,000 to 100,000 and the clock reads 100,001. With a tolerance
         // of 999 seconds or more that time passes both stretched bounds taken singly, so the
         // reversed order itself has to be refused.
         kp.leaf_node.source = mls::Lifetime{kLifetime.not_after, kLifetime.not_before};
         resign(kp);
       },
       {mls::ProtocolVersion::mls10, mls::kCipherSuite, nullptr, kLifetime.not_before + 1},
       mls::InvalidKeyPackageLeaf{LeafNodeError::OutsideLifetime}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so no change carries over into the next.
    KeyPackage key_package = bundle->key_package;
    c.change(key_package);
    auto validated = mls::validate_key_package(key_package, c.rules);
    ASSERT_FALSE(validated.has_value()) << c.name;
    EXPECT_EQ(validated.error(), c.error) << c.name << ": " << diag::text(validated.error());
  }

  // The lifetime's bounds are inclusive and stretched by the tolerance, and
  // listing an extension makes it acceptable.
  KeyPackage key_package = bundle->key_package;
  key_package.leaf_node.source = kLifetime;
  key_package.leaf_node.capabilities.extensions = {kGrease};
  key_package.extensions.extensions.push_back({kGrease, {}});
  // Signed once after all three changes; a change made later would fail as a bad signature.
  resign(key_package);
  // These four times are the outermost accepted ones and the bounds themselves; one second further
  // out on either side is refused in the table above.
  for (uint64_t now : {kLifetime.not_before - kTolerance, kLifetime.not_before, kLifetime.not_after,
                       kLifetime.not_after + kTolerance}) {
    auto validated =
        mls::validate_key_package(key_package, {mls::ProtocolVersion::mls10, mls::kCipherSuite, &requires_grease, now});
    EXPECT_TRUE(validated.has_value()) << "at " << now << ": " << diag::text(validated.error());
  }
}

TEST(LeafNode, SignatureCoversGroupAndPositionForCommitLeaves) {
  mls_test::Member member = mls_test::make_member("carol");
  mls::LeafNode leaf = member.bundle.key_package.leaf_node;
  leaf.source = mls::CommitSource{{1, 2, 3}};
  // A commit leaf is signed together with its group id and leaf index, here 5. Checking with index
  // 4 or with another group id must then fail although the leaf is unchanged.
  ASSERT_TRUE(mls::sign_leaf_node(leaf, member.signer, mls_test::kGroupId, mls::LeafIndex{5}).has_value());
  const mls::VerifyingKey key = mls_test::verifying_key(leaf);
  EXPECT_TRUE(mls::verify_leaf_node_signature(leaf, key, mls_test::kGroupId, mls::LeafIndex{5}));
  EXPECT_FALSE(mls::verify_leaf_node_signature(leaf, key, mls_test::kGroupId, mls::LeafIndex{4}));
  EXPECT_FALSE(mls::verify_leaf_node_signature(leaf, key, base::Bytes{9}, mls::LeafIndex{5}));

  mls::LeafNodeRules rules;
  rules.group_id = mls_test::kGroupId;
  rules.leaf_index = mls::LeafIndex{5};
  // Only the expected source differs between the two validations, so the first refusal cannot come
  // from the signature or the position.
  rules.source = mls::LeafNodeSource::update;
  EXPECT_EQ(mls::validate_leaf_node(leaf, rules).error(), LeafNodeError::WrongSource);
  rules.source = mls::LeafNodeSource::commit;
  EXPECT_TRUE(mls::validate_leaf_node(leaf, rules).has_value());

  // A key package leaf is signed without group context.
  const mls::LeafNode& package_leaf = member.bundle.key_package.leaf_node;
  // The key was read from the commit leaf but belongs to the same signer. Verification succeeds
  // with an unrelated group id and index because neither enters the signature of this kind of
  // leaf.
  EXPECT_TRUE(mls::verify_leaf_node_signature(package_leaf, key, base::Bytes{9}, mls::LeafIndex{7}));
}

}  // namespace
