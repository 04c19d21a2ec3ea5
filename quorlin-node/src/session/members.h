// The members of the TESKSession class and the free functions of the
// module, each a function of the host's arguments (napi_util.h). The class
// table in session_class.cc lists the members in the prototype's order.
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
Result<SessionArgs> read_session_args(napi_env env, napi_value protocol_version, napi_value user_id,
                                      napi_value channel_id, napi_value key_pair);
// A SigningKeyPair object ({ private, public } buffers), copied.
Result<quorlin::session::SigningKeyPair> read_key_pair(napi_env env, napi_value object);

// Class and module setup.
Result<napi_value> define_session_class(napi_env env);
napi_status tag_session_object(napi_env env, napi_value object);

// Entries of the TESKSession table: the session behind `this` (unwrap_session
// refuses a foreign or closed one), then the member with its arguments.
template <auto Body>
napi_property_descriptor session_method(const char* name) {
  return class_method<unwrap_session, Body>(name);
}
template <auto Body>
napi_property_descriptor session_getter(const char* name) {
  return class_getter<unwrap_session, Body>(name);
}

using quorlin::session::TeskSession;

// Members, by kind; see session_class.cc for the table. Each takes the
// session and its arguments in order.
napi_value SessionConstructor(napi_env env, napi_callback_info info);
napi_value Close(napi_env env, napi_callback_info info);  // also runs on a closed session
Result<napi_value> ChannelId(napi_env env, TeskSession& session);
Result<napi_value> Ciphersuite(napi_env env, TeskSession& session);
Result<napi_value> ProtocolVersion(napi_env env, TeskSession& session);
Result<napi_value> Ready(napi_env env, TeskSession& session);
Result<napi_value> Status(napi_env env, TeskSession& session);
Result<napi_value> ToString(napi_env env, TeskSession& session);
Result<napi_value> UserId(napi_env env, TeskSession& session);

// Media (media.cc).
Result<napi_value> CanPassthrough(napi_env env, TeskSession& session, napi_value user_id);
Result<napi_value> Decrypt(napi_env env, TeskSession& session, napi_value user_id, napi_value media_type,
                           napi_value frame);
Result<napi_value> Encrypt(napi_env env, TeskSession& session, napi_value media_type, napi_value codec,
                           napi_value frame);
Result<napi_value> EncryptOpus(napi_env env, TeskSession& session, napi_value frame);
Result<napi_value> GetDecryptionStats(napi_env env, TeskSession& session, napi_value user_id, napi_value media_type);
Result<napi_value> GetEncryptionStats(napi_env env, TeskSession& session, napi_value media_type);
Result<napi_value> SetPassthroughMode(napi_env env, TeskSession& session, napi_value passthrough_mode,
                                      napi_value transition_seconds);

// Group (group.cc).
Result<napi_value> Epoch(napi_env env, TeskSession& session);
Result<napi_value> GetSerializedKeyPackage(napi_env env, TeskSession& session);
Result<napi_value> GetUserIds(napi_env env, TeskSession& session);
Result<napi_value> OwnLeafIndex(napi_env env, TeskSession& session);
Result<napi_value> PendingProposalRefs(napi_env env, TeskSession& session);
Result<napi_value> ProcessCommit(napi_env env, TeskSession& session, napi_value commit);
Result<napi_value> ProcessProposals(napi_env env, TeskSession& session, napi_value operation_type, napi_value proposals,
                                    napi_value recognized_user_ids);
Result<napi_value> ProcessWelcome(napi_env env, TeskSession& session, napi_value welcome);
Result<napi_value> Reinit(napi_env env, TeskSession& session, napi_value protocol_version, napi_value user_id,
                          napi_value channel_id, napi_value key_pair);
Result<napi_value> Reset(napi_env env, TeskSession& session);
Result<napi_value> SetExternalSender(napi_env env, TeskSession& session, napi_value external_sender);

// Verification (session/verification.cc).
Result<napi_value> GetEpochAuthenticator(napi_env env, TeskSession& session);
Result<napi_value> GetPairwiseFingerprint(napi_env env, TeskSession& session, napi_value version, napi_value user_id);
Result<napi_value> GetVerificationCode(napi_env env, TeskSession& session, napi_value user_id);
Result<napi_value> VoicePrivacyCode(napi_env env, TeskSession& session);

// Free functions (keypair.cc, verification.cc).
Result<napi_value> GenerateP256Keypair(napi_env env);
Result<napi_value> GenerateDisplayableCode(napi_env env, napi_value data, napi_value desired_length,
                                           napi_value group_size);
Result<napi_value> GeneratePairwiseFingerprint(napi_env env, napi_value version, napi_value local_key,
                                               napi_value local_user_id, napi_value remote_key,
                                               napi_value remote_user_id);
Result<napi_value> GenerateKeyFingerprint(napi_env env, napi_value version, napi_value key, napi_value user_id);

}  // namespace qnode
