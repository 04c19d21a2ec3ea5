// The one MLS profile of a call session: capabilities, lifetimes, the group
// and join configuration, and the key package that the host hands to the
// signalling server.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "mls/group.h"
#include "mls/leaf_node.h"
#include "quorlin/session/errors.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

// Key packages never expire: not_before 0, not_after 2^64 - 1, as the TLS
// encoding of a Lifetime.
constexpr std::array<uint8_t, 16> kKeyPackageLifetime = {0,    0,    0,    0,    0,    0,    0,    0,
                                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The own leaf of a created group is valid from one hour before to 84 days
// after its creation.
constexpr uint64_t kLeafValidBeforeSeconds = 3600;
constexpr uint64_t kLeafValidAfterSeconds = 7257600;

// Capabilities advertised for a protocol version: versions [mls10], cipher
// suites [0x0002], no extension or proposal types, credentials [basic].
// None for an unsupported version.
std::optional<mls::Capabilities> capabilities_for(uint16_t protocol_version);

// Wire format plaintext both ways, ratchet_tree in Welcomes, sender ratchets
// 5 / 1000, no padding (no past epochs, no resumption PSKs); others' commits
// carry proposals by reference only, and no credential appears twice.
mls::GroupConfig group_config();

// The signing key of the session's key pair, or the MLS layer's error for a
// private key that cannot sign.
mls::GroupResult<mls::SigningKey> signing_key(const TeskSession& session);

// The own leaf for a group created now.
mls::LeafConfig group_leaf(const TeskSession& session);

// Creates a key package (bundle stored in the session's MLS storage) and
// returns it serialised as a KeyPackage structure.
base::Result<base::Bytes, KeyPackageError> create_key_package(TeskSession& session);

}  // namespace quorlin::session
