// The cryptography of joining by Welcome (RFC 9420 §12.4.3.1):
//
//   committer                                      new member
//   GroupInfo --sign_group_info ("GroupInfoTBS")
//     --encrypt_group_info (welcome key, nonce) --> decrypt_group_info
//                                                  verify_group_info_signature
//   GroupSecrets --encrypt_group_secrets
//     (EncryptWithLabel(init_key, "Welcome",
//      encrypted_group_info))                  --> decrypt_group_secrets
//
// The welcome key and nonce come from welcome_secret, which the new member
// derives from GroupSecrets.joiner_secret and the PSK secret (key_schedule.h).
#pragma once

#include <variant>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/cipher_suite.h"
#include "mls/framing.h"
#include "mls/welcome.h"

namespace mls {

namespace welcome_error {
// The Welcome holds no entry for the given key package.
DIAG_UNIT(NoEntryForKeyPackage);
// The GroupInfo's signature does not verify.
DIAG_UNIT(InvalidGroupInfoSignature);
}  // namespace welcome_error

using WelcomeError = std::variant<framing_error::Codec, framing_error::Crypto, welcome_error::NoEntryForKeyPackage,
                                  welcome_error::InvalidGroupInfoSignature>;

template <class T>
using WelcomeResult = base::Result<T, WelcomeError>;

// `info` with signature = SignWithLabel(key, "GroupInfoTBS", GroupInfoTBS).
WelcomeResult<GroupInfo> sign_group_info(GroupInfo info, const SigningKey& key);
// InvalidGroupInfoSignature unless the signature verifies with `key` (the
// signer's leaf signature key).
WelcomeResult<void> verify_group_info_signature(const GroupInfo& info, const VerifyingKey& key);

// encrypted_group_info = AEAD.Seal(welcome_key, welcome_nonce, "", GroupInfo)
WelcomeResult<base::Bytes> encrypt_group_info(const GroupInfo& info, base::ByteView welcome_secret);
WelcomeResult<GroupInfo> decrypt_group_info(const Welcome& welcome, base::ByteView welcome_secret);

// A GroupInfo decrypted from a Welcome with the plaintext it was decoded
// from, whose front is its GroupInfoTBS as the signer encoded it.
struct ReceivedGroupInfo {
  GroupInfo info;
  base::SecretBytes encoding;
};
WelcomeResult<ReceivedGroupInfo> open_group_info(const Welcome& welcome, base::ByteView welcome_secret);
// verify_group_info_signature over the GroupInfoTBS at the front of the
// GroupInfo's own encoding, without encoding it again (for a GroupInfo
// that carries the whole tree, a copy of the tree).
WelcomeResult<void> verify_group_info_signature(const ReceivedGroupInfo& received, const VerifyingKey& key);

// EncryptWithLabel(init_key, "Welcome", encrypted_group_info, GroupSecrets)
WelcomeResult<HPKECiphertext> encrypt_group_secrets(const GroupSecrets& secrets, base::ByteView init_key,
                                                    base::ByteView encrypted_group_info);
// The same for every joiner of one Welcome: its EncryptContext, which holds
// the whole encrypted_group_info, hashed once by group_secrets_encryption.
WelcomeResult<LabeledEncryption> group_secrets_encryption(base::ByteView encrypted_group_info);
WelcomeResult<HPKECiphertext> encrypt_group_secrets(const GroupSecrets& secrets, base::ByteView init_key,
                                                    const LabeledEncryption& encryption);
// The GroupSecrets of the entry for `key_package`, opened with its init key.
WelcomeResult<GroupSecrets> decrypt_group_secrets(const Welcome& welcome, const KeyPackageRef& key_package,
                                                  const HpkePrivateKey& init_key);

}  // namespace mls
