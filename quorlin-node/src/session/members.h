// The members of the TESKSession class, one Node-API callback each, and the
// free functions of the module. The class table in session_class.cc lists
// them in the prototype's order.
#pragma once

#include <node_api.h>

#include <optional>

#include "napi_util.h"
#include "quorlin/session/session.h"

namespace qnode {

// Constructor arguments (protocolVersion, userId, channelId, signingKeyPair),
// read and validated in order; shared by the constructor and reinit.
struct SessionArgs {
  uint16_t protocol_version = 0;
  uint64_t user_id = 0;
  uint64_t channel_id = 0;
  std::optional<quorlin::session::SigningKeyPair> key_pair;
};
Result<SessionArgs> read_session_args(napi_env env, const Call& call);
// A SigningKeyPair object ({ private, public } buffers), copied.
Result<quorlin::session::SigningKeyPair> read_key_pair(napi_env env, napi_value object);

// Class and module setup.
Result<napi_value> define_session_class(napi_env env);
napi_status tag_session_object(napi_env env, napi_value object);

// Members, by kind; see session_class.cc for the table.
napi_value SessionConstructor(napi_env env, napi_callback_info info);
napi_value ChannelId(napi_env env, napi_callback_info info);
napi_value Ciphersuite(napi_env env, napi_callback_info info);
napi_value Close(napi_env env, napi_callback_info info);
napi_value ProtocolVersion(napi_env env, napi_callback_info info);
napi_value Ready(napi_env env, napi_callback_info info);
napi_value Status(napi_env env, napi_callback_info info);
napi_value ToString(napi_env env, napi_callback_info info);
napi_value UserId(napi_env env, napi_callback_info info);

// Media (media.cc).
napi_value CanPassthrough(napi_env env, napi_callback_info info);
napi_value Decrypt(napi_env env, napi_callback_info info);
napi_value Encrypt(napi_env env, napi_callback_info info);
napi_value EncryptOpus(napi_env env, napi_callback_info info);
napi_value GetDecryptionStats(napi_env env, napi_callback_info info);
napi_value GetEncryptionStats(napi_env env, napi_callback_info info);
napi_value SetPassthroughMode(napi_env env, napi_callback_info info);

// Group (group.cc).
napi_value Epoch(napi_env env, napi_callback_info info);
napi_value GetSerializedKeyPackage(napi_env env, napi_callback_info info);
napi_value GetUserIds(napi_env env, napi_callback_info info);
napi_value OwnLeafIndex(napi_env env, napi_callback_info info);
napi_value PendingProposalRefs(napi_env env, napi_callback_info info);
napi_value ProcessCommit(napi_env env, napi_callback_info info);
napi_value ProcessProposals(napi_env env, napi_callback_info info);
napi_value ProcessWelcome(napi_env env, napi_callback_info info);
napi_value Reinit(napi_env env, napi_callback_info info);
napi_value Reset(napi_env env, napi_callback_info info);
napi_value SetExternalSender(napi_env env, napi_callback_info info);

// Verification (session/verification.cc).
napi_value GetEpochAuthenticator(napi_env env, napi_callback_info info);
napi_value GetPairwiseFingerprint(napi_env env, napi_callback_info info);
napi_value GetVerificationCode(napi_env env, napi_callback_info info);
napi_value VoicePrivacyCode(napi_env env, napi_callback_info info);

// Free functions (keypair.cc, verification.cc).
napi_value GenerateP256Keypair(napi_env env, napi_callback_info info);
napi_value GenerateDisplayableCode(napi_env env, napi_callback_info info);
napi_value GeneratePairwiseFingerprint(napi_env env, napi_callback_info info);
napi_value GenerateKeyFingerprint(napi_env env, napi_callback_info info);

// Placeholder for a member whose implementation has not landed yet.
#define QNODE_NOT_YET_AVAILABLE(Name)                                                                   \
  napi_value Name(napi_env env, napi_callback_info) {                                                   \
    ::qnode::throw_error(env, ::qnode::HostError{#Name " is not available yet", napi_generic_failure}); \
    return nullptr;                                                                                     \
  }

}  // namespace qnode
