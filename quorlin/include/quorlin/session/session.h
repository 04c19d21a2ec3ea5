// The session record: the state of one participant in one call.
//
//   host ──► TeskSession ─┬─ identity (credential, group id, signing key pair)
//                         ├─ encryptor ── own key ratchet ── own frames out
//                         ├─ decryptors[user id] ── other members' frames in
//                         ├─ MLS provider (crypto + in-memory storage)
//                         └─ group slot (pending or established MLS group)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/diag.h"
#include "base/result.h"
#include "crypto/error.h"
#include "mls/extensions.h"
#include "mls/group.h"
#include "mls/storage.h"
#include "quorlin/clock.h"
#include "quorlin/cryptor/decryptor.h"
#include "quorlin/cryptor/encryptor.h"

namespace quorlin::session {

constexpr uint16_t kProtocolVersion = 1;           // the only supported protocol version
constexpr uint16_t kCiphersuite = 0x0002;          // MLS_128_DHKEMP256_AES128GCM_SHA256_P256
constexpr uint16_t kSignatureScheme = 0x0403;      // ecdsa_secp256r1_sha256
constexpr uint16_t kBasicCredentialType = 0x0001;  // MLS basic credential

enum class SessionStatus : uint8_t { INACTIVE = 0, PENDING = 1, AWAITING_RESPONSE = 2, ACTIVE = 3 };
std::string_view status_name(SessionStatus status);

// A signing key pair as the host gives it or as it is generated: a 32-byte
// P-256 scalar and a 65-byte uncompressed point. Given pairs are kept as
// given; a private key that cannot sign (wrong length, zero, not below the
// order) makes the first signing operation fail with a signing error.
struct SigningKeyPair {
  base::SecretBytes private_key;
  base::Bytes public_key;
  uint16_t signature_scheme = kSignatureScheme;
};

// --- SessionInitError -------------------------------------------------------

// The protocol version is not 1.
struct UnsupportedProtocolVersion {
  uint16_t version;
  DIAG_TUPLE(UnsupportedProtocolVersion, version)
};
// No key pair was given and generating one failed.
DIAG_WRAP(KeyPairGenerationFailed, crypto::CryptoError);

using SessionInitError = std::variant<UnsupportedProtocolVersion, KeyPairGenerationFailed>;

// The identity a session is built from: what create and reinit replace.
struct Identity {
  uint16_t protocol_version = kProtocolVersion;
  base::Bytes credential_identity;  // user identifier, 8 bytes big-endian
  base::Bytes group_id;             // channel identifier, 8 bytes big-endian
  SigningKeyPair signing_key;
  uint16_t ciphersuite = kCiphersuite;
};

// Builds the identity: version check, identifiers as 8 big-endian bytes, the
// given key pair copied or a new P-256 key pair generated.
base::Result<Identity, SessionInitError> build_identity(uint16_t protocol_version, uint64_t user_id,
                                                        uint64_t channel_id, std::optional<SigningKeyPair> key_pair);

// One member of the held group, as the session reads it from the tree.
struct GroupMember {
  uint32_t leaf_index = 0;
  base::Bytes credential_identity;  // content of the member's credential
  base::Bytes signature_key;        // the leaf's signature public key
};

// The user identifier of a credential content: its big-endian value when it
// is exactly 8 bytes long, otherwise none.
std::optional<uint64_t> user_id_of(const base::Bytes& credential_identity);

// The session record. The operations of the group handshake and the media
// path are free functions over it (session/*.h); the record itself only
// creates, holds and hands out its parts.
class TeskSession {
 public:
  static base::Result<std::unique_ptr<TeskSession>, SessionInitError> create(uint16_t protocol_version,
                                                                             uint64_t user_id, uint64_t channel_id,
                                                                             std::optional<SigningKeyPair> key_pair);

  TeskSession(const TeskSession&) = delete;
  TeskSession& operator=(const TeskSession&) = delete;

  uint16_t protocol_version() const { return identity_.protocol_version; }
  uint64_t user_id() const;
  uint64_t channel_id() const;
  uint16_t ciphersuite() const { return identity_.ciphersuite; }
  const Identity& identity() const { return identity_; }
  // The own basic credential (content: the user identifier, 8 bytes big-endian).
  mls::Credential own_credential() const { return mls::Credential::basic(identity_.credential_identity); }

  SessionStatus status() const { return status_; }
  bool ready() const { return ready_; }
  const std::string& privacy_code() const { return privacy_code_; }

  // The transitions of the group slot. The status follows from them alone:
  //   INACTIVE ──install_pending_group──► PENDING (our own group, epoch 0)
  //   PENDING / ACTIVE ──commit_sent──► AWAITING_RESPONSE
  //   AWAITING_RESPONSE ──commit_dropped──► ACTIVE if established, else PENDING
  //   any ──adopt_group / group_advanced──► ACTIVE (established)
  //   any ──drop_group──► INACTIVE (slot empty)
  // A group is established once it was joined or one of its commits merged;
  // only then is the status ACTIVE.
  void install_pending_group(mls::Group group);
  void adopt_group(mls::Group group);
  void group_advanced();
  void commit_sent();
  void commit_dropped();
  // Empties the slot and returns what it held (for deleting its state).
  std::optional<mls::Group> drop_group();
  bool established() const { return established_; }
  // The own ratchet of the held epoch is installed: ready, with the epoch's
  // privacy code.
  void keys_installed(std::string privacy_code);

  cryptor::Encryptor& encryptor() { return *encryptor_; }
  std::map<uint64_t, std::unique_ptr<cryptor::Decryptor>>& decryptors() { return decryptors_; }

  // The monotonic clock of the media path; decryptors and the encryptor take
  // it when they are created.
  const std::shared_ptr<const Clock>& clock() const { return clock_; }
  // Test hook: replaces the clock and restarts the encryptor on it. Used
  // right after construction, before any decryptor exists.
  void replace_clock(std::shared_ptr<const Clock> clock);
  // The calendar clock that leaf and key package lifetimes are made and
  // checked with; unix_time() is its reading in seconds since the Unix epoch.
  const std::shared_ptr<const WallClock>& wall_clock() const { return wall_clock_; }
  uint64_t unix_time() const { return unix_seconds(*wall_clock_); }
  // Test hook: replaces the calendar clock.
  void replace_wall_clock(std::shared_ptr<const WallClock> clock) { wall_clock_ = std::move(clock); }

  // The MLS provider's storage (group state, key package bundles).
  mls::Storage& storage() { return storage_; }
  // The group slot: none, the pending group or the established group. Its
  // content changes only through the transitions above.
  mls::Group* group() { return group_ ? &*group_ : nullptr; }
  const mls::Group* group() const { return group_ ? &*group_ : nullptr; }
  std::optional<mls::ExternalSender>& external_sender() { return external_sender_; }
  const std::optional<mls::ExternalSender>& external_sender() const { return external_sender_; }

  // Group views; all none while the group slot is empty.
  bool has_group() const { return group_.has_value(); }
  // Members of the held group in leaf order (blank leaves skipped).
  std::optional<std::vector<GroupMember>> members() const;
  std::optional<base::Bytes> epoch_authenticator() const;
  std::optional<uint64_t> epoch() const;
  std::optional<uint32_t> own_leaf_index() const;

  // Replaces identity and media state (reinit): a new identity, a new
  // encryptor, no decryptors, no privacy code, not ready.
  void replace_identity(Identity identity);

 private:
  explicit TeskSession(Identity identity);

  Identity identity_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<const WallClock> wall_clock_ = system_wall_clock();
  std::unique_ptr<cryptor::Encryptor> encryptor_;
  std::map<uint64_t, std::unique_ptr<cryptor::Decryptor>> decryptors_;
  mls::Storage storage_;
  std::optional<mls::Group> group_;
  std::optional<mls::ExternalSender> external_sender_;
  std::string privacy_code_;
  bool ready_ = false;
  bool established_ = false;
  SessionStatus status_ = SessionStatus::INACTIVE;
};

// The content bytes of a credential: a basic credential's identity, or the
// encoded content of any other type.
base::Bytes credential_content(const mls::Credential& credential);

}  // namespace quorlin::session
