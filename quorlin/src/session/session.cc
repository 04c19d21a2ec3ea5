#include "session/session.h"

#include "crypto/p256.h"

namespace quorlin::session {

std::string_view status_name(SessionStatus status) {
  switch (status) {
    case SessionStatus::INACTIVE: return "INACTIVE";
    case SessionStatus::PENDING: return "PENDING";
    case SessionStatus::AWAITING_RESPONSE: return "AWAITING_RESPONSE";
    case SessionStatus::ACTIVE: return "ACTIVE";
  }
  return "INACTIVE";
}

namespace {

// Identifiers are 8 bytes by construction; any other length is a fault no
// host input can cause.
uint64_t read_identifier(const base::Bytes& bytes, const char* fault) {
  if (bytes.size() != 8) base::internal_fault(fault);
  return base::read_u64_be(bytes);
}

}  // namespace

base::Result<Identity, SessionInitError> build_identity(uint16_t protocol_version, uint64_t user_id,
                                                        uint64_t channel_id,
                                                        std::optional<SigningKeyPair> key_pair) {
  if (protocol_version != kProtocolVersion) return base::fail(UnsupportedProtocolVersion{protocol_version});
  Identity identity;
  identity.protocol_version = protocol_version;
  identity.credential_identity = base::u64_be(user_id);
  identity.group_id = base::u64_be(channel_id);
  if (key_pair) {
    identity.signing_key.private_key = std::move(key_pair->private_key);
    identity.signing_key.public_key = std::move(key_pair->public_key);
  } else {
    crypto::P256KeyPair generated = TRY_WRAP(crypto::p256_generate(), KeyPairGenerationFailed);
    identity.signing_key.private_key = std::move(generated.private_key);
    identity.signing_key.public_key = std::move(generated.public_key);
  }
  identity.signing_key.signature_scheme = kSignatureScheme;
  identity.ciphersuite = kCiphersuite;
  return identity;
}

std::optional<uint64_t> user_id_of(const base::Bytes& credential_identity) {
  if (credential_identity.size() != 8) return std::nullopt;
  return base::read_u64_be(credential_identity);
}

TeskSession::TeskSession(Identity identity)
    : identity_(std::move(identity)),
      clock_(steady_clock()),
      encryptor_(std::make_unique<cryptor::Encryptor>(clock_)) {}

void TeskSession::replace_clock(std::shared_ptr<const Clock> clock) {
  clock_ = std::move(clock);
  encryptor_ = std::make_unique<cryptor::Encryptor>(clock_);
}

// TODO: read the MLS group in the group slot once the group operations land.
bool TeskSession::has_group() const { return false; }
std::optional<std::vector<GroupMember>> TeskSession::members() const { return std::nullopt; }
std::optional<base::Bytes> TeskSession::epoch_authenticator() const { return std::nullopt; }

base::Result<std::unique_ptr<TeskSession>, SessionInitError> TeskSession::create(
    uint16_t protocol_version, uint64_t user_id, uint64_t channel_id,
    std::optional<SigningKeyPair> key_pair) {
  Identity identity = TRY(build_identity(protocol_version, user_id, channel_id, std::move(key_pair)));
  return std::unique_ptr<TeskSession>(new TeskSession(std::move(identity)));
}

uint64_t TeskSession::user_id() const {
  return read_identifier(identity_.credential_identity, "Failed to convert our user id");
}

uint64_t TeskSession::channel_id() const {
  return read_identifier(identity_.group_id, "failed to convert channel id");
}

}  // namespace quorlin::session
