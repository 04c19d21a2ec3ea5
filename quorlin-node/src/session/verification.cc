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

using quorlin::session::TeskSession;

namespace {

// The key fingerprint pair and the first scrypt step of
// getPairwiseFingerprint / getVerificationCode, on the JavaScript thread.
Result<quorlin::ScryptEvaluation> start_pairwise(const TeskSession& session, uint16_t version,
                                                 const std::string& user_id_text) {
  uint64_t user_id = TRY(parse_id(user_id_text, "Invalid user id"));
  auto pair = quorlin::session::get_key_fingerprint_pair(session, version, user_id);
  if (!pair.has_value()) return base::fail(operation_error("Failed to get key fingerprint pair: ", pair.error()));
  auto evaluation = quorlin::start_pairwise_fingerprint(pair->own, pair->other);
  if (!evaluation.has_value()) return base::fail(verification_error(kPairwiseFingerprintPrefix, evaluation.error()));
  return std::move(evaluation).value();
}

}  // namespace

napi_value GetEpochAuthenticator(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 0));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    std::optional<base::Bytes> authenticator = session->epoch_authenticator();
    if (!authenticator) return make_null(env);
    return make_buffer(env, std::move(*authenticator));
  });
}

napi_value VoicePrivacyCode(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 0));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    return make_string(env, session->privacy_code());
  });
}

napi_value GetVerificationCode(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 1));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    std::string user_id = TRY(read_string(env, call.arg(0)));
    return queue_pairwise(env, "getVerificationCode",
                          start_pairwise(*session, quorlin::KEY_FINGERPRINT_VERSION, user_id),
                          PairwiseResult::kVerificationCode);
  });
}

napi_value GetPairwiseFingerprint(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 2));
    TeskSession* session = TRY(unwrap_session(env, call.this_arg));
    uint16_t version = TRY(read_u16(env, call.arg(0)));
    std::string user_id = TRY(read_string(env, call.arg(1)));
    return queue_pairwise(env, "getPairwiseFingerprint", start_pairwise(*session, version, user_id),
                          PairwiseResult::kFingerprint);
  });
}

}  // namespace qnode
