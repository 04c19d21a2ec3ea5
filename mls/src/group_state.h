// The state of one epoch of a group, shared by the group's sources.
//
// A GroupState is built whole for each epoch (create, join, commit) and then
// only read, apart from the secret tree's ratchets. Staging a commit builds
// the next epoch's GroupState beside the current one: the ratchet tree's
// copy shares every node, so no leaf or parent node is copied.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/psk.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/treekem.h"

namespace mls {

// The epoch secrets a group keeps (RFC 9420 §8, §9).
struct EpochKeys {
  base::SecretBytes sender_data_secret;
  base::SecretBytes exporter_secret;
  base::SecretBytes external_secret;
  base::SecretBytes confirmation_key;
  base::SecretBytes membership_key;
  base::SecretBytes epoch_authenticator;
  base::SecretBytes init_secret;
};

struct GroupState {
  GroupConfig config;
  GroupContext context;
  base::Bytes context_bytes;  // the encoded GroupContext, as signatures and the key schedule use it
  RatchetTree tree;
  LeafIndex own_leaf;
  // Our private keys; none once a commit removed us.
  std::optional<TreeKemPrivate> keys;
  base::Bytes interim_transcript_hash;
  base::Bytes confirmation_tag;  // of the commit that started the epoch
  EpochKeys secrets;             // empty once a commit removed us
  std::optional<SecretTree> secret_tree;
  // The resumption_psk of recent epochs, oldest first, at most
  // config.resumption_psks_kept (RFC 9420 §8.6).
  std::vector<std::pair<uint64_t, base::SecretBytes>> resumption_psks;
  // The parsed signature keys of external_senders, in its order (null for
  // a key that does not parse).
  std::vector<std::shared_ptr<const VerifyingKey>> external_senders;

  bool active() const { return keys.has_value(); }
};

// Our own commit, waiting for the delivery service to relay it back.
struct PendingCommit {
  std::shared_ptr<GroupState> next;
  // The commit's encoded AuthenticatedContent (signature and confirmation
  // tag included): what identifies it when it comes back.
  base::Bytes content;
};

// --- shared steps (group.cc) ------------------------------------------------

// Sets the context (with its encoding), the parsed external sender keys,
// and the epoch's secrets and secret tree from `epoch` (RFC 9420 §8, §9),
// adding its resumption_psk to those kept. The tree must be the epoch's
// already.
GroupResult<void> enter_epoch(GroupState& state, GroupContext context, base::Bytes context_bytes, EpochSecrets epoch);

// A GroupInfo of the state's epoch signed by `signer` (RFC 9420 §12.4.3),
// with the ratchet_tree extension when configured.
GroupResult<GroupInfo> group_info_of(const GroupState& state, const SigningKey& signer);

// RFC 9420 §12.1.7 / §13: `extensions` as GroupContext extensions of a group
// whose members are the leaves of `tree`. Returns the parsed external sender keys.
GroupResult<std::vector<std::shared_ptr<const VerifyingKey>>> check_group_context_extensions(
    const ExtensionList& extensions, const RatchetTree& tree);

// psk_secret of `psks`, PskNotFound when one is missing: external PSKs
// from the storage, resumption PSKs from those `state` keeps (none without
// a state, for a joiner).
GroupResult<base::SecretBytes> derive_psk_secret(std::span<const PreSharedKeyID> psks, const Storage& storage,
                                                 const GroupState* state);

template <class T>
GroupResult<base::Bytes> encode(const T& value) {
  return TRY_WRAP(tls::serialize(value), group_error::Codec);
}

// Members of `tree` in leaf order (blank leaves skipped).
std::vector<Member> members_of(const RatchetTree& tree);

// DuplicateIdentity when the config requires unique identities and two
// leaves of `tree` carry the same credential.
GroupResult<void> check_unique_identities(const GroupConfig& config, const RatchetTree& tree);

// CredentialChanged when the config keeps credentials fixed and
// `replacement`, the new leaf node of `leaf`, carries another credential.
GroupResult<void> check_credential_kept(const GroupConfig& config, const RatchetTree& tree, LeafIndex leaf,
                                        const LeafNode& replacement);

// Error conversions of the other modules' results.
GroupError from_framing(FramingError error);
GroupError from_tree(TreeFailure error);

// --- proposals (proposal_list.cc) -------------------------------------------

// The checks of one proposal against the current epoch, when it is
// received (RFC 9420 §12.1): a key package's or leaf node's validity, a
// Remove's target, a PSK's nonce and usage, the proposal types an external
// sender may send. Returns the leaf's parsed signature key for Add and Update.
// An Add's key package must be valid at `now`; only a proposal that cannot
// be an Add (our own Update) goes without it.
GroupResult<std::optional<VerifyingKey>> check_proposal(const GroupState& state, const Proposal& proposal,
                                                        const Sender& sender, std::optional<uint64_t> now);

// A proposal a commit covers; `checked` when check_proposal passed on receipt.
struct CommittedProposal {
  QueuedProposal proposal;
  bool checked = false;
};

// What applying a commit's proposals did.
struct AppliedProposals {
  std::vector<LeafIndex> joiners;            // the leaves the Adds took, in order
  std::vector<const KeyPackage*> added;      // the Adds' key packages, in the same order
  std::vector<PreSharedKeyID> psks;          // in the commit's order
  bool path_required = false;                // RFC 9420 §12.4: an empty commit or a path-required type
  bool removes_self = false;                 // a Remove of our own leaf
  std::optional<TreeKemPrivate> own_update;  // our keys after one of our Updates was applied
};

// RFC 9420 §12.2 and §12.3: validates the proposal list of a commit by
// `committer` and applies it to `tree` and `extensions` (copies of the
// current epoch's), in the RFC's order. Proposals not checked on receipt
// are checked here, at `now`. `added` points into `proposals`.
GroupResult<AppliedProposals> apply_proposals(const GroupState& state, std::span<const CommittedProposal> proposals,
                                              LeafIndex committer, RatchetTree& tree, ExtensionList& extensions,
                                              uint64_t now);

// --- commits (commit.cc) ----------------------------------------------------

// What the public part of a member's commit does to the epoch (RFC 9420
// §12.4.2): its proposals gathered (by value, or by reference from
// `pending`) and applied, the UpdatePath's leaf validated and the path
// merged with its parent hashes checked, identities checked. Nothing here
// needs a secret of the epoch; the commit's signature is the caller's.
struct PublicCommitEffect {
  std::vector<CommittedProposal> proposals;
  AppliedProposals applied;  // `added` points into `proposals`
  RatchetTree tree;
  ExtensionList extensions;
};
GroupResult<PublicCommitEffect> apply_public_commit(const GroupState& old, const Commit& commit, const Sender& sender,
                                                    std::span<const QueuedProposal> pending, uint64_t now);

// --- joining (join.cc) ------------------------------------------------------

// A ratchet tree received whole (a Welcome's, a saved one) checked against
// the GroupContext it belongs to: the extensions suit its members, parent
// keys are points, and RFC 9420 §12.4.3.1's validation (tree hash, parent
// hashes, leaves, at `now` when given).
GroupResult<void> check_received_tree(const RatchetTree& tree, const GroupContext& context,
                                      std::optional<uint64_t> now);

}  // namespace mls
