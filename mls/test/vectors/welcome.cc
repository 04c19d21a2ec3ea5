// welcome.json: key_package and welcome decode as MLSMessages; the Welcome's
// entry for the key package (found by its KeyPackageRef) decrypts with
// init_priv to GroupSecrets; the GroupInfo decrypts with the welcome secret
// of that joiner_secret and no PSKs; its signature verifies with signer_pub;
// and its confirmation_tag equals MAC(confirmation_key,
// confirmed_transcript_hash) for the key schedule of that joiner_secret and
// the GroupInfo's GroupContext. Then the reverse: GroupSecrets and GroupInfo
// encrypted and signed again by us decrypt and verify the same way.
#include <optional>
#include <string>

#include "mls/cipher_suite.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/welcome_protection.h"
#include "runner.h"

namespace base = ::quorlin::base;

namespace {

using mls_vectors::Checker;
using mls_vectors::hex_field;
using mls_vectors::message_as;

// The GroupInfo of `welcome` for the holder of `init_key`, checked as a
// joiner checks it.
void check_join(Checker& check, const mls::Welcome& welcome, const mls::KeyPackageRef& ref,
                const mls::HpkePrivateKey& init_key, const mls::VerifyingKey& signer, const std::string& what) {
  auto secrets = mls::decrypt_group_secrets(welcome, ref, init_key);
  check.expect(secrets.has_value(), what + ": group secrets do not decrypt");
  if (!secrets.has_value()) return;
  const base::SecretBytes psk_secret = mls::zero_secret();
  auto welcome_secret = mls::derive_welcome_secret(secrets->joiner_secret, psk_secret);
  check.expect(welcome_secret.has_value(), what + ": welcome secret");
  if (!welcome_secret.has_value()) return;
  auto info = mls::decrypt_group_info(welcome, *welcome_secret);
  check.expect(info.has_value(), what + ": group info does not decrypt");
  if (!info.has_value()) return;
  check.expect(mls::verify_group_info_signature(*info, signer).has_value(), what + ": group info signature");

  auto context = mls::tls::serialize(info->group_context);
  check.expect(context.has_value(), what + ": group context encoding");
  if (!context.has_value()) return;
  auto epoch = mls::key_schedule_from_joiner(secrets->joiner_secret, psk_secret, *context);
  check.expect(epoch.has_value(), what + ": key schedule");
  if (!epoch.has_value()) return;
  check.expect(mls::verify_confirmation_tag(epoch->confirmation_key, info->group_context.confirmed_transcript_hash,
                                            info->confirmation_tag),
               what + ": confirmation tag");
}

// The same GroupSecrets and GroupInfo, signed with a key of our own and
// encrypted by us, must join the same way.
void check_rebuilt_welcome(Checker& check, const mls::Welcome& given, const mls::KeyPackage& key_package,
                           const mls::KeyPackageRef& ref, const mls::HpkePrivateKey& init_key) {
  auto secrets = mls::decrypt_group_secrets(given, ref, init_key);
  if (!secrets.has_value()) return;  // already reported
  auto welcome_secret = mls::derive_welcome_secret(secrets->joiner_secret, mls::zero_secret());
  if (!welcome_secret.has_value()) return;
  auto info = mls::decrypt_group_info(given, *welcome_secret);
  auto signer = mls::SigningKey::generate();
  check.expect(info.has_value() && signer.has_value(), "rebuilt welcome: inputs");
  if (!check.passed()) return;
  auto signed_info = mls::sign_group_info(*info, *signer);
  check.expect(signed_info.has_value(), "rebuilt welcome: signing");
  if (!signed_info.has_value()) return;

  mls::Welcome rebuilt{given.cipher_suite, {}, {}};
  auto encrypted_info = mls::encrypt_group_info(*signed_info, *welcome_secret);
  check.expect(encrypted_info.has_value(), "rebuilt welcome: group info encryption");
  if (!encrypted_info.has_value()) return;
  rebuilt.encrypted_group_info = *encrypted_info;
  auto encrypted_secrets =
      mls::encrypt_group_secrets(*secrets, key_package.init_key.data, rebuilt.encrypted_group_info);
  check.expect(encrypted_secrets.has_value(), "rebuilt welcome: group secrets encryption");
  if (!encrypted_secrets.has_value()) return;
  rebuilt.secrets.push_back({ref, *encrypted_secrets});

  auto verifier = mls::VerifyingKey::create(signer->public_key());
  check.expect(verifier.has_value(), "rebuilt welcome: verifying key");
  if (verifier.has_value()) check_join(check, rebuilt, ref, init_key, *verifier, "rebuilt welcome");
}

std::vector<mls_vectors::CaseResult> run_welcome(const nlohmann::json& document) {
  std::vector<mls_vectors::CaseResult> results;
  for (size_t i = 0; i < document.size(); ++i) {
    const auto& v = document[i];
    Checker check;
    const auto key_package = message_as<mls::KeyPackage>(hex_field(v, "key_package"));
    const auto welcome = message_as<mls::Welcome>(hex_field(v, "welcome"));
    auto init_key = mls::HpkePrivateKey::create(hex_field(v, "init_priv"));
    auto signer = mls::VerifyingKey::create(hex_field(v, "signer_pub"));
    check.expect(key_package.has_value(), "key_package is not an MLSMessage with a KeyPackage");
    check.expect(welcome.has_value(), "welcome is not an MLSMessage with a Welcome");
    check.expect(init_key.has_value() && signer.has_value(), "init_priv or signer_pub does not parse");
    if (!check.passed()) {
      results.push_back(check.result("case " + std::to_string(i)));
      continue;
    }
    auto key_package_bytes = mls::tls::serialize(*key_package);
    auto ref = mls::make_key_package_ref(*key_package_bytes);
    check.expect(ref.has_value(), "key package reference");
    if (ref.has_value()) {
      check.expect(welcome->find(*ref) != nullptr, "no Welcome entry for the key package");
      check_join(check, *welcome, *ref, *init_key, *signer, "given welcome");
      check_rebuilt_welcome(check, *welcome, *key_package, *ref, *init_key);
    }
    results.push_back(check.result("case " + std::to_string(i)));
  }
  return results;
}

}  // namespace

MLS_VECTOR_HANDLER("welcome.json", run_welcome)
