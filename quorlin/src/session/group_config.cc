/*
 * Gathers the settings that a session's groups, leaves and key packages are made with. Group
 * creation takes the group settings, the signing key and the leaf from here; a key package uses
 * the same key, credential and capabilities but a fixed lifetime. A protocol version without
 * capabilities counts as a fault when a leaf is built, since build_identity refuses such a version
 * earlier.
 */
#include "quorlin/session/group_config.h"

namespace quorlin::session {

// Empty for a version other than kProtocolVersion, which leaves the caller to choose between an
// error and a fault.
std::optional<mls::Capabilities> capabilities_for(uint16_t protocol_version) {
  if (protocol_version != kProtocolVersion) return std::nullopt;
  mls::Capabilities capabilities;
  capabilities.versions = {mls::ProtocolVersion::mls10};
  capabilities.cipher_suites = {static_cast<mls::CipherSuiteId>(kCiphersuite)};
  capabilities.credentials = {mls::CredentialType::basic};
  return capabilities;
}

mls::GroupConfig group_config() {
  mls::GroupConfig config;
  config.incoming = mls::WireFormatPolicy::plaintext;
  config.use_ratchet_tree_extension = true;
  config.out_of_order_tolerance = 5;
  config.maximum_forward_distance = 1000;
  config.padding_size = 0;
  // The signalling server alone decides who is in the call: members commit
  // its proposals by reference and nothing of their own (their UpdatePath
  // aside), and each user holds one leaf, so that no two members derive
  // the same sender key.
  config.proposals_by_reference_only = true;
  config.unique_identities = true;
  config.fixed_credentials = true;
  return config;
}

// A key that cannot be loaded comes back as a Crypto group error, so callers can wrap it like the
// MLS layer's own failures.
mls::GroupResult<mls::SigningKey> signing_key(const TeskSession& session) {
  auto key = mls::SigningKey::create(session.identity().signing_key.private_key);
  if (!key.has_value()) return base::fail(mls::group_error::Crypto{key.error()});
  return std::move(key).value();
}

namespace {

mls::Capabilities own_capabilities(const TeskSession& session) {
  auto capabilities = capabilities_for(session.protocol_version());
  if (!capabilities) base::internal_fault("no capabilities for the session's protocol version");
  return *capabilities;
}

}  // namespace

mls::LeafConfig group_leaf(const TeskSession& session) {
  const uint64_t now = session.unix_time();
  mls::LeafConfig leaf;
  leaf.credential = session.own_credential();
  leaf.capabilities = own_capabilities(session);
  // The subtraction is unsigned: with a clock at 10 and a margin of 60 it would wrap to a huge
  // start time, so the start is held at 0.
  leaf.lifetime =
      mls::Lifetime{now > kLeafValidBeforeSeconds ? now - kLeafValidBeforeSeconds : 0, now + kLeafValidAfterSeconds};
  return leaf;
}

base::Result<base::Bytes, KeyPackageError> create_key_package(TeskSession& session) {
  // This lifetime is a constant in TLS encoding, not derived from the session's clock as in
  // group_leaf.
  auto lifetime = mls::tls::deserialize<mls::Lifetime>(kKeyPackageLifetime);
  if (!lifetime.has_value()) base::internal_fault("failed to deserialize statically defined lifetime");
  mls::LeafConfig leaf;
  leaf.credential = session.own_credential();
  leaf.capabilities = own_capabilities(session);
  leaf.lifetime = *lifetime;
  mls::SigningKey signer = TRY_WRAP(signing_key(session), CreateKeyPackageError);
  mls::KeyPackage key_package =
      TRY_WRAP(mls::create_key_package(session.storage(), signer, leaf), CreateKeyPackageError);
  auto bytes = mls::tls::serialize(key_package);
  if (!bytes.has_value()) base::internal_fault("failed to serialize key package");
  return std::move(bytes).value();
}

}  // namespace quorlin::session
