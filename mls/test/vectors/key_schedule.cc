// key-schedule.json: walks the epochs of each case from initial_init_secret
// and, for epoch i, checks every field:
//   group_context        the GroupContext{cipher_suite, group_id, epoch = i,
//                        tree_hash, confirmed_transcript_hash, no extensions}
//   joiner_secret, welcome_secret, init_secret, sender_data_secret,
//   encryption_secret, exporter_secret, epoch_authenticator, external_secret,
//   confirmation_key, membership_key, resumption_psk
//                        the key schedule's outputs from the previous init
//                        secret, commit_secret, psk_secret and the context
//   external_pub         the public key of KEM.DeriveKeyPair(external_secret)
//   exporter.secret      MLS-Exporter(exporter.label, exporter.context,
//                        exporter.length); the label is the JSON string
//                        as it stands (it happens to look like hex)
// Joining from joiner_secret (as a Welcome does) must give the same secrets.
#include <string>

#include "mls/group_context.h"
#include "mls/key_schedule.h"
#include "suite_cases.h"

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
using mls_vectors::hex_field;

Bytes bytes_of(const base::SecretBytes& secret) { return base::to_bytes(secret); }

void check_secrets(const mls::EpochSecrets& secrets, const nlohmann::json& epoch, mls_vectors::Checker& check) {
  const std::pair<const char*, const base::SecretBytes*> fields[] = {
      {"joiner_secret", &secrets.joiner_secret},
      {"welcome_secret", &secrets.welcome_secret},
      {"init_secret", &secrets.init_secret},
      {"sender_data_secret", &secrets.sender_data_secret},
      {"encryption_secret", &secrets.encryption_secret},
      {"exporter_secret", &secrets.exporter_secret},
      {"epoch_authenticator", &secrets.epoch_authenticator},
      {"external_secret", &secrets.external_secret},
      {"confirmation_key", &secrets.confirmation_key},
      {"membership_key", &secrets.membership_key},
      {"resumption_psk", &secrets.resumption_psk},
  };
  for (const auto& [name, secret] : fields) check.expect_bytes(bytes_of(*secret), hex_field(epoch, name), name);
}

void check_epoch(const nlohmann::json& test, const nlohmann::json& epoch, uint64_t number, Bytes& init_secret,
                 mls_vectors::Checker& check) {
  mls::GroupContext context;
  context.cipher_suite = static_cast<mls::CipherSuiteId>(test.at("cipher_suite").get<uint16_t>());
  context.group_id = hex_field(test, "group_id");
  context.epoch = number;
  context.tree_hash = hex_field(epoch, "tree_hash");
  context.confirmed_transcript_hash = hex_field(epoch, "confirmed_transcript_hash");
  const auto serialized = mls::tls::serialize(context);
  check.expect(serialized.has_value(), "group_context encodes");
  if (!serialized.has_value()) return;
  check.expect_bytes(*serialized, hex_field(epoch, "group_context"), "group_context");

  const Bytes psk_secret = hex_field(epoch, "psk_secret");
  auto secrets = mls::key_schedule_from_init(init_secret, hex_field(epoch, "commit_secret"), psk_secret, *serialized);
  check.expect(secrets.has_value(), "key schedule derives");
  if (!secrets.has_value()) return;
  check_secrets(*secrets, epoch, check);

  auto joined = mls::key_schedule_from_joiner(secrets->joiner_secret, psk_secret, *serialized);
  check.expect(joined.has_value(), "key schedule from the joiner secret derives");
  if (joined.has_value()) check_secrets(*joined, epoch, check);
  auto welcome = mls::derive_welcome_secret(secrets->joiner_secret, psk_secret);
  check.expect(welcome.has_value() && bytes_of(*welcome) == hex_field(epoch, "welcome_secret"),
               "welcome_secret from the joiner secret alone");

  auto external = mls::external_key_pair(secrets->external_secret);
  check.expect(external.has_value(), "external key pair derives");
  if (external.has_value())
    check.expect_bytes(external->public_key(), hex_field(epoch, "external_pub"), "external_pub");

  const auto& exporter = epoch.at("exporter");
  auto exported = mls::mls_exporter(secrets->exporter_secret, exporter.at("label").get<std::string>(),
                                    hex_field(exporter, "context"), exporter.at("length").get<uint32_t>());
  check.expect(exported.has_value(), "exporter derives");
  if (exported.has_value()) check.expect_bytes(bytes_of(*exported), hex_field(exporter, "secret"), "exporter.secret");

  init_secret = bytes_of(secrets->init_secret);
}

std::vector<mls_vectors::CaseResult> run_key_schedule(const nlohmann::json& document) {
  std::vector<mls_vectors::CaseResult> results;
  for (size_t i = 0; i < document.size(); ++i) {
    const auto& test = document[i];
    Bytes init_secret = hex_field(test, "initial_init_secret");
    const auto& epochs = test.at("epochs");
    for (size_t n = 0; n < epochs.size(); ++n) {
      mls_vectors::Checker check;
      if (mls_vectors::expect_supported_suite(test, check)) check_epoch(test, epochs[n], n, init_secret, check);
      results.push_back(check.result("case " + std::to_string(i) + " epoch " + std::to_string(n)));
      // Later epochs build on this one's init secret.
      if (!check.passed()) break;
    }
  }
  return results;
}

}  // namespace

MLS_VECTOR_HANDLER("key-schedule.json", run_key_schedule)
