// Joining by Welcome (RFC 9420 §12.4.3.1).
//
//   Welcome.secrets[ref of a stored key package] ─init key─► GroupSecrets
//   joiner_secret, psk_secret ─► welcome_secret ─► GroupInfo
//   tree (passed, or the ratchet_tree extension) ─► validated, signer's key
//   GroupInfo signature; GroupContext extensions usable by every member
//   (us included); parent keys on the curve; key_package leaves valid now
//   key schedule from joiner_secret; confirmation tag
//   our leaf found; path secret ─► keys up from the common ancestor
#include "group_state.h"

namespace mls {

namespace {

// The parents' encryption keys are points of the curve, as the leaves' are
// (validate_leaf_node): a later UpdatePath encrypts to them.
GroupResult<void> check_parent_keys(const RatchetTree& tree) {
  if (!tree.parent_keys_are_points()) return base::fail(group_error::InvalidRatchetTree{TreeError::InvalidParentKey});
  return {};
}

}  // namespace

GroupResult<void> check_received_tree(const RatchetTree& tree, const GroupContext& context,
                                      std::optional<uint64_t> now) {
  TRY_VOID(check_group_context_extensions(context.extensions, tree));
  TRY_VOID(check_parent_keys(tree));

  auto required = TRY_WRAP(context.extensions.find<RequiredCapabilitiesExtension>(), group_error::Codec);
  TreeValidationRules rules;
  rules.group_id = context.group_id;
  rules.tree_hash = context.tree_hash;
  rules.required_capabilities = required ? &*required : nullptr;
  rules.now = now;
  TRY_MAP_VOID(tree.validate(rules), from_tree);
  return {};
}

StagedWelcome::StagedWelcome(KeyPackageRef ref, std::shared_ptr<GroupState> state)
    : key_package_ref_(std::move(ref)), state_(std::move(state)) {}
StagedWelcome::~StagedWelcome() = default;
StagedWelcome::StagedWelcome(StagedWelcome&&) noexcept = default;
StagedWelcome& StagedWelcome::operator=(StagedWelcome&&) noexcept = default;

const GroupContext& StagedWelcome::group_context() const { return state_->context; }
uint32_t StagedWelcome::own_leaf_index() const { return state_->own_leaf.value; }

GroupResult<StagedWelcome> StagedWelcome::stage(const Storage& storage, const GroupConfig& config,
                                                const Welcome& welcome, const std::optional<RatchetTreeExtension>& tree,
                                                uint64_t now) {
  // Our key package among the Welcome's entries.
  const KeyPackageBundle* bundle = nullptr;
  for (const EncryptedGroupSecrets& entry : welcome.secrets) {
    bundle = storage.key_package(entry.new_member);
    if (bundle != nullptr) break;
  }
  if (bundle == nullptr) return base::fail(group_error::NoMatchingKeyPackage{});
  const KeyPackage& key_package = bundle->key_package;
  if (welcome.cipher_suite != key_package.cipher_suite) return base::fail(group_error::CipherSuiteMismatch{});

  GroupSecrets secrets =
      TRY_WRAP(decrypt_group_secrets(welcome, bundle->ref, bundle->init_key), group_error::InvalidWelcome);
  base::SecretBytes psk_secret = TRY(derive_psk_secret(secrets.psks, storage, nullptr));
  base::SecretBytes welcome_secret =
      TRY_WRAP(derive_welcome_secret(secrets.joiner_secret, psk_secret), group_error::Crypto);
  ReceivedGroupInfo received = TRY_WRAP(open_group_info(welcome, welcome_secret), group_error::InvalidWelcome);
  GroupInfo& info = received.info;
  const GroupContext& context = info.group_context;
  if (context.cipher_suite != key_package.cipher_suite || context.version != key_package.version) {
    return base::fail(group_error::CipherSuiteMismatch{});
  }

  // The tree: passed in, or from the GroupInfo.
  // The carried one keeps its nodes' encodings as they came.
  std::optional<DecodedRatchetTree> carried;
  if (!tree) {
    const Extension* extension = info.extensions.find(ExtensionType::ratchet_tree);
    if (extension == nullptr) return base::fail(group_error::MissingRatchetTree{});
    carried = TRY_WRAP(decode_ratchet_tree(extension->extension_data), group_error::Codec);
  }
  // A passed tree is the caller's and is copied; the carried one is ours to move.
  RatchetTree imported =
      TRY_MAP(tree ? RatchetTree::from_extension(*tree) : RatchetTree::from_extension(std::move(*carried)), from_tree);
  auto state = std::make_shared<GroupState>();
  state->config = config;
  state->tree = std::move(imported);

  if (info.signer >= state->tree.leaf_count().value) return base::fail(group_error::SignerOutOfRange{info.signer});
  const VerifyingKey* signer = state->tree.signature_key(LeafIndex{info.signer});
  if (signer == nullptr) return base::fail(group_error::InvalidGroupInfoSignature{});
  auto signature = verify_group_info_signature(received, *signer);
  if (!signature.has_value()) return base::fail(group_error::InvalidGroupInfoSignature{});

  // The extensions as a GroupContextExtensions proposal's would be checked:
  // well-formed, external_senders decoding to keys, and every member (our
  // own leaf lists what we support) supporting them and what they require.
  TRY_VOID(check_received_tree(state->tree, context, now));

  std::optional<LeafIndex> self = state->tree.find_leaf(key_package.leaf_node);
  if (!self) return base::fail(group_error::OwnLeafNotFound{});
  state->own_leaf = *self;
  // The bundle stays in the storage until into_group consumes it.
  TreeKemPrivate keys(*self, bundle->encryption_key.clone());
  if (secrets.path_secret) {
    TRY_WRAP_VOID(keys.join_path(state->tree, LeafIndex{info.signer}, secrets.path_secret->path_secret),
                  group_error::InvalidUpdatePath);
  }
  state->keys.emplace(std::move(keys));

  base::Bytes context_bytes = TRY(encode(context));
  EpochSecrets epoch =
      TRY_WRAP(key_schedule_from_joiner(secrets.joiner_secret, psk_secret, context_bytes), group_error::Crypto);
  if (!verify_confirmation_tag(epoch.confirmation_key, context.confirmed_transcript_hash, info.confirmation_tag)) {
    return base::fail(group_error::InvalidConfirmationTag{});
  }
  state->interim_transcript_hash =
      TRY_WRAP(interim_transcript_hash(context.confirmed_transcript_hash, info.confirmation_tag), group_error::Crypto);
  state->confirmation_tag = info.confirmation_tag;
  TRY_VOID(enter_epoch(*state, std::move(info.group_context), std::move(context_bytes), std::move(epoch)));
  return StagedWelcome(bundle->ref, std::move(state));
}

GroupResult<Group> StagedWelcome::into_group(Storage& storage) && {
  TRY_WRAP_VOID(storage.delete_key_package(key_package_ref_), group_error::Storage);
  GroupInstance instance = storage.new_instance(state_->context.group_id);
  storage.write_group_state(instance, state_);
  return Group(std::move(instance), std::move(state_));
}

}  // namespace mls
