// Joining a group (RFC 9420 §12.4.3): the signed GroupInfo, the group
// secrets encrypted to each new member, and the Welcome that carries both.
//
//   Welcome.secrets[i] --HPKE(init key of the new member's KeyPackage)--> GroupSecrets
//   GroupSecrets.joiner_secret --key schedule--> welcome key/nonce
//   Welcome.encrypted_group_info --AEAD(welcome key/nonce)--> GroupInfo
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "mls/extensions.h"
#include "mls/group_context.h"
#include "mls/proposals.h"
#include "mls/tls_codec.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     GroupContext group_context;
//     Extension extensions<V>;
//     MAC confirmation_tag;
//     uint32 signer;
// } GroupInfoTBS;
struct GroupInfoTBS {
  GroupContext group_context;
  ExtensionList extensions;
  base::Bytes confirmation_tag;
  uint32_t signer = 0;
  TLS_FIELDS(group_context, extensions, confirmation_tag, signer)
  friend bool operator==(const GroupInfoTBS&, const GroupInfoTBS&) = default;
};

// struct {
//     GroupContext group_context;
//     Extension extensions<V>;
//     MAC confirmation_tag;
//     uint32 signer;
//     /* SignWithLabel(., "GroupInfoTBS", GroupInfoTBS) */
//     opaque signature<V>;
// } GroupInfo;
struct GroupInfo {
  GroupContext group_context;
  ExtensionList extensions;
  base::Bytes confirmation_tag;
  uint32_t signer = 0;  // the leaf index of the signing member
  base::Bytes signature;
  TLS_FIELDS(group_context, extensions, confirmation_tag, signer, signature)

  GroupInfoTBS to_be_signed() const { return {group_context, extensions, confirmation_tag, signer}; }
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

// struct {
//   opaque path_secret<V>;
// } PathSecret;
struct PathSecret {
  base::SecretBytes path_secret;
  TLS_FIELDS(path_secret)
  friend bool operator==(const PathSecret&, const PathSecret&) = default;
};

// struct {
//   opaque joiner_secret<V>;
//   optional<PathSecret> path_secret;
//   PreSharedKeyID psks<V>;
// } GroupSecrets;
struct GroupSecrets {
  base::SecretBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyID> psks;
  TLS_FIELDS(joiner_secret, path_secret, psks)
  friend bool operator==(const GroupSecrets&, const GroupSecrets&) = default;
};

// struct {
//   KeyPackageRef new_member;
//   HPKECiphertext encrypted_group_secrets;
// } EncryptedGroupSecrets;
struct EncryptedGroupSecrets {
  KeyPackageRef new_member;
  HPKECiphertext encrypted_group_secrets;
  TLS_FIELDS(new_member, encrypted_group_secrets)
  friend bool operator==(const EncryptedGroupSecrets&, const EncryptedGroupSecrets&) = default;
};

// struct {
//   CipherSuite cipher_suite;
//   EncryptedGroupSecrets secrets<V>;
//   opaque encrypted_group_info<V>;
// } Welcome;
struct Welcome {
  CipherSuiteId cipher_suite{};
  std::vector<EncryptedGroupSecrets> secrets;
  base::Bytes encrypted_group_info;
  TLS_FIELDS(cipher_suite, secrets, encrypted_group_info)

  // The entry encrypted to the key package with reference `ref`, if any.
  const EncryptedGroupSecrets* find(const KeyPackageRef& ref) const;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

}  // namespace mls
