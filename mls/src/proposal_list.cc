// Proposals: the checks of one proposal (RFC 9420 §12.1), the validation of
// a commit's proposal list (§12.2) and its application (§12.3).
#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>

#include "group_state.h"

namespace mls {

namespace {

using group_error::InvalidProposalList;

uint16_t type_code(ProposalType type) { return static_cast<uint16_t>(type); }

std::optional<LeafIndex> member_leaf(const Sender& sender) {
  if (const auto* member = std::get_if<MemberSender>(&sender.content)) return LeafIndex{member->leaf_index};
  return std::nullopt;
}

// RFC 9420 §12.1.8: what an external sender may propose.
bool allowed_from_external(ProposalType type) {
  // The default refuses every other type, so a newly added proposal type stays closed to external
  // senders until it is listed here.
  switch (type) {
    case ProposalType::add:
    case ProposalType::remove:
    case ProposalType::psk:
    case ProposalType::reinit:
    case ProposalType::group_context_extensions: return true;
    default: return false;
  }
}

// RFC 9420 §12.4: the proposal types that need an UpdatePath.
bool requires_path(ProposalType type) {
  // One proposal of these types is enough to demand a path; a commit holding only Adds and PSKs
  // can do without.
  return type == ProposalType::update || type == ProposalType::remove || type == ProposalType::external_init ||
         type == ProposalType::group_context_extensions;
}

GroupResult<std::optional<RequiredCapabilitiesExtension>> required_capabilities(const ExtensionList& extensions) {
  // The result has two layers: an outer failure means that the extension is malformed, an empty
  // optional inside means that it is absent, which is allowed.
  auto required = extensions.find<RequiredCapabilitiesExtension>();
  if (!required.has_value()) {
    return base::fail(group_error::InvalidGroupContextExtensions{ExtensionError::MalformedRequiredCapabilities});
  }
  return std::move(required).value();
}

GroupResult<VerifyingKey> parse_signature_key(const LeafNode& leaf) {
  auto key = VerifyingKey::create(leaf.signature_key.data);
  if (!key.has_value()) return base::fail(group_error::InvalidLeafNode{LeafNodeError::InvalidSignatureKey});
  return std::move(key).value();
}

// One committed proposal with what applying it needs.
struct Entry {
  // Points into the span given to apply_proposals, which must therefore outlive the entries.
  const QueuedProposal* queued;
  std::optional<VerifyingKey> signature_key;  // Add and Update
};

}  // namespace

// Checks one proposal on its own against the current state, without changing anything. Add and
// Update return the signature key parsed on the way, so that applying them needs no second parse;
// the other accepted types return an empty optional. Conflicts between proposals are left to
// apply_proposals.
GroupResult<std::optional<VerifyingKey>> check_proposal(const GroupState& state, const Proposal& proposal,
                                                        const Sender& sender, std::optional<uint64_t> now) {
  const ProposalType type = proposal.proposal_type();
  if (sender.sender_type() == SenderType::external && !allowed_from_external(type)) {
    return base::fail(group_error::ProposalNotAllowedFromExternal{type_code(type)});
  }
  auto required = TRY(required_capabilities(state.context.extensions));
  const RequiredCapabilitiesExtension* required_ptr = required ? &*required : nullptr;

  if (const auto* add = std::get_if<Add>(&proposal.content)) {
    // An Add carries a lifetime, so a missing time is a mistake of the calling code and not bad
    // input. Only an Update made by propose_update is checked without one.
    if (!now) base::internal_fault("an Add checked without the current time");
    KeyPackageRules rules;
    rules.required_capabilities = required_ptr;
    rules.now = now;
    VerifyingKey key = TRY_WRAP(validate_key_package(add->key_package, rules), group_error::InvalidKeyPackage);
    // The newcomer must support the extensions already in force; ones proposed in the same commit
    // are checked against the finished tree in apply_proposals.
    if (!supports_extensions(add->key_package.leaf_node.capabilities, state.context.extensions)) {
      return base::fail(group_error::InvalidGroupContextExtensions{ExtensionError::UnsupportedByMember});
    }
    return std::optional<VerifyingKey>(std::move(key));
  }
  if (const auto* update = std::get_if<Update>(&proposal.content)) {
    std::optional<LeafIndex> leaf = member_leaf(sender);
    // Covers both a sender that is not a member and a member index whose leaf is blank.
    if (!leaf || state.tree.leaf_node(*leaf) == nullptr) {
      return base::fail(InvalidProposalList{ProposalListError::UpdateFromNonMember});
    }
    LeafNodeRules rules;
    rules.source = LeafNodeSource::update;
    // An Update's signature covers group and position, so the leaf is verified at the sender's own
    // index and cannot be reused for another leaf.
    rules.group_id = state.context.group_id;
    rules.leaf_index = *leaf;
    rules.required_capabilities = required_ptr;
    VerifyingKey key = TRY_WRAP(validate_leaf_node(update->leaf_node, rules), group_error::InvalidLeafNode);
    TRY_VOID(check_credential_kept(state.config, state.tree, *leaf, update->leaf_node));
    return std::optional<VerifyingKey>(std::move(key));
  }
  if (const auto* remove = std::get_if<Remove>(&proposal.content)) {
    // leaf_count is one past the highest index: with 8 leaves, 7 is accepted here and 8 is
    // refused. The blank test that follows needs an index in range.
    if (remove->removed >= state.tree.leaf_count().value) {
      return base::fail(InvalidProposalList{ProposalListError::RemovedLeafOutOfRange});
    }
    if (state.tree.leaf_node(LeafIndex{remove->removed}) == nullptr) {
      return base::fail(InvalidProposalList{ProposalListError::RemovesBlankLeaf});
    }
    return std::optional<VerifyingKey>();
  }
  if (const auto* psk = std::get_if<PreSharedKey>(&proposal.content)) {
    if (psk->psk.psk_nonce.size() != kHashSize) {
      return base::fail(InvalidProposalList{ProposalListError::InvalidPskNonce});
    }
    const auto* resumption = std::get_if<ResumptionPSK>(&psk->psk.content);
    // Only the application usage may be proposed; PSKs that are not resumption PSKs skip this
    // test.
    if (resumption != nullptr && resumption->usage != ResumptionPSKUsage::application) {
      return base::fail(InvalidProposalList{ProposalListError::InvalidPskUsage});
    }
    return std::optional<VerifyingKey>();
  }
  if (const auto* extensions = std::get_if<GroupContextExtensions>(&proposal.content)) {
    // Judged against the members of today. apply_proposals repeats the check once Adds and Removes
    // have changed the tree.
    TRY_VOID(check_group_context_extensions(extensions->extensions, state.tree));
    return std::optional<VerifyingKey>();
  }
  if (type == ProposalType::external_init) return base::fail(InvalidProposalList{ProposalListError::ExternalInit});
  // ReInit and proposal types we do not know.
  return base::fail(group_error::UnsupportedProposal{type_code(type)});
}

// Works in two passes: the first checks the list as a whole and touches neither tree nor
// extensions, the second applies the proposals by type. An error in the second pass can leave both
// partly changed, so the caller must pass working copies and drop them on failure.
GroupResult<AppliedProposals> apply_proposals(const GroupState& state, std::span<const CommittedProposal> proposals,
                                              LeafIndex committer, RatchetTree& tree, ExtensionList& extensions,
                                              uint64_t now) {
  AppliedProposals applied;
  // A commit without proposals must still bring a path, since otherwise it would add nothing new
  // to the key schedule.
  applied.path_required = proposals.empty();
  if (proposals.size() > kMaxProposalsPerCommit) {
    return base::fail(InvalidProposalList{ProposalListError::TooManyProposals});
  }

  // RFC 9420 §12.2: the list as a whole.
  std::vector<Entry> entries;
  entries.reserve(proposals.size());
  // Updates and Removes share one set, so an Update from leaf 3 and a Remove of leaf 3 clash just
  // as two Removes of leaf 3 do.
  std::set<uint32_t> changed_leaves;  // by Updates and Removes
  std::set<std::string> added_keys;   // signature keys of the Adds
  std::vector<const PreSharedKeyID*> psk_ids;
  std::unordered_set<std::string> psk_encodings;
  const GroupContextExtensions* new_extensions = nullptr;
  for (const CommittedProposal& committed : proposals) {
    const QueuedProposal& queued = committed.proposal;
    const Proposal& proposal = queued.proposal;
    const ProposalType type = proposal.proposal_type();
    applied.path_required = applied.path_required || requires_path(type);

    Entry entry{&queued, std::nullopt};
    // A proposal marked as checked skips check_proposal, but the key needed for the tree must
    // still be parsed from its leaf.
    if (!committed.checked) {
      entry.signature_key = TRY(check_proposal(state, proposal, queued.sender, now));
    } else if (const auto* add = std::get_if<Add>(&proposal.content)) {
      entry.signature_key = TRY(parse_signature_key(add->key_package.leaf_node));
    } else if (const auto* update = std::get_if<Update>(&proposal.content)) {
      entry.signature_key = TRY(parse_signature_key(update->leaf_node));
    }

    if (type == ProposalType::update) {
      // Repeated here because a checked proposal has not been through check_proposal in this call.
      // The second pass dereferences the same lookup without testing it.
      std::optional<LeafIndex> leaf = member_leaf(queued.sender);
      if (!leaf) return base::fail(InvalidProposalList{ProposalListError::UpdateFromNonMember});
      // The committer renews its own leaf through the commit's path, so an Update for it would
      // compete with that.
      if (*leaf == committer) return base::fail(InvalidProposalList{ProposalListError::UpdateFromCommitter});
      if (!changed_leaves.insert(leaf->value).second) {
        return base::fail(InvalidProposalList{ProposalListError::SameLeafTwice});
      }
    } else if (const auto* remove = std::get_if<Remove>(&proposal.content)) {
      if (remove->removed >= state.tree.leaf_count().value) {
        return base::fail(InvalidProposalList{ProposalListError::RemovedLeafOutOfRange});
      }
      // A committer cannot remove itself: it would be making the keys of an epoch that it is not
      // part of.
      if (remove->removed == committer.value) {
        return base::fail(InvalidProposalList{ProposalListError::RemovesCommitter});
      }
      if (!changed_leaves.insert(remove->removed).second) {
        return base::fail(InvalidProposalList{ProposalListError::SameLeafTwice});
      }
    } else if (const auto* add = std::get_if<Add>(&proposal.content)) {
      const base::Bytes& key = add->key_package.leaf_node.signature_key.data;
      // Catches the same signature key twice within this list. A clash with a member already in
      // the tree is found later by check_new_leaf.
      if (!added_keys.insert(std::string(key.begin(), key.end())).second) {
        return base::fail(InvalidProposalList{ProposalListError::DuplicateAdd});
      }
    } else if (const auto* psk = std::get_if<PreSharedKey>(&proposal.content)) {
      // Equal identifiers have equal encodings.
      const base::Bytes encoded = TRY(encode(psk->psk));
      // Compares encodings because they cover the whole identifier, nonce included; the same PSK
      // with another nonce is a different entry.
      if (!psk_encodings.insert(std::string(encoded.begin(), encoded.end())).second) {
        return base::fail(InvalidProposalList{ProposalListError::DuplicatePsk});
      }
      // Collected in list order, which must be kept: the PSK secret depends on the order of its
      // inputs.
      psk_ids.push_back(&psk->psk);
    } else if (const auto* gce = std::get_if<GroupContextExtensions>(&proposal.content)) {
      if (new_extensions != nullptr) {
        return base::fail(InvalidProposalList{ProposalListError::MultipleGroupContextExtensions});
      }
      new_extensions = gce;
    }
    entries.push_back(std::move(entry));
  }

  // RFC 9420 §12.3, in its order: GroupContextExtensions, Updates, Removes,
  // Adds in list order, PSKs in list order.
  if (new_extensions != nullptr) extensions = new_extensions->extensions;
  for (Entry& entry : entries) {
    const QueuedProposal& queued = *entry.queued;
    const auto* update = std::get_if<Update>(&queued.proposal.content);
    if (update == nullptr) continue;
    // The first pass made sure that the sender of each Update is a member.
    const LeafIndex leaf = *member_leaf(queued.sender);
    // Checked against the tree as changed so far, so two Updates that clash with each other are
    // caught as well as one that clashes with an untouched leaf.
    TRY_WRAP_VOID(tree.check_new_leaf(update->leaf_node, leaf), group_error::InvalidLeafNode);
    // Each entry's key is moved out once: this loop takes those of Updates, the loop for Adds
    // takes the rest.
    tree.update_leaf(leaf, update->leaf_node, std::move(*entry.signature_key));
    if (leaf == state.own_leaf) {
      // One of our own Updates: its private key becomes our leaf key.
      if (!queued.update_private_key) {
        // Without the private key we could no longer decrypt what is sent to our new leaf, so the
        // whole commit is refused.
        return base::fail(group_error::InvalidUpdatePath{TreeKemFailure{TreeKemError::NoPrivateKey}});
      }
      // The queued key is shared and const, so a separate key object is built from its bytes and
      // the queued proposal stays usable.
      HpkePrivateKey key =
          TRY_WRAP(HpkePrivateKey::create(queued.update_private_key->private_key()), group_error::Crypto);
      applied.own_update.emplace(leaf, std::move(key));
    }
  }
  for (const Entry& entry : entries) {
    if (const auto* remove = std::get_if<Remove>(&entry.queued->proposal.content)) {
      // Needed even after the range test above, since a checked proposal may name a leaf that is
      // blank.
      if (tree.leaf_node(LeafIndex{remove->removed}) == nullptr) {
        return base::fail(InvalidProposalList{ProposalListError::RemovesBlankLeaf});
      }
      // Recorded and not treated as an error: being removed by another member is a valid outcome
      // that the caller has to handle.
      applied.removes_self = applied.removes_self || remove->removed == state.own_leaf.value;
      tree.remove_leaf(LeafIndex{remove->removed});
    }
  }
  for (Entry& entry : entries) {
    const auto* add = std::get_if<Add>(&entry.queued->proposal.content);
    if (add == nullptr) continue;
    // Tested before each Add, after the Removes, so leaves freed by this commit count as room.
    if (tree.is_full()) return base::fail(InvalidProposalList{ProposalListError::TreeFull});
    auto fits = tree.check_new_leaf(add->key_package.leaf_node, std::nullopt);
    if (!fits.has_value()) {
      // By now Updates and Removes are applied, so a member removed in this commit can be added
      // again with the same signature key. A key still in the tree is reported as an existing
      // member, other failures as an invalid leaf.
      if (fits.error() == LeafNodeError::DuplicateSignatureKey) {
        return base::fail(InvalidProposalList{ProposalListError::AddsExistingMember});
      }
      return base::fail(group_error::InvalidLeafNode{fits.error()});
    }
    // joiners and added grow together, so the same index in both gives a new member's leaf and its
    // key package.
    applied.joiners.push_back(tree.add_leaf(add->key_package.leaf_node, std::move(*entry.signature_key)));
    // A pointer into the caller's proposals, which must outlive the result; the PSK identifiers
    // below are copied instead.
    applied.added.push_back(&add->key_package);
  }
  for (const PreSharedKeyID* id : psk_ids) applied.psks.push_back(*id);

  // The new extensions must suit every member of the new tree.
  if (new_extensions != nullptr) TRY_VOID(check_group_context_extensions(extensions, tree));
  return applied;
}

}  // namespace mls
