/*
 * Holds a session's identity, group, status and frame ciphers, and the transitions between them. A
 * new group is PENDING after install_pending_group, AWAITING_RESPONSE once a commit is sent, and
 * ACTIVE when a group is adopted or advanced; dropping it gives INACTIVE. established_ remembers
 * whether the group had become active, which the status cannot tell while a commit is out. Frame
 * keys follow separately: keys_installed sets ready_, and replacing the identity clears it
 * together with the ciphers.
 */
#include "quorlin/session/session.h"

#include "crypto/p256.h"

namespace quorlin::session {

std::string_view status_name(SessionStatus status) {
  switch (status) {
    case SessionStatus::INACTIVE: return "INACTIVE";
    case SessionStatus::PENDING: return "PENDING";
    case SessionStatus::AWAITING_RESPONSE: return "AWAITING_RESPONSE";
    case SessionStatus::ACTIVE: return "ACTIVE";
  }
  // Reached only by a value outside the enumerators.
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
                                                        uint64_t channel_id, std::optional<SigningKeyPair> key_pair) {
  if (protocol_version != kProtocolVersion) return base::fail(UnsupportedProtocolVersion{protocol_version});
  Identity identity;
  identity.protocol_version = protocol_version;
  // Big-endian, as user_id_of and read_identifier read it back: user 258 gives 00 00 00 00 00 00
  // 01 02.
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

// Members are initialised in the order the class declares them, so clock_ has to be declared
// before encryptor_, which is built from it.
TeskSession::TeskSession(Identity identity)
    : identity_(std::move(identity)),
      clock_(steady_clock()),
      encryptor_(std::make_unique<cryptor::Encryptor>(clock_)) {}

void TeskSession::replace_clock(std::shared_ptr<const Clock> clock) {
  clock_ = std::move(clock);
  // The new encryptor has not been given the old one's ratchet, so the clock is to be replaced
  // before update_ratchets runs. Existing decryptors are not rebuilt.
  encryptor_ = std::make_unique<cryptor::Encryptor>(clock_);
}

base::Result<std::unique_ptr<TeskSession>, SessionInitError> TeskSession::create(
    uint16_t protocol_version, uint64_t user_id, uint64_t channel_id, std::optional<SigningKeyPair> key_pair) {
  Identity identity = TRY(build_identity(protocol_version, user_id, channel_id, std::move(key_pair)));
  return std::unique_ptr<TeskSession>(new TeskSession(std::move(identity)));
}

uint64_t TeskSession::user_id() const {
  return read_identifier(identity_.credential_identity, "Failed to convert our user id");
}

uint64_t TeskSession::channel_id() const { return read_identifier(identity_.group_id, "failed to convert channel id"); }

// The ciphers and the privacy code belong to the old identity, so they go with it. The group is
// left alone here; reinit drops it beforehand through reset.
void TeskSession::replace_identity(Identity identity) {
  identity_ = std::move(identity);
  privacy_code_.clear();
  encryptor_ = std::make_unique<cryptor::Encryptor>(clock_);
  decryptors_.clear();
  ready_ = false;
}

void TeskSession::install_pending_group(mls::Group group) {
  group_ = std::move(group);
  established_ = false;
  status_ = SessionStatus::PENDING;
}

void TeskSession::adopt_group(mls::Group group) {
  group_ = std::move(group);
  group_advanced();
}

void TeskSession::group_advanced() {
  established_ = true;
  status_ = SessionStatus::ACTIVE;
}

void TeskSession::commit_sent() { status_ = SessionStatus::AWAITING_RESPONSE; }

void TeskSession::commit_dropped() {
  // Without this check a session with no commit out, such as an INACTIVE one, would be moved to
  // PENDING.
  if (status_ != SessionStatus::AWAITING_RESPONSE) return;
  status_ = established_ ? SessionStatus::ACTIVE : SessionStatus::PENDING;
}

std::optional<mls::Group> TeskSession::drop_group() {
  std::optional<mls::Group> held = std::move(group_);
  // Moving out of an optional leaves it engaged with a moved-from group, so it is emptied
  // explicitly.
  group_.reset();
  established_ = false;
  status_ = SessionStatus::INACTIVE;
  return held;
}

void TeskSession::keys_installed(std::string privacy_code) {
  privacy_code_ = std::move(privacy_code);
  ready_ = true;
}

base::Bytes credential_content(const mls::Credential& credential) {
  if (const auto* basic = std::get_if<mls::BasicCredential>(&credential.content)) return basic->identity;
  if (const auto* unknown = std::get_if<mls::UnknownCredential>(&credential.content)) return unknown->content;
  // X.509 is the remaining alternative; std::get throws if the variant holds anything else.
  const auto& x509 = std::get<mls::X509Credential>(credential.content);
  auto encoded = mls::tls::serialize(x509.certificates);
  // A failed encoding gives empty bytes, which user_id_of turns into no user because the length is
  // not 8.
  return encoded.has_value() ? std::move(encoded).value() : base::Bytes{};
}

// The list is a copy and does not follow later changes to the group.
std::optional<std::vector<GroupMember>> TeskSession::members() const {
  if (!group_) return std::nullopt;
  std::vector<GroupMember> out;
  for (const mls::Member& member : group_->members()) {
    out.push_back(GroupMember{member.leaf_index, credential_content(member.credential), member.signature_key.data});
  }
  return out;
}

std::optional<base::Bytes> TeskSession::epoch_authenticator() const {
  if (!group_) return std::nullopt;
  const base::SecretBytes& authenticator = group_->epoch_authenticator();
  return base::Bytes(authenticator.begin(), authenticator.end());
}

std::optional<uint64_t> TeskSession::epoch() const {
  if (!group_) return std::nullopt;
  return group_->epoch();
}

std::optional<uint32_t> TeskSession::own_leaf_index() const {
  if (!group_) return std::nullopt;
  return group_->own_leaf_index();
}

}  // namespace quorlin::session
