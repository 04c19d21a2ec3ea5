/*
 * Builds and signs key packages, with which others can add their owner to a group, and validates
 * received ones. Creation works from the inside out: it signs the leaf node, then the key package
 * around it, and derives the reference from the finished encoding. Validation takes the signature
 * key from the leaf and checks the outer signature with it.
 */
#include "mls/key_package_ops.h"

#include "crypto/p256.h"
#include "mls/tls_codec.h"

namespace mls {

namespace {

constexpr std::string_view kKeyPackageLabel = "KeyPackageTBS";

}  // namespace

KeyPackageResult<KeyPackageBundle> create_key_package(const SigningKey& signer, const KeyPackageOptions& options) {
  // Two separate pairs, since validate_key_package refuses an init key equal to the leaf's
  // encryption key.
  auto init_key = HpkePrivateKey::generate();
  auto encryption_key = HpkePrivateKey::generate();
  if (!init_key.has_value() || !encryption_key.has_value()) return base::fail(KeyPackageError::CryptoFailed);

  LeafNode leaf;
  leaf.encryption_key = HPKEPublicKey{encryption_key->public_key()};
  leaf.signature_key = SignaturePublicKey{signer.public_key()};
  leaf.credential = options.credential;
  leaf.capabilities = options.capabilities;
  leaf.source = options.lifetime;
  leaf.extensions = options.leaf_extensions;
  // Every leaf field has to be set by now, as later changes would break the signature. The group
  // id and leaf index are left empty because the leaf is in no group yet.
  TRY_WRAP_VOID(sign_leaf_node(leaf, signer, {}, LeafIndex{}), InvalidKeyPackageLeaf);

  KeyPackage key_package;
  key_package.version = ProtocolVersion::mls10;
  key_package.cipher_suite = kCipherSuite;
  key_package.init_key = HPKEPublicKey{init_key->public_key()};
  key_package.leaf_node = std::move(leaf);
  key_package.extensions = options.extensions;
  auto content = tls::serialize(key_package.to_be_signed());
  if (!content.has_value()) return base::fail(KeyPackageError::CannotEncode);
  auto signature = signer.sign_with_label(kKeyPackageLabel, *content);
  if (!signature.has_value()) return base::fail(KeyPackageError::CryptoFailed);
  key_package.signature = std::move(signature).value();

  // Encoded after signing, so the reference covers the signature too.
  auto encoded = tls::serialize(key_package);
  if (!encoded.has_value()) return base::fail(KeyPackageError::CannotEncode);
  auto ref = make_key_package_ref(*encoded);
  if (!ref.has_value()) return base::fail(KeyPackageError::CryptoFailed);
  return KeyPackageBundle{std::move(key_package), std::move(encoded).value(), std::move(ref).value(),
                          std::move(init_key).value(), std::move(encryption_key).value()};
}

KeyPackageResult<VerifyingKey> validate_key_package(const KeyPackage& key_package, const KeyPackageRules& rules) {
  if (key_package.version != rules.version) return base::fail(KeyPackageError::WrongVersion);
  if (key_package.cipher_suite != rules.cipher_suite) return base::fail(KeyPackageError::WrongCipherSuite);
  // Parsed only to prove that it is a usable public key; the parsed form is not kept.
  if (!crypto::P256PublicKey::create(key_package.init_key.data).has_value()) {
    return base::fail(KeyPackageError::InvalidInitKey);
  }
  const LeafNode& leaf = key_package.leaf_node;
  LeafNodeRules leaf_rules;
  leaf_rules.source = LeafNodeSource::key_package;
  leaf_rules.required_capabilities = rules.required_capabilities;
  leaf_rules.now = rules.now;
  // Comes before the signature check, which needs the key it returns; the caller gets the same
  // parsed key on success.
  VerifyingKey key = TRY_WRAP(validate_leaf_node(leaf, leaf_rules), InvalidKeyPackageLeaf);

  auto content = tls::serialize(key_package.to_be_signed());
  if (!content.has_value() || !key.verify_with_label(kKeyPackageLabel, *content, key_package.signature)) {
    return base::fail(KeyPackageError::BadSignature);
  }
  if (key_package.init_key == leaf.encryption_key) return base::fail(KeyPackageError::InitKeyIsLeafKey);
  if (!supports_extensions(leaf.capabilities, key_package.extensions)) {
    return base::fail(KeyPackageError::ExtensionNotListed);
  }
  return key;
}

}  // namespace mls
