// The group: creation, epoch bookkeeping, accessors, pending state, merging.
#include "mls/group.h"

#include <algorithm>
#include <set>
#include <string>

#include "group_state.h"

namespace mls {

// --- shared steps -------------------------------------------------------------

GroupError from_framing(FramingError error) {
  // Maps the framing errors that have a direct group counterpart and unwraps their cause. The
  // rest, such as a secret tree failure, are kept whole inside InvalidPrivateMessage.
  return std::visit(
      [](auto&& e) -> GroupError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, framing_error::Codec>) {
          return group_error::Codec{e.value};
        } else if constexpr (std::is_same_v<E, framing_error::Crypto>) {
          return group_error::Crypto{e.value};
        } else if constexpr (std::is_same_v<E, framing_error::InvalidSignature>) {
          return group_error::InvalidSignature{};
        } else if constexpr (std::is_same_v<E, framing_error::InvalidMembershipTag>) {
          return group_error::InvalidMembershipTag{};
        } else if constexpr (std::is_same_v<E, framing_error::ApplicationDataInPublicMessage>) {
          return group_error::WireFormatRefused{};
        } else {
          return group_error::InvalidPrivateMessage{FramingError{e}};
        }
      },
      std::move(error));
}

GroupError from_tree(TreeFailure error) {
  // A crypto failure is reported as such, so that InvalidRatchetTree is left for faults of the
  // tree itself.
  if (const auto* crypto = std::get_if<MlsCryptoError>(&error)) return group_error::Crypto{*crypto};
  return group_error::InvalidRatchetTree{std::move(error)};
}

// Checks a group's extension list against its members and returns the parsed keys of the external
// senders, in list order. It changes nothing, so it can run before a new context is accepted.
GroupResult<std::vector<std::shared_ptr<const VerifyingKey>>> check_group_context_extensions(
    const ExtensionList& extensions, const RatchetTree& tree) {
  using group_error::InvalidGroupContextExtensions;
  std::set<ExtensionType> types;
  for (const Extension& extension : extensions.extensions) {
    // Insertion reports false for a type already seen, so a list with types A, B, A fails at its
    // third entry.
    if (!types.insert(extension.extension_type).second) {
      return base::fail(InvalidGroupContextExtensions{ExtensionError::DuplicateExtension});
    }
  }
  std::vector<std::shared_ptr<const VerifyingKey>> senders;
  auto external = extensions.find<ExternalSendersExtension>();
  // The lookup has two levels: the outer result says whether the extension parsed, the inner
  // optional whether it is present. Absence is fine, malformed data is not.
  if (!external.has_value()) return base::fail(InvalidGroupContextExtensions{ExtensionError::MalformedExternalSenders});
  if (external->has_value()) {
    for (const ExternalSender& sender : (*external)->senders) {
      auto key = VerifyingKey::create(sender.signature_key.data);
      if (!key.has_value()) return base::fail(InvalidGroupContextExtensions{ExtensionError::MalformedExternalSenders});
      senders.push_back(std::make_shared<const VerifyingKey>(std::move(key).value()));
    }
  }
  auto required = extensions.find<RequiredCapabilitiesExtension>();
  if (!required.has_value())
    return base::fail(InvalidGroupContextExtensions{ExtensionError::MalformedRequiredCapabilities});
  for (LeafIndex leaf : tree.members()) {
    const Capabilities& capabilities = tree.leaf_node(leaf)->capabilities;
    // A member must support the extensions in use even when the group lists no required
    // capabilities.
    if (!supports_extensions(capabilities, extensions)) {
      return base::fail(InvalidGroupContextExtensions{ExtensionError::UnsupportedByMember});
    }
    if (required->has_value()) {
      const RequiredCapabilitiesExtension& needs = **required;
      auto lists = [](const auto& list, auto type) { return std::find(list.begin(), list.end(), type) != list.end(); };
      for (ExtensionType type : needs.extension_types) {
        if (!supports_extension(capabilities, type)) {
          return base::fail(InvalidGroupContextExtensions{ExtensionError::UnsupportedByMember});
        }
      }
      for (ProposalType type : needs.proposal_types) {
        // Default proposal types pass without being listed in a leaf's capabilities; any other
        // required type must appear there for each member.
        if (!is_default_proposal(type) && !lists(capabilities.proposals, type)) {
          return base::fail(InvalidGroupContextExtensions{ExtensionError::UnsupportedByMember});
        }
      }
      for (CredentialType type : needs.credential_types) {
        if (!lists(capabilities.credentials, type)) {
          return base::fail(InvalidGroupContextExtensions{ExtensionError::UnsupportedByMember});
        }
      }
    }
  }
  return senders;
}

// Installs a new epoch in the state: context, external sender keys, epoch secrets and a fresh
// secret tree. The state's config and ratchet tree must already be those of the new epoch, because
// the secret tree is sized by the leaf count and limited by the config. The context bytes are
// stored as given and must be the encoding of the same context.
GroupResult<void> enter_epoch(GroupState& state, GroupContext context, base::Bytes context_bytes, EpochSecrets epoch) {
  state.context = std::move(context);
  state.context_bytes = std::move(context_bytes);
  // The extensions were checked when they entered the group; a key that
  // does not parse leaves its sender unable to sign.
  state.external_senders.clear();
  if (auto external = state.context.extensions.find<ExternalSendersExtension>(); external.has_value() && *external) {
    for (const ExternalSender& sender : (*external)->senders) {
      auto key = VerifyingKey::create(sender.signature_key.data);
      // A null entry holds the place of a key that does not parse, so the keys keep the same
      // indexes as the extension's sender list.
      state.external_senders.push_back(key.has_value() ? std::make_shared<const VerifyingKey>(std::move(key).value())
                                                       : nullptr);
    }
  }
  state.secrets = EpochKeys{std::move(epoch.sender_data_secret), std::move(epoch.exporter_secret),
                            std::move(epoch.external_secret),    std::move(epoch.confirmation_key),
                            std::move(epoch.membership_key),     std::move(epoch.epoch_authenticator),
                            std::move(epoch.init_secret)};
  auto& kept = state.resumption_psks;
  // The newest secret goes to the back and the oldest are dropped from the front. With three kept
  // and epochs 4, 5, 6 stored, entering epoch 7 drops 4; with a limit of zero even the new one
  // goes.
  kept.emplace_back(state.context.epoch, std::move(epoch.resumption_psk));
  while (kept.size() > state.config.resumption_psks_kept) kept.erase(kept.begin());
  // Replaces the previous epoch's secret tree, so private messages of that epoch can no longer be
  // opened through this state.
  state.secret_tree.emplace(
      std::move(epoch.encryption_secret), state.tree.leaf_count(),
      SenderRatchetConfig{state.config.out_of_order_tolerance, state.config.maximum_forward_distance});
  return {};
}

namespace {

// Finds pre-shared keys in storage for external ones and in the group state for resumption ones.
// It holds borrowed references and returns pointers into them, so both must outlive it.
class GroupPsks : public PskLookup {
 public:
  GroupPsks(const Storage& storage, const GroupState* state) : storage_(storage), state_(state) {}
  const base::SecretBytes* external_psk(base::ByteView psk_id) const override { return storage_.psk(psk_id); }
  const base::SecretBytes* resumption_psk(base::ByteView group_id, uint64_t epoch) const override {
    // Without a state, or for another group's id, there is no resumption secret to offer. The same
    // result follows for an epoch that has already been trimmed from the kept list.
    if (state_ == nullptr || !base::equal(group_id, state_->context.group_id)) return nullptr;
    for (const auto& [kept_epoch, secret] : state_->resumption_psks) {
      if (kept_epoch == epoch) return &secret;
    }
    return nullptr;
  }

 private:
  const Storage& storage_;
  const GroupState* state_;
};

}  // namespace

GroupResult<base::SecretBytes> derive_psk_secret(std::span<const PreSharedKeyID> psks, const Storage& storage,
                                                 const GroupState* state) {
  auto secret = psk_secret(psks, GroupPsks(storage, state));
  if (!secret.has_value()) {
    // A key that is not there is something the caller can act on, so it is kept apart from
    // failures of the crypto itself.
    if (secret.error() == MlsCryptoError::PskNotFound) return base::fail(group_error::PskNotFound{});
    return base::fail(group_error::Crypto{secret.error()});
  }
  return std::move(secret).value();
}

// --- StagedCommit -------------------------------------------------------------

StagedCommit::StagedCommit(std::shared_ptr<GroupState> state, std::vector<QueuedProposal> proposals, bool removes_self)
    : state_(std::move(state)), proposals_(std::move(proposals)), removes_self_(removes_self) {}
StagedCommit::~StagedCommit() = default;
StagedCommit::StagedCommit(StagedCommit&&) noexcept = default;
StagedCommit& StagedCommit::operator=(StagedCommit&&) noexcept = default;
const GroupContext& StagedCommit::group_context() const { return state_->context; }

// --- Group --------------------------------------------------------------------

Group::Group(GroupInstance instance, std::shared_ptr<GroupState> state)
    : instance_(std::move(instance)), state_(std::move(state)) {}
Group::~Group() = default;
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;

// Builds a one-member group at epoch 0 with the creator at leaf 0. The state is completed in
// memory first and storage is written last, so an error on the way leaves no half-made group
// behind.
GroupResult<Group> Group::create(Storage& storage, const GroupConfig& config, base::ByteView group_id,
                                 const SigningKey& signer, const LeafConfig& leaf, ExtensionList extensions) {
  HpkePrivateKey leaf_key = TRY_WRAP(HpkePrivateKey::generate(), group_error::Crypto);
  LeafNode node;
  node.encryption_key = HPKEPublicKey{leaf_key.public_key()};
  node.signature_key = SignaturePublicKey{signer.public_key()};
  node.credential = leaf.credential;
  node.capabilities = leaf.capabilities;
  node.source = leaf.lifetime;
  node.extensions = leaf.extensions;
  // Signing comes after the fields are filled in, because the signature covers them.
  TRY_WRAP_VOID(sign_leaf_node(node, signer, group_id, LeafIndex{0}), group_error::InvalidLeafNode);
  // A leaf others would refuse makes a group nobody can join.
  LeafNodeRules rules;
  // The creator's leaf carries a lifetime, as a key package leaf does, and is therefore validated
  // by the rules for that source.
  rules.source = LeafNodeSource::key_package;
  VerifyingKey signature_key = TRY_WRAP(validate_leaf_node(node, rules), group_error::InvalidLeafNode);

  auto state = std::make_shared<GroupState>();
  state->config = config;
  state->tree = RatchetTree::with_leaf(std::move(node), std::move(signature_key));
  state->own_leaf = LeafIndex{0};
  // The private key is filed under the leaf index whose public key was put in the node above.
  state->keys.emplace(LeafIndex{0}, std::move(leaf_key));
  // The tree holds just the creator here, so this asks whether the creator's own leaf supports the
  // chosen extensions.
  TRY_VOID(check_group_context_extensions(extensions, state->tree));

  // RFC 9420 §11: epoch 0 from a random init secret, with zero commit and
  // PSK secrets; the confirmation tag covers the empty transcript.
  GroupContext context{ProtocolVersion::mls10,
                       kCipherSuite,
                       base::to_bytes(group_id),
                       0,
                       TRY_WRAP(state->tree.tree_hash(), group_error::Crypto),
                       {},
                       std::move(extensions)};
  // Encoded before the context is moved away; the key schedule and the stored state both use these
  // exact bytes.
  base::Bytes context_bytes = TRY(encode(context));
  base::SecretBytes init_secret = TRY_WRAP(random_secret(kHashSize), group_error::Crypto);
  EpochSecrets epoch =
      TRY_WRAP(key_schedule_from_init(init_secret, zero_secret(), zero_secret(), context_bytes), group_error::Crypto);
  state->confirmation_tag = TRY_WRAP(confirmation_tag(epoch.confirmation_key, {}), group_error::Crypto);
  // The interim hash is built from the confirmation tag, so the tag has to come first. It is the
  // starting point for the transcript hash of the next commit.
  state->interim_transcript_hash = TRY_WRAP(interim_transcript_hash({}, state->confirmation_tag), group_error::Crypto);
  TRY_VOID(enter_epoch(*state, std::move(context), std::move(context_bytes), std::move(epoch)));

  GroupInstance instance = storage.new_instance(group_id);
  storage.write_group_state(instance, state);
  return Group(std::move(instance), std::move(state));
}

// Opens the most recent instance stored under this id. An id without an instance gives
// UnknownGroup, and a state that cannot be read passes on the storage error.
GroupResult<Group> Group::load(Storage& storage, base::ByteView group_id) {
  std::optional<GroupInstance> instance = storage.latest_instance(group_id);
  if (!instance) return base::fail(group_error::Storage{StorageError::UnknownGroup});
  std::shared_ptr<GroupState> state = TRY_WRAP(storage.read_group_state(*instance), group_error::Storage);
  return Group(std::move(*instance), std::move(state));
}

// The single step by which both merge functions move to a new epoch. Pending proposals and the
// pending commit are cleared because they were made for the epoch being left and do not apply to
// the next.
void Group::adopt(Storage& storage, std::shared_ptr<GroupState> next) {
  state_ = std::move(next);
  storage.write_group_state(instance_, state_);
  storage.clear_pending_proposals(instance_);
  storage.clear_pending_commit(instance_);
}

GroupResult<void> Group::store_pending_proposal(Storage& storage, QueuedProposal proposal) {
  TRY_WRAP_VOID(storage.append_pending_proposal(instance_, std::move(proposal)), group_error::Storage);
  return {};
}

GroupResult<void> Group::remove_pending_proposal(Storage& storage, const ProposalRef& ref) {
  TRY_WRAP_VOID(storage.remove_pending_proposal(instance_, ref), group_error::Storage);
  return {};
}

const std::vector<QueuedProposal>& Group::pending_proposals(const Storage& storage) const {
  return storage.pending_proposals(instance_);
}

bool Group::has_pending_commit(const Storage& storage) const { return storage.pending_commit(instance_) != nullptr; }

void Group::clear_pending_commit(Storage& storage) { storage.clear_pending_commit(instance_); }

// Moves to the epoch of the group's own commit, whose next state was prepared in advance. Calling
// it with nothing pending succeeds and changes nothing.
GroupResult<void> Group::merge_pending_commit(Storage& storage) {
  if (!state_->active()) return base::fail(group_error::Inactive{});
  // This local pointer keeps the pending commit alive while adopt removes it from storage.
  std::shared_ptr<PendingCommit> pending = storage.pending_commit(instance_);
  if (!pending) return {};
  adopt(storage, pending->next);
  return {};
}

// Takes the staged commit by value and uses it up. The checks make sure it follows directly on the
// current epoch, so one staged before another merge is refused.
GroupResult<void> Group::merge_staged_commit(Storage& storage, StagedCommit commit) {
  const GroupContext& next = commit.state_->context;
  if (next.group_id != state_->context.group_id) return base::fail(group_error::WrongGroup{});
  if (next.epoch != state_->context.epoch + 1) {
    // A group at epoch 5 accepts a staged state at epoch 6. One at epoch 8 fails with 5 and 7, the
    // latter being the epoch that commit started from.
    return base::fail(group_error::WrongEpoch{state_->context.epoch, next.epoch - 1});
  }
  adopt(storage, std::move(commit.state_));
  return {};
}

base::Result<base::SecretBytes, ExportError> Group::export_secret(std::string_view label, base::ByteView context,
                                                                  size_t length) const {
  if (!state_->active()) return base::fail(group_error::Inactive{});
  // The explicit this is needed because the local variable hides the method of the same name.
  Exporter exporter = TRY(this->exporter(label));
  return TRY_WRAP(exporter.derive(context, length), group_error::Crypto);
}

// Binds the epoch's exporter secret to one label; the result can then derive secrets for different
// contexts and lengths. It belongs to the epoch in which it was created and does not follow later
// merges.
base::Result<Exporter, ExportError> Group::exporter(std::string_view label) const {
  if (!state_->active()) return base::fail(group_error::Inactive{});
  return TRY_WRAP(Exporter::create(state_->secrets.exporter_secret, label), group_error::Crypto);
}

// This and the other accessors that return references point into the current state. A merge
// replaces that state, so copy the value if it is needed afterwards.
const base::SecretBytes& Group::epoch_authenticator() const { return state_->secrets.epoch_authenticator; }
uint64_t Group::epoch() const { return state_->context.epoch; }
const base::Bytes& Group::group_id() const { return state_->context.group_id; }
const GroupContext& Group::group_context() const { return state_->context; }
uint32_t Group::own_leaf_index() const { return state_->own_leaf.value; }
bool Group::is_active() const { return state_->active(); }

std::vector<Member> members_of(const RatchetTree& tree) {
  std::vector<Member> out;
  for (LeafIndex leaf : tree.members()) {
    // The node is used without a null check, which relies on members() listing just leaves that
    // are occupied.
    const LeafNode* node = tree.leaf_node(leaf);
    out.push_back(Member{leaf.value, node->credential, node->signature_key, node->encryption_key});
  }
  return out;
}

// Must run before the replacement is written to the tree, because it compares against the leaf
// still in place. An empty leaf has no credential to keep and passes, as does any change when the
// config does not fix credentials.
GroupResult<void> check_credential_kept(const GroupConfig& config, const RatchetTree& tree, LeafIndex leaf,
                                        const LeafNode& replacement) {
  if (!config.fixed_credentials) return {};
  const LeafNode* current = tree.leaf_node(leaf);
  if (current != nullptr && current->credential != replacement.credential) {
    return base::fail(group_error::CredentialChanged{});
  }
  return {};
}

// Looks at the tree as it stands, so it has to run after the changes under test have been applied
// to it.
GroupResult<void> check_unique_identities(const GroupConfig& config, const RatchetTree& tree) {
  if (config.unique_identities && tree.has_shared_identity()) return base::fail(group_error::DuplicateIdentity{});
  return {};
}

std::vector<Member> Group::members() const { return members_of(state_->tree); }
std::vector<Member> StagedCommit::members() const { return members_of(state_->tree); }
std::vector<Member> StagedWelcome::members() const { return members_of(state_->tree); }

// Describes the current epoch for joiners, naming the own leaf as signer, so the key passed in
// must belong to that leaf.
GroupResult<GroupInfo> group_info_of(const GroupState& state, const SigningKey& signer) {
  GroupInfo info{state.context, {}, state.confirmation_tag, state.own_leaf.value, {}};
  if (state.config.use_ratchet_tree_extension) {
    // Added before signing so that the signature covers the tree. When the config leaves it out,
    // joiners need the tree by another route, such as export_ratchet_tree.
    info.extensions.set(Extension{ExtensionType::ratchet_tree, TRY_MAP(state.tree.encode(), from_tree)});
  }
  return TRY_WRAP(sign_group_info(std::move(info), signer), group_error::InvalidWelcome);
}

GroupResult<RatchetTreeExtension> Group::export_ratchet_tree() const {
  const base::Bytes tree = TRY_MAP(state_->tree.encode(), from_tree);
  // The tree encodes itself to bytes, and decoding them again gives the typed extension.
  return TRY_WRAP(tls::deserialize<RatchetTreeExtension>(tree), group_error::Codec);
}

GroupResult<GroupInfo> Group::group_info(const SigningKey& signer) const {
  // A member that is no longer active has no current epoch to describe to others.
  if (!state_->active()) return base::fail(group_error::Inactive{});
  return group_info_of(*state_, signer);
}

// Removes the stored group but leaves this object's in-memory state alone, so the object should be
// dropped afterwards: a later merge through it would write to storage again.
base::Status<DeleteStateError> Group::delete_state(Storage& storage) const {
  TRY_WRAP_VOID(storage.delete_group(instance_), group_error::Storage);
  return {};
}

GroupResult<KeyPackage> create_key_package(Storage& storage, const SigningKey& signer, const LeafConfig& leaf) {
  KeyPackageOptions options{leaf.credential, leaf.capabilities, leaf.lifetime, leaf.extensions, {}};
  KeyPackageBundle bundle = TRY_WRAP(mls::create_key_package(signer, options), group_error::InvalidKeyPackage);
  // The public package is copied out before the bundle moves into storage, as the bundle must not
  // be read after that. The copy is what the caller hands to others.
  KeyPackage key_package = bundle.key_package;
  storage.write_key_package(std::move(bundle));
  return key_package;
}

}  // namespace mls
