// Small wire types shared by the RFC 9420 structures: protocol constants,
// registry values, public keys, hash references and HPKE ciphertexts.
//
// Enumerations without room for new values refuse anything outside their
// definition when decoded (tls_valid). Values of the IANA registries that
// grow (cipher suites, extension, proposal and credential types) decode
// whatever their value; the structures that select on them keep unknown
// ones opaque.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "mls/tls_codec.h"

namespace mls {

// enum {
//     reserved(0),
//     mls10(1),
//     (65535)
// } ProtocolVersion;
enum class ProtocolVersion : uint16_t { mls10 = 1 };
inline bool tls_valid(ProtocolVersion v) { return v == ProtocolVersion::mls10; }

// uint16 CipherSuite;  (the "MLS Cipher Suites" IANA registry)
enum class CipherSuiteId : uint16_t {
  mls_128_dhkemx25519_aes128gcm_sha256_ed25519 = 0x0001,
  mls_128_dhkemp256_aes128gcm_sha256_p256 = 0x0002,
};

// uint16 WireFormat;  (the "MLS Wire Formats" IANA registry)
// Every structure that carries a wire format selects on it, so only the
// five defined values decode.
enum class WireFormat : uint16_t {
  mls_public_message = 1,
  mls_private_message = 2,
  mls_welcome = 3,
  mls_group_info = 4,
  mls_key_package = 5,
};
inline bool tls_valid(WireFormat v) { return v >= WireFormat::mls_public_message && v <= WireFormat::mls_key_package; }

// enum {
//     reserved(0),
//     application(1),
//     proposal(2),
//     commit(3),
//     (255)
// } ContentType;
enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };
inline bool tls_valid(ContentType v) { return v >= ContentType::application && v <= ContentType::commit; }

// enum {
//     reserved(0),
//     member(1),
//     external(2),
//     new_member_proposal(3),
//     new_member_commit(4),
//     (255)
// } SenderType;
enum class SenderType : uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };
inline bool tls_valid(SenderType v) { return v >= SenderType::member && v <= SenderType::new_member_commit; }

// uint16 ExtensionType;  (the "MLS Extension Types" IANA registry)
enum class ExtensionType : uint16_t {
  application_id = 0x0001,
  ratchet_tree = 0x0002,
  required_capabilities = 0x0003,
  external_pub = 0x0004,
  external_senders = 0x0005,
};

// uint16 ProposalType;  (the "MLS Proposal Types" IANA registry)
enum class ProposalType : uint16_t {
  add = 0x0001,
  update = 0x0002,
  remove = 0x0003,
  psk = 0x0004,
  reinit = 0x0005,
  external_init = 0x0006,
  group_context_extensions = 0x0007,
};

// uint16 CredentialType;  (the "MLS Credential Types" IANA registry)
enum class CredentialType : uint16_t { basic = 0x0001, x509 = 0x0002 };

// opaque HPKEPublicKey<V>;
struct HPKEPublicKey {
  base::Bytes data;
  TLS_FIELDS(data)
  friend bool operator==(const HPKEPublicKey&, const HPKEPublicKey&) = default;
};

// opaque SignaturePublicKey<V>;
struct SignaturePublicKey {
  base::Bytes data;
  TLS_FIELDS(data)
  friend bool operator==(const SignaturePublicKey&, const SignaturePublicKey&) = default;
};

// opaque HashReference<V>;
// HashReference KeyPackageRef;
struct KeyPackageRef {
  base::Bytes data;
  TLS_FIELDS(data)
  friend bool operator==(const KeyPackageRef&, const KeyPackageRef&) = default;
};

// HashReference ProposalRef;
struct ProposalRef {
  base::Bytes data;
  TLS_FIELDS(data)
  friend bool operator==(const ProposalRef&, const ProposalRef&) = default;
};

// struct {
//     opaque kem_output<V>;
//     opaque ciphertext<V>;
// } HPKECiphertext;
struct HPKECiphertext {
  base::Bytes kem_output;
  base::Bytes ciphertext;
  TLS_FIELDS(kem_output, ciphertext)
  friend bool operator==(const HPKECiphertext&, const HPKECiphertext&) = default;
};

}  // namespace mls
