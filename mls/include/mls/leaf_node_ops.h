// Signing and validating leaf nodes (RFC 9420 §7.2, §7.3).
//
//   fields filled by the owner ──sign_leaf_node──> LeafNode with signature
//   LeafNode received ──validate_leaf_node──> parsed signature key
//                       (signature, capabilities, lifetime, source)
//
// The checks that need the rest of the group (key uniqueness, credential
// types every member supports) are RatchetTree::check_new_leaf.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "mls/cipher_suite.h"
#include "mls/extensions.h"
#include "mls/leaf_node.h"
#include "mls/tree_math.h"

namespace mls {

DIAG_ENUM(LeafNodeError,
          InvalidSignatureKey,          // signature_key is not a P-256 point
          InvalidEncryptionKey,         // encryption_key is not a P-256 point
          BadSignature,                 // the signature does not verify with signature_key
          WrongSource,                  // leaf_node_source is not the one its carrier requires
          CredentialTypeNotListed,      // its own credential type is missing from its capabilities
          ExtensionNotListed,           // it carries a non-default extension its capabilities omit
          MissingRequiredCapability,    // a type of the group's required_capabilities is not listed
          OutsideLifetime,              // the current time is outside its lifetime
          CredentialTypeUnsupported,    // a member does not support its credential type
          MemberCredentialUnsupported,  // it does not support a credential type a member uses
          DuplicateSignatureKey,        // another member has the same signature key
          DuplicateEncryptionKey,       // a node of the tree has the same encryption key
          SigningFailed);               // the signature could not be made

template <class T>
using LeafNodeResult = base::Result<T, LeafNodeError>;

// Extension and proposal types of RFC 9420 that every implementation
// supports and that capabilities do not list (§7.2).
bool is_default_extension(ExtensionType type);
bool is_default_proposal(ProposalType type);

// The LeafNodeTBS signature (label "LeafNodeTBS"): `group_id` and
// `leaf_index` are part of the signed content for update and commit leaves
// and ignored for key_package leaves.
LeafNodeResult<void> sign_leaf_node(LeafNode& leaf, const SigningKey& signer, base::ByteView group_id,
                                    LeafIndex leaf_index);
// `encoding`, when given, is the leaf's own encoding (LeafNode, signature
// included), from which the signed content is taken without encoding the
// leaf again.
bool verify_leaf_node_signature(const LeafNode& leaf, const VerifyingKey& key, base::ByteView group_id,
                                LeafIndex leaf_index, base::ByteView encoding = {});

// What a leaf node is checked against, besides itself.
struct LeafNodeRules {
  // The source its carrier requires (key_package in a KeyPackage, update in
  // an Update, commit in an UpdatePath); any source in a received tree.
  std::optional<LeafNodeSource> source;
  // Signature context of update and commit leaves.
  base::ByteView group_id;
  LeafIndex leaf_index;
  // The leaf's encoding when at hand (a tree keeps each node's), or empty.
  base::ByteView encoding;
  // The group's required_capabilities, when it has them.
  const RequiredCapabilitiesExtension* required_capabilities = nullptr;
  // Seconds since the Unix epoch. When set, a key_package leaf must be
  // within its lifetime, give or take kLifetimeToleranceSeconds (mandatory
  // for leaves we send, RECOMMENDED for leaves we receive, RFC 9420 §7.3).
  std::optional<uint64_t> now;
};

// How far the clocks of two members may disagree: a lifetime that starts
// or ends at most this many seconds on the wrong side of `now` still
// counts as covering it. One hour, the same margin by which a new group's
// own leaf is made valid before its creation, so that a member whose clock
// runs up to an hour behind or ahead still agrees with the others.
constexpr uint64_t kLifetimeToleranceSeconds = 3600;

// True when `lifetime` covers `now` (seconds since the Unix epoch) within
// kLifetimeToleranceSeconds either side. A lifetime whose not_before is
// after its not_after covers no time at all.
bool lifetime_covers(const Lifetime& lifetime, uint64_t now);

// The checks of RFC 9420 §7.3 that concern the leaf alone. Returns its
// parsed signature key, for the tree to keep.
LeafNodeResult<VerifyingKey> validate_leaf_node(const LeafNode& leaf, const LeafNodeRules& rules);

// As validate_leaf_node, with a signature key parsed already.
LeafNodeResult<void> validate_leaf_node(const LeafNode& leaf, const VerifyingKey& key, const LeafNodeRules& rules);

// True when `capabilities` lists `type` or `type` is a default extension.
bool supports_extension(const Capabilities& capabilities, ExtensionType type);
// True when every non-default extension of `extensions` is listed.
bool supports_extensions(const Capabilities& capabilities, const ExtensionList& extensions);

}  // namespace mls
