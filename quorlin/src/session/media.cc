/*
 * Encrypts and decrypts media frames with the keys that update_ratchets installed. Outgoing frames
 * pass through the session's single encryptor, incoming ones through the decryptor held for their
 * sender. The overloads that return bytes wrap a buffer in a sink and call the sink overloads,
 * which hold the checks.
 */
#include "quorlin/session/media.h"

namespace quorlin::session {

namespace {

cryptor::Decryptor* decryptor_of(TeskSession& session, uint64_t sender) {
  // Uses find rather than operator[], which would insert an empty entry for an unknown sender. The
  // pointer is borrowed from the map and ends with its entry.
  auto it = session.decryptors().find(sender);
  return it == session.decryptors().end() ? nullptr : it->second.get();
}

}  // namespace

base::Result<base::Bytes, EncryptError> encrypt(TeskSession& session, cryptor::MediaType media_type,
                                                cryptor::Codec codec, base::ByteView frame) {
  base::Bytes output;
  cryptor::BytesSink sink(output);
  TRY_VOID(encrypt(session, media_type, codec, frame, sink));
  return output;
}

base::Result<size_t, EncryptError> encrypt(TeskSession& session, cryptor::MediaType media_type, cryptor::Codec codec,
                                           base::ByteView frame, cryptor::FrameSink& out) {
  // ready is set once keys are installed and cleared when the identity is replaced.
  if (!session.ready()) return base::fail(NotReady{});
  return TRY(session.encryptor().encrypt(media_type, codec, frame, out));
}

base::Result<base::Bytes, DecryptError> decrypt(TeskSession& session, uint64_t sender, cryptor::MediaType media_type,
                                                base::ByteView frame) {
  base::Bytes output;
  cryptor::BytesSink sink(output);
  TRY_VOID(decrypt(session, sender, media_type, frame, sink));
  return output;
}

base::Result<size_t, DecryptError> decrypt(TeskSession& session, uint64_t sender, cryptor::MediaType media_type,
                                           base::ByteView frame, cryptor::FrameSink& out) {
  cryptor::Decryptor* decryptor = decryptor_of(session, sender);
  // There is no ready check on this side: having a decryptor for the sender is the condition.
  if (decryptor == nullptr) return base::fail(NoDecryptorForUser{});
  return TRY_WRAP(decryptor->decrypt(media_type, frame, out), DecryptionFailed);
}

bool can_passthrough(TeskSession& session, uint64_t sender) {
  cryptor::Decryptor* decryptor = decryptor_of(session, sender);
  return decryptor != nullptr && decryptor->can_passthrough();
}

void set_passthrough_mode(TeskSession& session, bool enabled, uint32_t transition_seconds) {
  // Reaches the decryptors present at this call; update_ratchets may create others later for new
  // members.
  for (auto& [user, decryptor] : session.decryptors()) decryptor->set_passthrough_mode(enabled, transition_seconds);
}

std::optional<cryptor::EncryptionStats> encryption_stats(TeskSession& session, cryptor::MediaType media_type) {
  return session.encryptor().stats(media_type);
}

base::Result<std::optional<cryptor::DecryptionStats>, NoDecryptorForUser> decryption_stats(
    TeskSession& session, uint64_t sender, cryptor::MediaType media_type) {
  cryptor::Decryptor* decryptor = decryptor_of(session, sender);
  // An unknown sender is an error, while an empty optional is the decryptor's own answer.
  if (decryptor == nullptr) return base::fail(NoDecryptorForUser{});
  return decryptor->stats(media_type);
}

}  // namespace quorlin::session
