// The group context (RFC 9420 §8.1): the state summary that every member of
// an epoch agrees on.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "mls/extensions.h"
#include "mls/tls_codec.h"
#include "mls/wire_types.h"

namespace mls {

// struct {
//     ProtocolVersion version = mls10;
//     CipherSuite cipher_suite;
//     opaque group_id<V>;
//     uint64 epoch;
//     opaque tree_hash<V>;
//     opaque confirmed_transcript_hash<V>;
//     Extension extensions<V>;
// } GroupContext;
struct GroupContext {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuiteId cipher_suite{};
  base::Bytes group_id;
  uint64_t epoch = 0;
  base::Bytes tree_hash;
  base::Bytes confirmed_transcript_hash;
  ExtensionList extensions;
  TLS_FIELDS(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash, extensions)
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};

}  // namespace mls
