// Extensions (RFC 9420 §7.2, §13) and the typed extensions of RFC 9420
// other than ratchet_tree (which lives with the tree nodes, tree_node.h).
//
// An Extension always keeps its extension_data as bytes, so that any
// extension, known or not, re-encodes exactly as received. A typed
// extension T (with `static constexpr ExtensionType kType`) is decoded from
// those bytes on demand with ExtensionList::find<T>(), and written with
// ExtensionList::set<T>().
#pragma once

#include <optional>
#include <vector>

#include "base/bytes.h"
#include "mls/credential.h"
#include "mls/tls_codec.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ExtensionType extension_type;
//     opaque extension_data<V>;
// } Extension;
struct Extension {
  ExtensionType extension_type{};
  base::Bytes extension_data;
  TLS_FIELDS(extension_type, extension_data)
  friend bool operator==(const Extension&, const Extension&) = default;
};

// Extension extensions<V>;
struct ExtensionList {
  std::vector<Extension> extensions;
  TLS_FIELDS(extensions)

  const Extension* find(ExtensionType type) const;
  bool has(ExtensionType type) const { return find(type) != nullptr; }

  // The typed extension T, or nullopt when the list has none. Its data must
  // be exactly one encoded T.
  template <class T>
  tls::Result<std::optional<T>> find() const {
    const Extension* extension = find(T::kType);
    if (extension == nullptr) return std::optional<T>();
    return std::optional<T>(TRY(tls::deserialize<T>(extension->extension_data)));
  }

  // Replaces the extension of T's type, or appends one.
  template <class T>
  tls::Result<void> set(const T& value) {
    set(Extension{T::kType, TRY(tls::serialize(value))});
    return {};
  }
  void set(Extension extension);

  friend bool operator==(const ExtensionList&, const ExtensionList&) = default;
};

// opaque application_id<V>;  (RFC 9420 §5.3.3)
struct ApplicationIdExtension {
  static constexpr ExtensionType kType = ExtensionType::application_id;
  base::Bytes application_id;
  TLS_FIELDS(application_id)
  friend bool operator==(const ApplicationIdExtension&, const ApplicationIdExtension&) = default;
};

// struct {
//     ExtensionType extension_types<V>;
//     ProposalType proposal_types<V>;
//     CredentialType credential_types<V>;
// } RequiredCapabilities;  (RFC 9420 §11.1)
struct RequiredCapabilitiesExtension {
  static constexpr ExtensionType kType = ExtensionType::required_capabilities;
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
  TLS_FIELDS(extension_types, proposal_types, credential_types)
  friend bool operator==(const RequiredCapabilitiesExtension&, const RequiredCapabilitiesExtension&) = default;
};

// struct {
//     HPKEPublicKey external_pub;
// } ExternalPub;  (RFC 9420 §12.4.3.2)
struct ExternalPubExtension {
  static constexpr ExtensionType kType = ExtensionType::external_pub;
  HPKEPublicKey external_pub;
  TLS_FIELDS(external_pub)
  friend bool operator==(const ExternalPubExtension&, const ExternalPubExtension&) = default;
};

// struct {
//   SignaturePublicKey signature_key;
//   Credential credential;
// } ExternalSender;  (RFC 9420 §12.1.8.1)
struct ExternalSender {
  SignaturePublicKey signature_key;
  Credential credential;
  TLS_FIELDS(signature_key, credential)
  friend bool operator==(const ExternalSender&, const ExternalSender&) = default;
};

// ExternalSender external_senders<V>;
struct ExternalSendersExtension {
  static constexpr ExtensionType kType = ExtensionType::external_senders;
  std::vector<ExternalSender> senders;
  TLS_FIELDS(senders)
  friend bool operator==(const ExternalSendersExtension&, const ExternalSendersExtension&) = default;
};

}  // namespace mls
