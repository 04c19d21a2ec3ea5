// The media operations of a session: its own frames out through the
// encryptor, other members' frames in through their decryptors, the
// passthrough window and the statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "quorlin/cryptor/decryptor.h"
#include "quorlin/cryptor/encryptor.h"
#include "quorlin/cryptor/media_types.h"
#include "quorlin/session/session.h"

namespace quorlin::session {

// No own key ratchet is installed yet (the session is not ready).
DIAG_UNIT(NotReady);
using EncryptError = std::variant<NotReady, cryptor::EncryptionFailed>;

// The session holds no decryptor for the sender.
DIAG_UNIT(NoDecryptorForUser);
// The sender's decryptor refused the frame.
DIAG_WRAP(DecryptionFailed, cryptor::DecryptorError);
using DecryptError = std::variant<NoDecryptorForUser, DecryptionFailed>;

// The default passthrough transition, in seconds.
constexpr uint32_t kDefaultPassthroughTransitionSeconds = 10;

// NotReady before anything else; then the encryptor's result.
base::Result<base::Bytes, EncryptError> encrypt(TeskSession& session, cryptor::MediaType media_type,
                                                cryptor::Codec codec, base::ByteView frame);
// The same, the protected frame written into memory from `out`; its length.
base::Result<size_t, EncryptError> encrypt(TeskSession& session, cryptor::MediaType media_type, cryptor::Codec codec,
                                           base::ByteView frame, cryptor::FrameSink& out);

base::Result<base::Bytes, DecryptError> decrypt(TeskSession& session, uint64_t sender, cryptor::MediaType media_type,
                                                base::ByteView frame);
// The same, the plain frame written into memory from `out`; its length.
base::Result<size_t, DecryptError> decrypt(TeskSession& session, uint64_t sender, cryptor::MediaType media_type,
                                           base::ByteView frame, cryptor::FrameSink& out);

// False when no decryptor is held for the sender.
bool can_passthrough(TeskSession& session, uint64_t sender);

// Applies to every decryptor held now; later ones are not touched.
void set_passthrough_mode(TeskSession& session, bool enabled, uint32_t transition_seconds);

std::optional<cryptor::EncryptionStats> encryption_stats(TeskSession& session, cryptor::MediaType media_type);

base::Result<std::optional<cryptor::DecryptionStats>, NoDecryptorForUser> decryption_stats(
    TeskSession& session, uint64_t sender, cryptor::MediaType media_type);

}  // namespace quorlin::session
