// Commits: creating ours (RFC 9420 §12.4.1) with the Welcome for the
// members it adds (§12.4.3), and staging another member's (§12.4.2).
//
//   proposals ─apply_proposals─► tree', extensions'   (copies of the epoch's)
//   UpdatePath ─► tree'', commit_secret                (ours: update_direct_path;
//                                                       theirs: merge + decrypt)
//   FramedContent ─► confirmed transcript hash ─► GroupContext'
//   init_secret, commit_secret, psk_secret ─► key schedule ─► confirmation tag
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "group_state.h"

namespace mls {

namespace {

// What a commit yields for the new epoch. The bytes are the encoding of the context and the input
// of the key schedule, so the three members belong together; next_state passes them on without
// encoding the context again.
struct EpochStart {
  GroupContext context;
  base::Bytes context_bytes;
  EpochSecrets secrets;
};

// The provisional GroupContext of RFC 9420 §12.4.1: the new epoch, tree and
// extensions with the old confirmed transcript hash. Encoded, as HPKE uses it.
GroupResult<base::Bytes> provisional_context(const GroupState& old, const RatchetTree& tree,
                                             const ExtensionList& extensions) {
  // Only epoch, tree hash and extensions are replaced. The transcript hash stays old because the
  // path is encrypted before the commit that contains it can be signed.
  GroupContext context = old.context;
  context.epoch += 1;
  // The tree must already contain the path's new keys. Sender and receiver both call this after
  // updating the tree; a different hash on one side would make the path secrets fail to decrypt.
  context.tree_hash = TRY_WRAP(tree.tree_hash(), group_error::Crypto);
  context.extensions = extensions;
  return encode(context);
}

// The GroupContext of the new epoch, once the commit is signed (RFC 9420
// §8.2: the confirmed transcript hash covers the signed commit).
GroupResult<GroupContext> next_context(const GroupState& old, const RatchetTree& tree, const ExtensionList& extensions,
                                       const AuthenticatedContent& commit) {
  // Continues from the old epoch's interim hash. The commit must be signed by now but needs no
  // confirmation tag, which is itself computed from this result.
  auto confirmed = TRY_MAP(confirmed_transcript_hash_after(old.interim_transcript_hash, commit), from_framing);
  return GroupContext{old.context.version,
                      old.context.cipher_suite,
                      old.context.group_id,
                      old.context.epoch + 1,
                      TRY_WRAP(tree.tree_hash(), group_error::Crypto),
                      std::move(confirmed),
                      extensions};
}

// The new GroupContext and the epoch's secrets.
GroupResult<EpochStart> start_epoch(const GroupState& old, const RatchetTree& tree, const ExtensionList& extensions,
                                    const AuthenticatedContent& commit, base::ByteView commit_secret,
                                    base::ByteView psk_secret) {
  GroupContext context = TRY(next_context(old, tree, extensions, commit));
  base::Bytes context_bytes = TRY(encode(context));
  // The old epoch's init_secret links the epochs: without it, knowing the commit and PSK secrets
  // isn't enough to derive the new ones.
  EpochSecrets secrets = TRY_WRAP(
      key_schedule_from_init(old.secrets.init_secret, commit_secret, psk_secret, context_bytes), group_error::Crypto);
  return EpochStart{std::move(context), std::move(context_bytes), std::move(secrets)};
}

// Builds a separate state and leaves the old one alone, so a failure at any step costs nothing.
// The tag should already be computed by us or verified.
GroupResult<std::shared_ptr<GroupState>> next_state(const GroupState& old, RatchetTree tree, TreeKemPrivate keys,
                                                    EpochStart start, base::Bytes tag) {
  auto state = std::make_shared<GroupState>();
  state->config = old.config;
  state->tree = std::move(tree);
  state->own_leaf = old.own_leaf;
  state->keys.emplace(std::move(keys));
  state->resumption_psks = old.resumption_psks;
  // Must come before the tag and the context are moved away below.
  state->interim_transcript_hash =
      TRY_WRAP(interim_transcript_hash(start.context.confirmed_transcript_hash, tag), group_error::Crypto);
  state->confirmation_tag = std::move(tag);
  TRY_VOID(enter_epoch(*state, std::move(start.context), std::move(start.context_bytes), std::move(start.secrets)));
  return state;
}

// The epoch after a commit that removed us: its public state only.
GroupResult<std::shared_ptr<GroupState>> removed_state(const GroupState& old, RatchetTree tree,
                                                       const ExtensionList& extensions,
                                                       const AuthenticatedContent& commit) {
  auto state = std::make_shared<GroupState>();
  state->config = old.config;
  state->own_leaf = old.own_leaf;
  // Reads the tree for its hash, so it has to precede the move of the tree into the state.
  state->context = TRY(next_context(old, tree, extensions, commit));
  state->context_bytes = TRY(encode(state->context));
  state->tree = std::move(tree);
  // Stored unchecked, since checking it takes the new epoch's secrets, which a removed member
  // can't derive. A missing tag becomes empty bytes.
  state->confirmation_tag = commit.auth.confirmation_tag.value_or(base::Bytes{});
  return state;
}

// RFC 9420 §12.4.3.1: one Welcome for all `applied.joiners`, its GroupInfo
// signed, encrypted and (as the GroupSecrets' encryption context) hashed once.
GroupResult<Welcome> make_welcome(const GroupState& next, const AppliedProposals& applied, const PathUpdate& path,
                                  const EpochSecrets& secrets, const SigningKey& signer) {
  // The next state must already be in the new epoch, because joiners start from the GroupInfo it
  // produces.
  GroupInfo info = TRY(group_info_of(next, signer));
  Welcome welcome;
  welcome.cipher_suite = next.context.cipher_suite;
  welcome.encrypted_group_info =
      TRY_WRAP(encrypt_group_info(info, secrets.welcome_secret), group_error::InvalidWelcome);
  // The encrypted GroupInfo must be final here: its bytes are the encryption context of every
  // entry, and a later change would stop joiners opening theirs.
  const LabeledEncryption encryption =
      TRY_WRAP(group_secrets_encryption(welcome.encrypted_group_info), group_error::InvalidWelcome);
  welcome.secrets.reserve(applied.joiners.size());
  for (size_t i = 0; i < applied.joiners.size(); ++i) {
    // The lists of joiners and added key packages run in parallel: index i names the same new
    // member in both.
    const KeyPackage& key_package = *applied.added[i];
    GroupSecrets group_secrets{secrets.joiner_secret, std::nullopt, applied.psks};
    // A null result means the path has no secret for this joiner, and the optional field stays
    // empty.
    if (const base::SecretBytes* path_secret = path.path_secret_for(applied.joiners[i])) {
      group_secrets.path_secret = PathSecret{*path_secret};
    }
    base::Bytes encoded = TRY(encode(key_package));
    // The joiner finds its entry by this reference, so it is taken over the encoded key package.
    KeyPackageRef ref = TRY_WRAP(make_key_package_ref(encoded), group_error::Crypto);
    HPKECiphertext ciphertext = TRY_WRAP(encrypt_group_secrets(group_secrets, key_package.init_key.data, encryption),
                                         group_error::InvalidWelcome);
    welcome.secrets.push_back(EncryptedGroupSecrets{std::move(ref), std::move(ciphertext)});
  }
  return welcome;
}

// Both tests are needed: an Update from another leaf must still be committed, and so must our own
// proposals of other types. Senders that aren't members give a null pointer and so false.
bool is_own_update(const QueuedProposal& queued, LeafIndex self) {
  const auto* member = std::get_if<MemberSender>(&queued.sender.content);
  return std::holds_alternative<Update>(queued.proposal.content) && member != nullptr &&
         member->leaf_index == self.value;
}

}  // namespace

// Works out what a commit does to the public state, using no private keys. All changes go to
// copies of the tree and extensions, so a refused commit leaves the old epoch as it was. The
// sender must be a member, because std::get throws for any other kind.
GroupResult<PublicCommitEffect> apply_public_commit(const GroupState& old, const Commit& commit, const Sender& sender,
                                                    std::span<const QueuedProposal> pending_proposals, uint64_t now) {
  const LeafIndex committer{std::get<MemberSender>(sender.content).leaf_index};

  // Proposals by value come from the committer; by reference, from the
  // pending proposals of this epoch.
  std::vector<CommittedProposal> proposals;
  proposals.reserve(commit.proposals.size());
  // The pending proposals by reference (the first of equal ones): one lookup
  // per reference.
  auto ref_key = [](const ProposalRef& ref) {
    // The key is a view of the reference's own bytes, not a copy, so the pending proposals must
    // outlive the map.
    return std::string_view(reinterpret_cast<const char*>(ref.data.data()), ref.data.size());
  };
  std::unordered_map<std::string_view, const QueuedProposal*> pending;
  for (const QueuedProposal& queued : pending_proposals) pending.emplace(ref_key(queued.ref), &queued);
  for (const ProposalOrRef& entry : commit.proposals) {
    if (const auto* proposal = std::get_if<Proposal>(&entry.content)) {
      if (old.config.proposals_by_reference_only) {
        return base::fail(group_error::ProposalByValueRefused{static_cast<uint16_t>(proposal->proposal_type())});
      }
      // A proposal by value has no reference, hence the empty one, and takes the commit's sender
      // as its own. The false marks it as not committed by reference.
      proposals.push_back(CommittedProposal{QueuedProposal{*proposal, {}, sender, nullptr}, false});
      continue;
    }
    const ProposalRef& ref = std::get<ProposalRef>(entry.content);
    auto it = pending.find(ref_key(ref));
    // One unknown reference refuses the whole commit; skipping it would leave us with a different
    // tree from the committer's.
    if (it == pending.end()) return base::fail(group_error::UnknownProposalRef{});
    proposals.push_back(CommittedProposal{*it->second, true});
  }

  RatchetTree tree = old.tree;
  ExtensionList extensions = old.context.extensions;
  AppliedProposals applied = TRY(apply_proposals(old, proposals, committer, tree, extensions, now));
  // Asked only after the proposals are applied, as they decide whether a path is required.
  if (applied.path_required && !commit.path) return base::fail(group_error::PathRequired{});

  if (commit.path) {
    // RFC 9420 §12.4.2: the path's leaf is a valid commit leaf of the
    // committer, whose keys are new to the tree.
    const LeafNode& leaf = commit.path->leaf_node;
    // Looked up in the extensions after the proposals, so a commit that changes the required
    // capabilities is held to the new ones.
    auto required = extensions.find<RequiredCapabilitiesExtension>();
    LeafNodeRules rules;
    rules.source = LeafNodeSource::commit;
    rules.group_id = old.context.group_id;
    rules.leaf_index = committer;
    // Points into `required`, which must stay in scope until the leaf is validated.
    rules.required_capabilities = required.has_value() && *required ? &**required : nullptr;
    auto key = tree.signature_key_for(committer, leaf.signature_key.data);
    if (!key.has_value()) return base::fail(group_error::InvalidLeafNode{LeafNodeError::InvalidSignatureKey});
    TRY_WRAP_VOID(validate_leaf_node(leaf, *key, rules), group_error::InvalidLeafNode);
    TRY_VOID(check_credential_kept(old.config, old.tree, committer, leaf));
    // Has to run before the merge, which puts this leaf's keys into the tree they are compared
    // with.
    TRY_WRAP_VOID(tree.check_new_leaf(leaf, committer), group_error::InvalidLeafNode);
    TRY_WRAP_VOID(merge_update_path(tree, committer, *commit.path, std::move(key).value(), applied.joiners),
                  group_error::InvalidUpdatePath);
  }

  // Runs last because the path's leaf, too, can bring in a new credential.
  TRY_VOID(check_unique_identities(old.config, tree));
  return PublicCommitEffect{std::move(proposals), std::move(applied), std::move(tree), std::move(extensions)};
}

// Prepares our commit and stores the resulting state as pending; state_ itself isn't changed, so
// the group stays in its epoch. With no pending proposals the commit is just a refresh of our own
// path.
GroupResult<CommitOutput> Group::commit_to_pending_proposals(Storage& storage, const SigningKey& signer, uint64_t now) {
  if (!state_->active()) return base::fail(group_error::Inactive{});
  const GroupState& old = *state_;
  const LeafIndex self = old.own_leaf;

  // Every pending proposal by reference, but our own Updates: the commit's
  // path refreshes our leaf, and RFC 9420 §12.2 forbids committing them.
  std::vector<CommittedProposal> proposals;
  Commit commit;
  for (const QueuedProposal& queued : storage.pending_proposals(instance_)) {
    if (is_own_update(queued, self)) continue;
    // A key package checked on receipt may have expired since; what we
    // send must be valid now.
    if (const auto* add = std::get_if<Add>(&queued.proposal.content)) {
      const auto* lifetime = std::get_if<Lifetime>(&add->key_package.leaf_node.source);
      // The pointer is null when the leaf's source isn't a lifetime, and then there is nothing to
      // check. A single expired Add fails the whole commit rather than being left out.
      if (lifetime != nullptr && !lifetime_covers(*lifetime, now)) {
        return base::fail(group_error::InvalidKeyPackage{InvalidKeyPackageLeaf{LeafNodeError::OutsideLifetime}});
      }
    }
    // Both lists grow together in the same order: receivers resolve the references in that order
    // and must reach the same tree as we do.
    proposals.push_back(CommittedProposal{queued, true});
    commit.proposals.push_back(ProposalOrRef{queued.ref});
  }

  RatchetTree tree = old.tree;
  ExtensionList extensions = old.context.extensions;
  AppliedProposals applied = TRY(apply_proposals(old, proposals, self, tree, extensions, now));
  TRY_VOID(check_unique_identities(old.config, tree));

  // A member can always refresh its own leaf, so every commit of ours
  // carries a path.
  PathUpdate update = TRY_WRAP(update_direct_path(tree, self, *old.tree.leaf_node(self), signer, old.context.group_id),
                               group_error::InvalidUpdatePath);
  base::Bytes provisional = TRY(provisional_context(old, tree, extensions));
  // The joiners are passed so that nothing is encrypted to them here; they get their path secret
  // from the Welcome.
  commit.path =
      TRY_WRAP(encrypt_update_path(tree, update, provisional, applied.joiners), group_error::InvalidUpdatePath);

  // Still names the old epoch, since the commit is the last message of that epoch: a commit sent
  // in epoch 7 leads to epoch 8.
  FramedContent content{old.context.group_id, old.context.epoch, Sender::member(self.value), {}, std::move(commit)};
  AuthenticatedContent authenticated =
      TRY_MAP(sign_content(WireFormat::mls_public_message, std::move(content), old.context, signer), from_framing);

  base::SecretBytes psk_secret = TRY(derive_psk_secret(applied.psks, storage, &old));
  EpochStart start = TRY(start_epoch(old, tree, extensions, authenticated, update.commit_secret, psk_secret));
  // The tag depends on the key schedule, which depends on the signed commit. It can therefore only
  // be added after signing, and isn't covered by the signature.
  base::Bytes tag = TRY_WRAP(confirmation_tag(start.secrets.confirmation_key, start.context.confirmed_transcript_hash),
                             group_error::Crypto);
  authenticated.auth.confirmation_tag = tag;
  // Encoded after the tag is set, so that it is included, and before protect_public consumes the
  // content.
  base::Bytes own_content = TRY(encode(authenticated));

  auto message =
      TRY_MAP(protect_public(std::move(authenticated), old.context, old.secrets.membership_key), from_framing);

  // Copied because next_state takes over `start`, while the Welcome is made only after the next
  // state exists.
  base::SecretBytes joiner_secret = start.secrets.joiner_secret;
  base::SecretBytes welcome_secret = start.secrets.welcome_secret;
  std::shared_ptr<GroupState> next = TRY(next_state(old, std::move(tree), update.next, std::move(start), tag));

  CommitOutput output{MLSMessage{ProtocolVersion::mls10, std::move(message)}, std::nullopt};
  if (!applied.joiners.empty()) {
    // Only these two secrets are filled in, the only ones make_welcome reads.
    EpochSecrets welcome_secrets;
    welcome_secrets.joiner_secret = std::move(joiner_secret);
    welcome_secrets.welcome_secret = std::move(welcome_secret);
    output.welcome = TRY(make_welcome(*next, applied, update, welcome_secrets, signer));
  }
  // Comes last so that an earlier failure leaves no new pending commit behind. If the write itself
  // fails, the caller gets an error and no message, and so can't send a commit whose next state
  // was not kept.
  TRY_WRAP_VOID(storage.write_pending_commit(
                    instance_, std::make_shared<PendingCommit>(PendingCommit{std::move(next), std::move(own_content)})),
                group_error::Storage);
  return output;
}

// Processes another member's commit without changing the group or the storage; the outcome lives
// only in the StagedCommit. The content must hold a Commit from a member sender, since std::get
// throws otherwise.
GroupResult<std::unique_ptr<StagedCommit>> Group::stage_commit(const Storage& storage,
                                                               const AuthenticatedContent& content,
                                                               uint64_t now) const {
  const GroupState& old = *state_;
  const Commit& commit = std::get<Commit>(content.content.content);
  const LeafIndex committer{std::get<MemberSender>(content.content.sender.content).leaf_index};
  PublicCommitEffect effect =
      TRY(apply_public_commit(old, commit, content.content.sender, storage.pending_proposals(instance_), now));
  RatchetTree& tree = effect.tree;
  const ExtensionList& extensions = effect.extensions;
  const AppliedProposals& applied = effect.applied;
  std::vector<CommittedProposal>& proposals = effect.proposals;

  std::vector<QueuedProposal> applied_list;
  applied_list.reserve(proposals.size());
  // Keeps the order of the commit but drops the by-reference flag. The entries of `proposals` are
  // moved from after this.
  for (CommittedProposal& entry : proposals) applied_list.push_back(std::move(entry.proposal));

  // Handled before any key work: a removed member can't decrypt the path, so only public state is
  // built. The true passed here tells this outcome from the ordinary one below.
  if (applied.removes_self) {
    std::shared_ptr<GroupState> next = TRY(removed_state(old, std::move(tree), extensions, content));
    return std::unique_ptr<StagedCommit>(new StagedCommit(std::move(next), std::move(applied_list), true));
  }

  // If the commit includes our own Update, our leaf has a new key, and the path must be processed
  // with the private keys made for it instead of the epoch's.
  TreeKemPrivate keys = applied.own_update ? *applied.own_update : *old.keys;
  // Used as it is when the commit has no path.
  base::SecretBytes commit_secret = zero_secret();
  if (commit.path) {
    // apply_public_commit has already merged the path into this tree, so the context matches the
    // one the committer encrypted under.
    base::Bytes provisional = TRY(provisional_context(old, tree, extensions));
    TreeKemPrivate::Processed processed = TRY_WRAP(
        keys.process(tree, committer, *commit.path, provisional, applied.joiners), group_error::InvalidUpdatePath);
    keys = std::move(processed.next);
    commit_secret = std::move(processed.commit_secret);
  }
  // Needed without a path as well, since proposals alone can change the tree.
  keys.prune(tree);

  base::SecretBytes psk_secret = TRY(derive_psk_secret(applied.psks, storage, &old));
  EpochStart start = TRY(start_epoch(old, tree, extensions, content, commit_secret, psk_secret));
  const std::optional<base::Bytes>& tag = content.auth.confirmation_tag;
  // A matching tag shows that we derived the same secrets and transcript as the committer. A
  // missing tag is refused like a wrong one, and no next state is built before this passes.
  if (!tag || !verify_confirmation_tag(start.secrets.confirmation_key, start.context.confirmed_transcript_hash, *tag)) {
    return base::fail(group_error::InvalidConfirmationTag{});
  }
  std::shared_ptr<GroupState> next = TRY(next_state(old, std::move(tree), std::move(keys), std::move(start), *tag));
  return std::unique_ptr<StagedCommit>(new StagedCommit(std::move(next), std::move(applied_list), false));
}

}  // namespace mls
