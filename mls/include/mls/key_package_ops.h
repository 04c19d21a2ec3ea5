// Creating and validating key packages (RFC 9420 §10).
//
//   create_key_package: two fresh HPKE key pairs (init, leaf encryption),
//     leaf node signed ("LeafNodeTBS"), key package signed ("KeyPackageTBS"),
//     KeyPackageRef = RefHash("MLS 1.0 KeyPackage Reference", KeyPackage)
//     -> KeyPackageBundle (the public key package and its private keys)
//
//   validate_key_package: a key package received (in an Add, or fetched
//     before adding its owner) -> its parsed signature key
#pragma once

#include <optional>
#include <variant>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/cipher_suite.h"
#include "mls/crypto_error.h"
#include "mls/key_package.h"
#include "mls/leaf_node_ops.h"

namespace mls {

// What a key package carries, besides its keys.
struct KeyPackageOptions {
  Credential credential;
  Capabilities capabilities;
  Lifetime lifetime;
  ExtensionList leaf_extensions;  // LeafNode.extensions
  ExtensionList extensions;       // KeyPackage.extensions
};

// A key package together with the private keys only its owner holds.
struct KeyPackageBundle {
  KeyPackage key_package;
  base::Bytes encoded;  // the serialized KeyPackage, as the reference hashes it
  KeyPackageRef ref;
  HpkePrivateKey init_key;        // for the Welcome's GroupSecrets
  HpkePrivateKey encryption_key;  // the leaf's key once the owner joins
};

DIAG_ENUM(KeyPackageError,
          WrongVersion,        // not the group's protocol version
          WrongCipherSuite,    // not the group's cipher suite
          InvalidInitKey,      // init_key is not a P-256 point
          InitKeyIsLeafKey,    // init_key equals leaf_node.encryption_key
          BadSignature,        // the KeyPackageTBS signature does not verify
          ExtensionNotListed,  // a non-default extension that leaf capabilities omit
          CannotEncode,        // the key package is too large to encode
          CryptoFailed);       // key generation or signing failed

// What is wrong with a key package's leaf node.
struct InvalidKeyPackageLeaf {
  LeafNodeError value{};
  DIAG_TUPLE(InvalidKeyPackageLeaf, value)
  friend bool operator==(const InvalidKeyPackageLeaf&, const InvalidKeyPackageLeaf&) = default;
};
// A key package's own error, or its leaf node's.
using KeyPackageFailure = std::variant<KeyPackageError, InvalidKeyPackageLeaf>;

template <class T>
using KeyPackageResult = base::Result<T, KeyPackageFailure>;

// A key package of ciphersuite 0x0002 signed by `signer`, whose public key
// becomes the leaf's signature_key.
KeyPackageResult<KeyPackageBundle> create_key_package(const SigningKey& signer, const KeyPackageOptions& options);

// What an incoming key package must match.
struct KeyPackageRules {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuiteId cipher_suite = kCipherSuite;
  const RequiredCapabilitiesExtension* required_capabilities = nullptr;
  // Seconds since the Unix epoch; the leaf's lifetime is checked when set.
  std::optional<uint64_t> now;
};

// RFC 9420 §10.1: version and cipher suite, the leaf node as a key_package
// leaf (§7.3), the signature, init_key != encryption_key, and every
// extension listed in the leaf's capabilities. Returns the parsed
// signature key.
KeyPackageResult<VerifyingKey> validate_key_package(const KeyPackage& key_package, const KeyPackageRules& rules);

}  // namespace mls
