/*
 * Signs leaf nodes and checks them against the rules for the place they are used in. Signing and
 * verifying cover the same bytes, the leaf's fields followed by its position, but signing
 * serializes a LeafNodeTBS while verifying hands over two pieces. Validation checks source,
 * encryption key, signature, capabilities and lifetime in that order and stops at the first
 * failure. LeafNodeRules says which of the optional checks apply.
 */
#include "mls/leaf_node_ops.h"

#include <algorithm>

#include "crypto/p256.h"
#include "mls/tls_codec.h"

namespace mls {

namespace {

constexpr std::string_view kLeafNodeLabel = "LeafNodeTBS";

template <class T>
bool contains(const std::vector<T>& values, T value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The LeafNodeTBS encoding: the leaf's fields and, for update and commit
// leaves, the group and position it is signed for.
tls::Result<base::Bytes> to_be_signed(const LeafNode& leaf, base::ByteView group_id, LeafIndex leaf_index) {
  return tls::serialize(LeafNodeTBS{leaf, base::to_bytes(group_id), leaf_index.value});
}

bool lists_required(const Capabilities& capabilities, const RequiredCapabilitiesExtension& required) {
  for (ExtensionType type : required.extension_types) {
    if (!supports_extension(capabilities, type)) return false;
  }
  for (ProposalType type : required.proposal_types) {
    // Default proposal types count as supported without being listed, as default extensions do in
    // supports_extension. Credential types below have no such exemption.
    if (!is_default_proposal(type) && !contains(capabilities.proposals, type)) return false;
  }
  for (CredentialType type : required.credential_types) {
    if (!contains(capabilities.credentials, type)) return false;
  }
  return true;
}

}  // namespace

bool is_default_extension(ExtensionType type) {
  // The range test relies on the default types having consecutive codes; a default type numbered
  // outside the range would need its own case.
  return type >= ExtensionType::application_id && type <= ExtensionType::external_senders;
}

bool is_default_proposal(ProposalType type) {
  return type >= ProposalType::add && type <= ProposalType::group_context_extensions;
}

bool lifetime_covers(const Lifetime& lifetime, uint64_t now) {
  // An inverted lifetime covers no moment, and the tolerance must not rescue it.
  if (lifetime.not_before > lifetime.not_after) return false;
  // Differences rather than sums: the bounds may be 0 or 2^64 - 1.
  if (now < lifetime.not_before && lifetime.not_before - now > kLifetimeToleranceSeconds) return false;
  // The first comparison keeps the unsigned subtraction from wrapping. With not_after 1000 and now
  // 1060 the difference is 60, which passes if the tolerance is at least 60.
  if (now > lifetime.not_after && now - lifetime.not_after > kLifetimeToleranceSeconds) return false;
  return true;
}

bool supports_extension(const Capabilities& capabilities, ExtensionType type) {
  return is_default_extension(type) || contains(capabilities.extensions, type);
}

bool supports_extensions(const Capabilities& capabilities, const ExtensionList& extensions) {
  return std::all_of(extensions.extensions.begin(), extensions.extensions.end(),
                     [&](const Extension& e) { return supports_extension(capabilities, e.extension_type); });
}

LeafNodeResult<void> sign_leaf_node(LeafNode& leaf, const SigningKey& signer, base::ByteView group_id,
                                    LeafIndex leaf_index) {
  auto content = to_be_signed(leaf, group_id, leaf_index);
  if (!content.has_value()) return base::fail(LeafNodeError::SigningFailed);
  auto signature = signer.sign_with_label(kLeafNodeLabel, *content);
  if (!signature.has_value()) return base::fail(LeafNodeError::SigningFailed);
  // Assigned only on success, so a failed signing leaves the old signature in place. Every other
  // field must be final before the call, since a later change makes the signature invalid.
  leaf.signature = std::move(signature).value();
  return {};
}

bool verify_leaf_node_signature(const LeafNode& leaf, const VerifyingKey& key, base::ByteView group_id,
                                LeafIndex leaf_index, base::ByteView encoding) {
  // LeafNodeTBS is the leaf's encoding up to its signature, then its
  // position: hashed from those two pieces.
  tls::Writer content;
  base::ByteView fields;
  if (encoding.empty()) {
    leaf.encode_content(content);
    fields = content.bytes();
  } else {
    uint8_t prefix[base::kMaxVectorPrefixSize];
    // The signature is the last field, so its length prefix and bytes are cut off the end. A
    // 70-byte signature has a 2-byte prefix, so a 300-byte encoding leaves 228 bytes of fields.
    // The encoding must be the one this leaf was decoded from.
    const size_t signature_field = base::vector_prefix(leaf.signature.size(), prefix) + leaf.signature.size();
    if (signature_field > encoding.size()) return false;
    fields = encoding.first(encoding.size() - signature_field);
  }
  tls::Writer position;
  LeafNodeTBS::encode_position(position, leaf, group_id, leaf_index.value);
  return !content.failed() && !position.failed() &&
         key.verify_with_label(kLeafNodeLabel, {fields, position.bytes()}, leaf.signature);
}

// Hands back the parsed key so that the caller can store it in the tree without parsing it again.
LeafNodeResult<VerifyingKey> validate_leaf_node(const LeafNode& leaf, const LeafNodeRules& rules) {
  auto key = VerifyingKey::create(leaf.signature_key.data);
  if (!key.has_value()) return base::fail(LeafNodeError::InvalidSignatureKey);
  TRY_VOID(validate_leaf_node(leaf, *key, rules));
  return std::move(key).value();
}

LeafNodeResult<void> validate_leaf_node(const LeafNode& leaf, const VerifyingKey& key, const LeafNodeRules& rules) {
  if (rules.source && leaf.leaf_node_source() != *rules.source) return base::fail(LeafNodeError::WrongSource);
  if (!crypto::p256_is_public_key(leaf.encryption_key.data)) {
    return base::fail(LeafNodeError::InvalidEncryptionKey);
  }
  if (!verify_leaf_node_signature(leaf, key, rules.group_id, rules.leaf_index, rules.encoding)) {
    return base::fail(LeafNodeError::BadSignature);
  }
  const Capabilities& capabilities = leaf.capabilities;
  // A leaf must list the type of its own credential among its capabilities.
  if (!contains(capabilities.credentials, leaf.credential.type())) {
    return base::fail(LeafNodeError::CredentialTypeNotListed);
  }
  if (!supports_extensions(capabilities, leaf.extensions)) return base::fail(LeafNodeError::ExtensionNotListed);
  if (rules.required_capabilities != nullptr && !lists_required(capabilities, *rules.required_capabilities)) {
    return base::fail(LeafNodeError::MissingRequiredCapability);
  }
  // A leaf without a lifetime, or rules without a time, skip this check.
  if (const auto* lifetime = std::get_if<Lifetime>(&leaf.source); lifetime != nullptr && rules.now) {
    if (!lifetime_covers(*lifetime, *rules.now)) return base::fail(LeafNodeError::OutsideLifetime);
  }
  return {};
}

}  // namespace mls
