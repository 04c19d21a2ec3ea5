// The public state of a group, followed from the commits a non-member sees.
// The proposal list and the UpdatePath go through the same code as a
// member's staging of another member's commit (apply_public_commit).
#include "mls/public_group.h"

#include <limits>

#include "group_state.h"

namespace mls {

namespace {

// No leaf of ours: the observer holds none, so nothing it applies is
// "our own" Update or removes "us".
constexpr LeafIndex kNoLeaf{std::numeric_limits<uint32_t>::max()};

// encode writes this first and decode refuses any other value, so it must change whenever the
// fields of SavedPublicGroup or their order do.
constexpr uint8_t kStateVersion = 1;

// The saved public state.
struct SavedPublicGroup {
  uint8_t version = kStateVersion;
  base::Bytes group_id;
  uint64_t epoch = 0;
  ExtensionList extensions;
  // Empty until the founding commit is adopted; decode accepts a missing tree only when this is
  // empty and the epoch is 0.
  base::Bytes tree_hash;
  std::optional<Credential> creator;
  std::optional<SignaturePublicKey> creator_key;
  std::optional<RatchetTreeExtension> tree;
  TLS_FIELDS(version, group_id, epoch, extensions, tree_hash, creator, creator_key, tree)
};

// The tree is left without leaves and the context unset, for each caller to fill in. A leaf count
// of zero is what marks a group still waiting for its founding commit.
std::shared_ptr<GroupState> empty_state(const GroupConfig& config) {
  auto state = std::make_shared<GroupState>();
  state->config = config;
  state->own_leaf = kNoLeaf;
  return state;
}

GroupContext context_of(base::ByteView group_id, uint64_t epoch, base::Bytes tree_hash, ExtensionList extensions) {
  // The field between the tree hash and the extensions is left empty in every context built here,
  // so nothing in it carries over from one epoch to the next.
  return GroupContext{ProtocolVersion::mls10, kCipherSuite, base::to_bytes(group_id), epoch,
                      std::move(tree_hash),   {},           std::move(extensions)};
}

// The founding commit's starting tree: the creator's leaf at epoch 0 was
// never published, so its place is taken by the path's own leaf with an
// encryption key no node can have. Only the leaf's credential and
// signature key are read before the path replaces it (unique identities,
// kept credentials, duplicate keys among the Adds).
GroupResult<RatchetTree> founding_tree(const LeafNode& path_leaf) {
  auto key = VerifyingKey::create(path_leaf.signature_key.data);
  if (!key.has_value()) return base::fail(group_error::InvalidLeafNode{LeafNodeError::InvalidSignatureKey});
  LeafNode stand_in = path_leaf;
  // RatchetTree::check_new_leaf refuses an encryption key that any node holds, even the leaf being
  // replaced, so with its real key kept here the path's leaf would count as a duplicate of itself.
  stand_in.encryption_key = HPKEPublicKey{};
  return RatchetTree::with_leaf(std::move(stand_in), std::move(key).value());
}

}  // namespace

PublicGroup::PublicGroup(std::shared_ptr<const GroupState> state) : state_(std::move(state)) {}
PublicGroup::~PublicGroup() = default;
PublicGroup::PublicGroup(const PublicGroup&) = default;
PublicGroup& PublicGroup::operator=(const PublicGroup&) = default;
PublicGroup::PublicGroup(PublicGroup&&) noexcept = default;
PublicGroup& PublicGroup::operator=(PublicGroup&&) noexcept = default;

// The group starts at epoch 0 with an empty tree hash and no leaves, and takes a founding commit
// only after set_creator. The extensions are checked before they are moved into the context.
GroupResult<PublicGroup> PublicGroup::create(const GroupConfig& config, base::ByteView group_id,
                                             ExtensionList extensions) {
  std::shared_ptr<GroupState> state = empty_state(config);
  state->external_senders = TRY(check_group_context_extensions(extensions, state->tree));
  state->context = context_of(group_id, 0, {}, std::move(extensions));
  return PublicGroup(std::move(state));
}

// Names who may found the group. apply_commit compares the founding path's leaf with this
// credential, and with the signature key only when one is given.
void PublicGroup::set_creator(Credential credential, std::optional<SignaturePublicKey> signature_key) {
  creator_ = std::move(credential);
  creator_key_ = std::move(signature_key);
}

// Taking the `removed` leaves out first lets an Add reuse the signature key of a member who is on
// the way out. For other proposals `removed` plays no part.
GroupResult<void> PublicGroup::check_external_proposal(const Proposal& proposal, uint64_t now,
                                                       std::span<const LeafIndex> removed) const {
  TRY_VOID(check_proposal(*state_, proposal, Sender::external(0), now));
  if (const auto* add = std::get_if<Add>(&proposal.content)) {
    // A copy shares the nodes: only the removed leaves are new.
    std::optional<RatchetTree> without;
    if (!removed.empty()) {
      without = state_->tree;
      // Each leaf must be occupied and listed once, since remove_leaf also shrinks the tree. With
      // members at leaves 0 and 3 of four, removing 3 leaves a tree of one leaf, and a second 3
      // would lie outside it, an internal fault in set_node.
      for (LeafIndex leaf : removed) without->remove_leaf(leaf);
    }
    const RatchetTree& tree = without ? *without : state_->tree;
    auto fits = tree.check_new_leaf(add->key_package.leaf_node, std::nullopt);
    if (!fits.has_value()) {
      if (fits.error() == LeafNodeError::DuplicateSignatureKey) {
        return base::fail(group_error::InvalidProposalList{ProposalListError::AddsExistingMember});
      }
      return base::fail(group_error::InvalidLeafNode{fits.error()});
    }
  }
  return {};
}

// Works out the next epoch without changing this group: the result holds the new state in `next`,
// and only adopt puts it in place. A failure at any step leaves the group as it was.
GroupResult<PublicCommit> PublicGroup::apply_commit(const PublicMessage& message,
                                                    std::span<const QueuedProposal> pending, uint64_t now) const {
  const GroupState& state = *state_;
  const FramedContent& framed = message.content;
  if (framed.group_id != state.context.group_id) return base::fail(group_error::WrongGroup{});
  if (framed.epoch != state.context.epoch) {
    return base::fail(group_error::WrongEpoch{state.context.epoch, framed.epoch});
  }
  const auto* commit = std::get_if<Commit>(&framed.content);
  if (commit == nullptr) return base::fail(group_error::NotACommit{});
  const auto* member = std::get_if<MemberSender>(&framed.sender.content);
  if (member == nullptr) return base::fail(group_error::CommitFromNonMember{});
  const LeafIndex committer{member->leaf_index};

  const GroupState* base = &state;
  // Declared outside the branch because `base` may still point to it when apply_public_commit
  // runs.
  GroupState founding;
  if (state.tree.leaf_count().value == 0) {
    // The founding commit: the creator's, from leaf 0, with a path.
    if (!creator_ || committer.value != 0) return base::fail(group_error::UnknownMember{committer.value});
    if (!commit->path) return base::fail(group_error::PathRequired{});
    const LeafNode& leaf = commit->path->leaf_node;
    if (leaf.credential != *creator_) return base::fail(group_error::CredentialChanged{});
    if (creator_key_ && leaf.signature_key != *creator_key_) return base::fail(group_error::InvalidSignature{});
    founding = state;
    founding.tree = TRY(founding_tree(leaf));
    base = &founding;
  } else {
    // A blank leaf and an index past the end of the tree both give nullptr, and so UnknownMember.
    const LeafNode* current =
        committer.value < state.tree.leaf_count().value ? state.tree.leaf_node(committer) : nullptr;
    if (current == nullptr) return base::fail(group_error::UnknownMember{committer.value});
    // The path's leaf signature is what authenticates the commit here: it
    // must be made with the key the committer holds.
    if (commit->path && commit->path->leaf_node.signature_key != current->signature_key) {
      return base::fail(group_error::InvalidSignature{});
    }
  }

  PublicCommitEffect effect = TRY(apply_public_commit(*base, *commit, framed.sender, pending, now));

  std::shared_ptr<GroupState> next = empty_state(state.config);
  // Hashed while effect.tree is still in place; it is moved into the new state further down.
  base::Bytes tree_hash = TRY_WRAP(effect.tree.tree_hash(), group_error::Crypto);
  // Unchanged extensions were checked when this state was built, so their senders are reused. This
  // comparison must come before the extensions are moved into the new context.
  if (effect.extensions == state.context.extensions) {
    next->external_senders = state.external_senders;
  } else {
    next->external_senders = TRY(check_group_context_extensions(effect.extensions, effect.tree));
  }
  next->context =
      context_of(state.context.group_id, state.context.epoch + 1, std::move(tree_hash), std::move(effect.extensions));
  next->tree = std::move(effect.tree);

  PublicCommit out;
  out.committer = committer;
  out.joiners = std::move(effect.applied.joiners);
  out.added.reserve(effect.applied.added.size());
  for (const KeyPackage* key_package : effect.applied.added) out.added.push_back(*key_package);
  out.proposals.reserve(effect.proposals.size());
  for (CommittedProposal& entry : effect.proposals) out.proposals.push_back(std::move(entry.proposal));
  out.next = std::move(next);
  return out;
}

// `commit` must come from apply_commit on this group's current state. The new state is shared with
// it, not copied.
void PublicGroup::adopt(const PublicCommit& commit) {
  state_ = commit.next;
  // The founding commit is behind us: no other is taken for it.
  creator_.reset();
  creator_key_.reset();
}

uint64_t PublicGroup::epoch() const { return state_->context.epoch; }
// These references point into the current state, which adopt replaces; copy what is needed beyond
// that.
const base::Bytes& PublicGroup::group_id() const { return state_->context.group_id; }
const ExtensionList& PublicGroup::extensions() const { return state_->context.extensions; }
const base::Bytes& PublicGroup::tree_hash() const { return state_->context.tree_hash; }
const RatchetTree* PublicGroup::tree() const { return state_->tree.leaf_count().value == 0 ? nullptr : &state_->tree; }
std::vector<Member> PublicGroup::members() const { return members_of(state_->tree); }

GroupResult<base::Bytes> PublicGroup::encode() const {
  SavedPublicGroup saved;
  saved.group_id = state_->context.group_id;
  saved.epoch = state_->context.epoch;
  saved.extensions = state_->context.extensions;
  saved.tree_hash = state_->context.tree_hash;
  saved.creator = creator_;
  saved.creator_key = creator_key_;
  if (state_->tree.leaf_count().value != 0) {
    // The tree goes through its own encoding to become the extension type that SavedPublicGroup
    // holds. RatchetTree::encode drops trailing blank nodes, which from_extension restores: five
    // nodes are widened to seven, the full tree of four leaves.
    const base::Bytes tree = TRY_MAP(state_->tree.encode(), from_tree);
    saved.tree = TRY_WRAP(tls::deserialize<RatchetTreeExtension>(tree), group_error::Codec);
  }
  return mls::encode(saved);
}

GroupResult<PublicGroup> PublicGroup::decode(const GroupConfig& config, base::ByteView bytes) {
  SavedPublicGroup saved = TRY_WRAP(tls::deserialize<SavedPublicGroup>(bytes), group_error::Codec);
  if (saved.version != kStateVersion) return base::fail(group_error::Codec{tls::CodecError::InvalidValue});
  std::shared_ptr<GroupState> state = empty_state(config);
  // The context is filled in first because check_received_tree takes it along with the tree.
  state->context = context_of(saved.group_id, saved.epoch, std::move(saved.tree_hash), std::move(saved.extensions));
  if (saved.tree) {
    state->tree = TRY_MAP(RatchetTree::from_extension(std::move(*saved.tree)), from_tree);
    if (state->tree.leaf_count().value == 0) return base::fail(group_error::MissingRatchetTree{});
    TRY_VOID(check_received_tree(state->tree, state->context, std::nullopt));
    TRY_VOID(check_unique_identities(config, state->tree));
  } else if (saved.epoch != 0 || !state->context.tree_hash.empty()) {
    // Only epoch 0, before the founding commit, has no tree.
    return base::fail(group_error::MissingRatchetTree{});
  }
  // A creator belongs only to a group that has no tree yet; adopt clears it when the founding
  // commit brings one.
  if (saved.tree && saved.creator) return base::fail(group_error::Codec{tls::CodecError::InvalidValue});
  // The external senders are not saved but derived again from the extensions, as in create, once
  // the tree is loaded.
  state->external_senders = TRY(check_group_context_extensions(state->context.extensions, state->tree));
  PublicGroup group(std::move(state));
  if (saved.creator) group.set_creator(std::move(*saved.creator), std::move(saved.creator_key));
  return group;
}

}  // namespace mls
