// Proposals (RFC 9420 §12.1), the references that commits use for them
// (§12.4), and the pre-shared key identifiers they and the Welcome carry
// (§8.4).
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "base/bytes.h"
#include "mls/extensions.h"
#include "mls/key_package.h"
#include "mls/leaf_node.h"
#include "mls/tls_select.h"
#include "mls/wire_types.h"

namespace mls {

// enum {
//   reserved(0),
//   external(1),
//   resumption(2),
//   (255)
// } PSKType;
enum class PSKType : uint8_t { external = 1, resumption = 2 };
inline bool tls_valid(PSKType v) { return v == PSKType::external || v == PSKType::resumption; }

// enum {
//   reserved(0),
//   application(1),
//   reinit(2),
//   branch(3),
//   (255)
// } ResumptionPSKUsage;
enum class ResumptionPSKUsage : uint8_t { application = 1, reinit = 2, branch = 3 };
inline bool tls_valid(ResumptionPSKUsage v) {
  return v >= ResumptionPSKUsage::application && v <= ResumptionPSKUsage::branch;
}

// case external: opaque psk_id<V>;
struct ExternalPSK {
  base::Bytes psk_id;
  TLS_FIELDS(psk_id)
  friend bool operator==(const ExternalPSK&, const ExternalPSK&) = default;
};

// case resumption:
//   ResumptionPSKUsage usage;
//   opaque psk_group_id<V>;
//   uint64 psk_epoch;
struct ResumptionPSK {
  ResumptionPSKUsage usage = ResumptionPSKUsage::application;
  base::Bytes psk_group_id;
  uint64_t psk_epoch = 0;
  TLS_FIELDS(usage, psk_group_id, psk_epoch)
  friend bool operator==(const ResumptionPSK&, const ResumptionPSK&) = default;
};

// struct {
//   PSKType psktype;
//   select (PreSharedKeyID.psktype) {
//     case external:
//       opaque psk_id<V>;
//
//     case resumption:
//       ResumptionPSKUsage usage;
//       opaque psk_group_id<V>;
//       uint64 psk_epoch;
//   };
//   opaque psk_nonce<V>;
// } PreSharedKeyID;
struct PreSharedKeyID {
  using Content = std::variant<ExternalPSK, ResumptionPSK>;
  static constexpr std::array kTags{PSKType::external, PSKType::resumption};

  Content content;
  base::Bytes psk_nonce;

  PSKType psktype() const { return tls::select_tag(content, kTags); }

  void tls_encode(tls::Writer& w) const;
  static tls::Result<PreSharedKeyID> tls_decode(tls::Reader& r);
  friend bool operator==(const PreSharedKeyID&, const PreSharedKeyID&) = default;
};

// struct {
//     KeyPackage key_package;
// } Add;
struct Add {
  KeyPackage key_package;
  TLS_FIELDS(key_package)
  friend bool operator==(const Add&, const Add&) = default;
};

// struct {
//     LeafNode leaf_node;
// } Update;
struct Update {
  LeafNode leaf_node;
  TLS_FIELDS(leaf_node)
  friend bool operator==(const Update&, const Update&) = default;
};

// struct {
//     uint32 removed;
// } Remove;
struct Remove {
  uint32_t removed = 0;  // a leaf index
  TLS_FIELDS(removed)
  friend bool operator==(const Remove&, const Remove&) = default;
};

// struct {
//     PreSharedKeyID psk;
// } PreSharedKey;
struct PreSharedKey {
  PreSharedKeyID psk;
  TLS_FIELDS(psk)
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};

// struct {
//     opaque group_id<V>;
//     ProtocolVersion version;
//     CipherSuite cipher_suite;
//     Extension extensions<V>;
// } ReInit;
struct ReInit {
  base::Bytes group_id;
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuiteId cipher_suite{};
  ExtensionList extensions;
  TLS_FIELDS(group_id, version, cipher_suite, extensions)
  friend bool operator==(const ReInit&, const ReInit&) = default;
};

// struct {
//   opaque kem_output<V>;
// } ExternalInit;
struct ExternalInit {
  base::Bytes kem_output;
  TLS_FIELDS(kem_output)
  friend bool operator==(const ExternalInit&, const ExternalInit&) = default;
};

// struct {
//   Extension extensions<V>;
// } GroupContextExtensions;
struct GroupContextExtensions {
  ExtensionList extensions;
  TLS_FIELDS(extensions)
  friend bool operator==(const GroupContextExtensions&, const GroupContextExtensions&) = default;
};

// A proposal type this implementation does not know. Its body is taken to
// be one variable-length vector and kept as that vector's content.
struct UnknownProposal {
  ProposalType type{};
  base::Bytes content;
  TLS_FIELDS(content)
  friend bool operator==(const UnknownProposal&, const UnknownProposal&) = default;
};

// struct {
//     ProposalType proposal_type;
//     select (Proposal.proposal_type) {
//         case add:                      Add;
//         case update:                   Update;
//         case remove:                   Remove;
//         case psk:                      PreSharedKey;
//         case reinit:                   ReInit;
//         case external_init:            ExternalInit;
//         case group_context_extensions: GroupContextExtensions;
//     };
// } Proposal;
struct Proposal {
  using Content =
      std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions, UnknownProposal>;
  static constexpr std::array kTags{ProposalType::add,
                                    ProposalType::update,
                                    ProposalType::remove,
                                    ProposalType::psk,
                                    ProposalType::reinit,
                                    ProposalType::external_init,
                                    ProposalType::group_context_extensions};

  Content content;

  ProposalType proposal_type() const { return tls::select_tag(content, kTags); }

  void tls_encode(tls::Writer& w) const;
  static tls::Result<Proposal> tls_decode(tls::Reader& r);
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

// enum {
//   reserved(0),
//   proposal(1),
//   reference(2),
//   (255)
// } ProposalOrRefType;
enum class ProposalOrRefType : uint8_t { proposal = 1, reference = 2 };
inline bool tls_valid(ProposalOrRefType v) {
  return v == ProposalOrRefType::proposal || v == ProposalOrRefType::reference;
}

// struct {
//   ProposalOrRefType type;
//   select (ProposalOrRef.type) {
//     case proposal:  Proposal proposal;
//     case reference: ProposalRef reference;
//   };
// } ProposalOrRef;
struct ProposalOrRef {
  using Content = std::variant<Proposal, ProposalRef>;
  static constexpr std::array kTags{ProposalOrRefType::proposal, ProposalOrRefType::reference};

  Content content;

  ProposalOrRefType type() const { return tls::select_tag(content, kTags); }

  void tls_encode(tls::Writer& w) const;
  static tls::Result<ProposalOrRef> tls_decode(tls::Reader& r);
  friend bool operator==(const ProposalOrRef&, const ProposalOrRef&) = default;
};

}  // namespace mls
