// The leaf every MLS benchmark gives its members: a basic credential naming
// the user by its 8-byte big-endian number, the one cipher suite, and a
// lifetime that never ends (so any time will do as the benchmark's now).
#pragma once

#include <cstdint>

#include "mls/group.h"

namespace base = ::quorlin::base;

namespace bench {

inline mls::LeafConfig leaf_config(uint64_t user) {
  mls::LeafConfig leaf;
  leaf.credential = mls::Credential::basic(base::u64_be(user));
  leaf.capabilities.versions = {mls::ProtocolVersion::mls10};
  leaf.capabilities.cipher_suites = {mls::kCipherSuite};
  leaf.capabilities.credentials = {mls::CredentialType::basic};
  leaf.lifetime = {0, ~uint64_t{0}};
  return leaf;
}

}  // namespace bench
