// passive-client-welcome.json, passive-client-handling-commit.json,
// passive-client-random.json: a client that follows a group. The key
// package's private keys must match its public keys; the bundle and the
// external PSKs go into the storage; the Welcome is joined with
// `ratchet_tree` when given (else the GroupInfo's ratchet_tree extension);
// the epoch authenticator must equal initial_epoch_authenticator. Then for
// each epoch every proposal is processed and stored as pending, the commit
// is processed and merged, and the epoch authenticator must equal the
// epoch's.
#include <algorithm>
#include <optional>
#include <string>

#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/psk.h"
#include "mls/welcome_protection.h"
#include "runner.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using mls_vectors::CaseResult;
using mls_vectors::Checker;
using mls_vectors::hex_field;
using mls_vectors::message_as;

class StoredPsks : public mls::PskLookup {
 public:
  explicit StoredPsks(const mls::Storage& storage) : storage_(storage) {}
  const base::SecretBytes* external_psk(base::ByteView psk_id) const override { return storage_.psk(psk_id); }
  const base::SecretBytes* resumption_psk(base::ByteView, uint64_t) const override { return nullptr; }

 private:
  const mls::Storage& storage_;
};

// The time a case is replayed at. Its leaves carry real lifetimes of one
// year from the moment the case was generated (2023-03-03 for some cases,
// 2024-03-14 for others: no one time suits every case), or never expire,
// and they were all made within seconds of each other. The latest
// not_before among the bounded lifetimes of the joined tree is a time at
// which every leaf of the case is valid; it is read from the Welcome
// before joining (the tree travels in the encrypted GroupInfo), and 0
// serves when nothing is bounded.
uint64_t case_time(const mls::KeyPackageBundle& bundle, const mls::Storage& storage, const mls::Welcome& welcome,
                   const std::optional<mls::RatchetTreeExtension>& given) {
  auto secrets = mls::decrypt_group_secrets(welcome, bundle.ref, bundle.init_key);
  if (!secrets.has_value()) return 0;
  auto psk = mls::psk_secret(secrets->psks, StoredPsks(storage));
  if (!psk.has_value()) return 0;
  auto welcome_secret = mls::derive_welcome_secret(secrets->joiner_secret, *psk);
  if (!welcome_secret.has_value()) return 0;
  auto info = mls::decrypt_group_info(welcome, *welcome_secret);
  if (!info.has_value()) return 0;
  std::optional<mls::RatchetTreeExtension> tree = given;
  if (!tree) {
    auto carried = info->extensions.template find<mls::RatchetTreeExtension>();
    if (!carried.has_value() || !*carried) return 0;
    tree = std::move(**carried);
  }
  uint64_t latest = 0;
  for (const auto& node : tree->nodes) {
    const auto* leaf = node ? std::get_if<mls::LeafNode>(&node->content) : nullptr;
    const auto* lifetime = leaf != nullptr ? std::get_if<mls::Lifetime>(&leaf->source) : nullptr;
    if (lifetime != nullptr && lifetime->not_after != ~uint64_t{0}) latest = std::max(latest, lifetime->not_before);
  }
  return latest;
}

// The key package bundle of the case, its private keys checked against the
// key package's public keys.
std::optional<mls::KeyPackageBundle> load_bundle(Checker& check, const nlohmann::json& c) {
  std::optional<mls::KeyPackage> key_package = message_as<mls::KeyPackage>(hex_field(c, "key_package"));
  check.expect(key_package.has_value(), "key_package does not decode as an MLSMessage(KeyPackage)");
  if (!key_package) return std::nullopt;
  auto init_key = mls::HpkePrivateKey::create(hex_field(c, "init_priv"));
  auto encryption_key = mls::HpkePrivateKey::create(hex_field(c, "encryption_priv"));
  auto signature_key = mls::SigningKey::create(hex_field(c, "signature_priv"));
  check.expect(init_key.has_value() && encryption_key.has_value() && signature_key.has_value(),
               "private keys do not parse");
  if (!check.passed()) return std::nullopt;
  check.expect(init_key->public_key() == key_package->init_key.data, "init_priv does not match init_key");
  check.expect(encryption_key->public_key() == key_package->leaf_node.encryption_key.data,
               "encryption_priv does not match encryption_key");
  check.expect(signature_key->public_key() == key_package->leaf_node.signature_key.data,
               "signature_priv does not match signature_key");
  auto encoded = mls::tls::serialize(*key_package);
  check.expect(encoded.has_value(), "key package encoding");
  if (!check.passed()) return std::nullopt;
  auto ref = mls::make_key_package_ref(*encoded);
  check.expect(ref.has_value(), "key package reference");
  if (!ref.has_value()) return std::nullopt;
  return mls::KeyPackageBundle{std::move(*key_package), std::move(encoded).value(), std::move(ref).value(),
                               std::move(init_key).value(), std::move(encryption_key).value()};
}

// Processes one protocol message of the group.
mls::GroupResult<mls::ProcessedMessage> process(mls::Group& group, mls::Storage& storage, const base::Bytes& bytes,
                                                uint64_t now) {
  auto message = mls::tls::deserialize<mls::MLSMessage>(bytes);
  if (!message.has_value()) return base::fail(mls::group_error::Codec{message.error()});
  mls::ProtocolMessage protocol = TRY(mls::to_protocol_message(std::move(message).value()));
  return group.process_message(storage, protocol, now);
}

CaseResult run_case(const nlohmann::json& c, const std::string& name) {
  Checker check;
  check.expect(c.value("cipher_suite", 0) == 2, "only cipher suite 2 is supported");
  if (!check.passed()) return check.result(name);

  mls::Storage storage;
  std::optional<mls::KeyPackageBundle> bundle = load_bundle(check, c);
  if (!bundle) return check.result(name);
  const mls::KeyPackageRef ref = bundle->ref;
  storage.write_key_package(std::move(*bundle));
  for (const auto& psk : c["external_psks"]) {
    storage.write_psk(hex_field(psk, "psk_id"), base::to_secret(hex_field(psk, "psk")));
  }

  std::optional<mls::Welcome> welcome = message_as<mls::Welcome>(hex_field(c, "welcome"));
  check.expect(welcome.has_value(), "welcome does not decode as an MLSMessage(Welcome)");
  std::optional<mls::RatchetTreeExtension> tree;
  if (!c["ratchet_tree"].is_null()) {
    auto decoded = mls::tls::deserialize<mls::RatchetTreeExtension>(hex_field(c, "ratchet_tree"));
    check.expect(decoded.has_value(), "ratchet_tree does not decode");
    if (decoded.has_value()) tree = std::move(decoded).value();
  }
  if (!check.passed()) return check.result(name);
  const uint64_t now = case_time(*storage.key_package(ref), storage, *welcome, tree);

  mls::GroupConfig config;
  config.incoming = mls::WireFormatPolicy::any;
  config.resumption_psks_kept = 16;
  auto staged = mls::StagedWelcome::stage(storage, config, *welcome, tree, now);
  check.expect(staged.has_value(),
               "staging the welcome: " + (staged.has_value() ? std::string() : diag::text(staged.error())));
  if (!staged.has_value()) return check.result(name);
  auto joined = std::move(staged).value().into_group(storage);
  check.expect(joined.has_value(), "joining: " + (joined.has_value() ? std::string() : diag::text(joined.error())));
  if (!joined.has_value()) return check.result(name);
  mls::Group group = std::move(joined).value();
  check.expect_bytes(base::to_bytes(group.epoch_authenticator()), hex_field(c, "initial_epoch_authenticator"),
                     "initial epoch authenticator");

  size_t index = 0;
  for (const auto& epoch : c["epochs"]) {
    const std::string where = "epoch " + std::to_string(index++) + ": ";
    if (!check.passed()) break;
    for (const auto& proposal : epoch["proposals"]) {
      auto processed = process(group, storage, base::from_hex(proposal.get<std::string>()), now);
      check.expect(processed.has_value(),
                   where + "proposal: " + (processed.has_value() ? "" : diag::text(processed.error())));
      if (!processed.has_value()) break;
      auto* queued = std::get_if<mls::QueuedProposal>(&processed->content);
      check.expect(queued != nullptr, where + "proposal message holds no proposal");
      if (queued == nullptr) break;
      auto stored = group.store_pending_proposal(storage, std::move(*queued));
      check.expect(stored.has_value(), where + "storing the proposal");
    }
    if (!check.passed()) break;
    auto processed = process(group, storage, hex_field(epoch, "commit"), now);
    check.expect(processed.has_value(),
                 where + "commit: " + (processed.has_value() ? "" : diag::text(processed.error())));
    if (!processed.has_value()) break;
    auto* staged_commit = std::get_if<std::unique_ptr<mls::StagedCommit>>(&processed->content);
    check.expect(staged_commit != nullptr, where + "commit message holds no commit");
    if (staged_commit == nullptr) break;
    auto merged = group.merge_staged_commit(storage, std::move(**staged_commit));
    check.expect(merged.has_value(), where + "merging the commit");
    check.expect_bytes(base::to_bytes(group.epoch_authenticator()), hex_field(epoch, "epoch_authenticator"),
                       where + "epoch authenticator");
  }
  return check.result(name);
}

std::vector<CaseResult> run_passive_client(const nlohmann::json& document) {
  std::vector<CaseResult> results;
  for (size_t i = 0; i < document.size(); ++i) results.push_back(run_case(document[i], "case " + std::to_string(i)));
  return results;
}

}  // namespace

MLS_VECTOR_HANDLER("passive-client-welcome.json", run_passive_client)
MLS_VECTOR_HANDLER("passive-client-handling-commit.json", run_passive_client)
MLS_VECTOR_HANDLER("passive-client-random.json", run_passive_client)
