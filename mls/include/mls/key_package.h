// Key packages (RFC 9420 §10): what a client publishes so that others can
// add it to a group.
#pragma once

#include "base/bytes.h"
#include "mls/extensions.h"
#include "mls/leaf_node.h"
#include "mls/tls_codec.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ProtocolVersion version;
//     CipherSuite cipher_suite;
//     HPKEPublicKey init_key;
//     LeafNode leaf_node;
//     Extension extensions<V>;
// } KeyPackageTBS;
struct KeyPackageTBS {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuiteId cipher_suite{};
  HPKEPublicKey init_key;
  LeafNode leaf_node;
  ExtensionList extensions;
  TLS_FIELDS(version, cipher_suite, init_key, leaf_node, extensions)
  friend bool operator==(const KeyPackageTBS&, const KeyPackageTBS&) = default;
};

// struct {
//     ProtocolVersion version;
//     CipherSuite cipher_suite;
//     HPKEPublicKey init_key;
//     LeafNode leaf_node;
//     Extension extensions<V>;
//     /* SignWithLabel(., "KeyPackageTBS", KeyPackageTBS) */
//     opaque signature<V>;
// } KeyPackage;
struct KeyPackage {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuiteId cipher_suite{};
  HPKEPublicKey init_key;
  LeafNode leaf_node;
  ExtensionList extensions;
  base::Bytes signature;
  TLS_FIELDS(version, cipher_suite, init_key, leaf_node, extensions, signature)

  KeyPackageTBS to_be_signed() const { return {version, cipher_suite, init_key, leaf_node, extensions}; }
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

}  // namespace mls
