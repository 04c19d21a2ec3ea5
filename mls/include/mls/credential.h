// Credentials (RFC 9420 §5.3).
#pragma once

#include <array>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "mls/tls_select.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     opaque cert_data<V>;
// } Certificate;
struct Certificate {
  base::Bytes cert_data;
  TLS_FIELDS(cert_data)
  friend bool operator==(const Certificate&, const Certificate&) = default;
};

// case basic: opaque identity<V>;
struct BasicCredential {
  base::Bytes identity;
  TLS_FIELDS(identity)
  friend bool operator==(const BasicCredential&, const BasicCredential&) = default;
};

// case x509: Certificate certificates<V>;  (end-entity certificate first)
struct X509Credential {
  std::vector<Certificate> certificates;
  TLS_FIELDS(certificates)
  friend bool operator==(const X509Credential&, const X509Credential&) = default;
};

// A credential type this implementation does not know. Every registered
// type's content is one variable-length vector, so it is kept as the
// content of that vector.
struct UnknownCredential {
  CredentialType type{};
  base::Bytes content;
  TLS_FIELDS(content)
  friend bool operator==(const UnknownCredential&, const UnknownCredential&) = default;
};

// struct {
//     CredentialType credential_type;
//     select (Credential.credential_type) {
//         case basic:
//             opaque identity<V>;
//
//         case x509:
//             Certificate certificates<V>;
//     };
// } Credential;
struct Credential {
  using Content = std::variant<BasicCredential, X509Credential, UnknownCredential>;
  static constexpr std::array kTags{CredentialType::basic, CredentialType::x509};

  Content content;

  static Credential basic(base::Bytes identity) { return {BasicCredential{std::move(identity)}}; }
  CredentialType type() const { return tls::select_tag(content, kTags); }

  void tls_encode(tls::Writer& w) const;
  static tls::Result<Credential> tls_decode(tls::Reader& r);
  friend bool operator==(const Credential&, const Credential&) = default;
};

}  // namespace mls
