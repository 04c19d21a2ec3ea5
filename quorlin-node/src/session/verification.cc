// Verification members of TESKSession. The pairwise members read the key
// fingerprint pair from the session on the JavaScript thread and start scrypt
// there on copies of the two fingerprints (a failure is stored in the task
// and rejects the promise); the two scrypt lanes run on the worker pool, and
// the last step with the verification code back on the JavaScript thread
// (queue_pairwise in verification.cc).
#include <string>
#include <utility>

#include "async_task.h"
#include "quorlin/fingerprint.h"
#include "quorlin/session/key_fingerprint_pair.h"
#include "session/members.h"
#include "verification.h"

namespace qnode {

namespace {

// The key fingerprint pair and the first scrypt step of
// getPairwiseFingerprint / getVerificationCode, on the JavaScript thread.
Result<quorlin::ScryptEvaluation> start_pairwise(const TeskSession& session, uint16_t version,
                                                 const std::string& user_id_text) {
  uint64_t user_id = TRY(parse_id(user_id_text, "Invalid user id"));
  auto pair = TRY(operation_result("Failed to get key fingerprint pair: ",
                                   quorlin::session::get_key_fingerprint_pair(session, version, user_id)));
  return verification_result(kPairwiseFingerprintPrefix, quorlin::start_pairwise_fingerprint(pair.own, pair.other));
}

}  // namespace

Result<napi_value> GetEpochAuthenticator(napi_env env, TeskSession& session) {
  std::optional<base::Bytes> authenticator = session.epoch_authenticator();
  if (!authenticator) return make_null(env);
  return make_buffer(env, std::move(*authenticator));
}

Result<napi_value> VoicePrivacyCode(napi_env env, TeskSession& session) {
  return make_string(env, session.privacy_code());
}

Result<napi_value> GetVerificationCode(napi_env env, TeskSession& session, napi_value user_id) {
  std::string user_id_text = TRY(read_string(env, user_id));
  return queue_pairwise(env, "getVerificationCode",
                        start_pairwise(session, quorlin::KEY_FINGERPRINT_VERSION, user_id_text),
                        PairwiseResult::kVerificationCode);
}

Result<napi_value> GetPairwiseFingerprint(napi_env env, TeskSession& session, napi_value version, napi_value user_id) {
  uint16_t fingerprint_version = TRY(read_u16(env, version));
  std::string user_id_text = TRY(read_string(env, user_id));
  return queue_pairwise(env, "getPairwiseFingerprint", start_pairwise(session, fingerprint_version, user_id_text),
                        PairwiseResult::kFingerprint);
}

}  // namespace qnode
