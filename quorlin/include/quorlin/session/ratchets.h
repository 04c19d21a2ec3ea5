// Sender keys of an epoch: one MLS-Exporter secret per member, turned into
// the key ratchet of the encryptor (own user) or of that member's decryptor.
//
//   epoch ─► export("Orvanel Secure Frames v0", user id LE, 16) ─► HashRatchet
//              ├─ own user ──► encryptor.install_ratchet
//              └─ others ────► decryptors[user].install_ratchet (old keys 10 s)
//   departed members lose their decryptor; privacy code = 30 digits of the
//   epoch authenticator; the session becomes ready.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "quorlin/cryptor/hash_ratchet.h"
#include "quorlin/session/errors.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

constexpr std::string_view kSenderKeyExporterLabel = "Orvanel Secure Frames v0";
constexpr size_t kSenderKeySize = 16;
constexpr size_t kPrivacyCodeLength = 30;
constexpr size_t kPrivacyCodeGroupSize = 5;

// The exporter context of a user: its identifier as 8 bytes, least
// significant first (unlike the big-endian credential content).
base::Bytes sender_key_context(uint64_t user_id);

// A ratchet over the user's exported secret of the current epoch.
base::Result<cryptor::HashRatchet, UpdateRatchetsError> export_sender_ratchet(TeskSession& session, uint64_t user_id);

// Installs the keys of the group's current epoch everywhere; an error stops
// the pass where it happened.
base::Status<UpdateRatchetsError> update_ratchets(TeskSession& session);

}  // namespace quorlin::session
