// The verification free functions: generateDisplayableCode and
// generateKeyFingerprint run on the JavaScript thread and throw;
// generatePairwiseFingerprint reads its arguments there (conversion failures
// throw) and does everything else, from the user id checks to scrypt, on the
// worker pool, so that those failures reject its promise.
#include "verification.h"

#include <string>
#include <utility>

#include "async_task.h"
#include "displayable_code.h"
#include "fingerprint.h"
#include "session/members.h"

namespace qnode {

napi_value GenerateDisplayableCode(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 3));
    base::ByteView data = TRY(read_buffer(env, call.arg(0)));
    uint32_t desired_length = TRY(read_u32(env, call.arg(1)));
    uint32_t group_size = TRY(read_u32(env, call.arg(2)));
    auto code = quorlin::generate_displayable_code(data, desired_length, group_size);
    if (!code.ok()) return base::fail(verification_error(kDisplayableCodePrefix, code.error()));
    return make_string(env, *code);
  });
}

napi_value GenerateKeyFingerprint(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 3));
    uint16_t version = TRY(read_u16(env, call.arg(0)));
    base::ByteView key = TRY(read_buffer(env, call.arg(1)));
    std::string user_id_text = TRY(read_string(env, call.arg(2)));
    uint64_t user_id = TRY(parse_id(user_id_text, "Invalid user id"));
    auto fingerprint = quorlin::generate_key_fingerprint(version, key, user_id);
    if (!fingerprint.ok()) return base::fail(verification_error(kKeyFingerprintPrefix, fingerprint.error()));
    return make_buffer(env, std::move(*fingerprint));
  });
}

napi_value GeneratePairwiseFingerprint(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 5));
    uint16_t version = TRY(read_u16(env, call.arg(0)));
    base::Bytes local_key = base::to_bytes(TRY(read_buffer(env, call.arg(1))));
    std::string local_user_id = TRY(read_string(env, call.arg(2)));
    base::Bytes remote_key = base::to_bytes(TRY(read_buffer(env, call.arg(3))));
    std::string remote_user_id = TRY(read_string(env, call.arg(4)));
    TaskWork work = [=]() -> Result<TaskValue> {
      uint64_t local_id = TRY(parse_id(local_user_id, "Invalid user id"));
      uint64_t remote_id = TRY(parse_id(remote_user_id, "Invalid user id"));
      auto fingerprint = quorlin::generate_pairwise_fingerprint(version, local_key, local_id, remote_key, remote_id);
      if (!fingerprint.ok()) return base::fail(verification_error(kPairwiseFingerprintPrefix, fingerprint.error()));
      return TaskValue(std::move(*fingerprint));
    };
    return queue_task(env, "generatePairwiseFingerprint", std::move(work));
  });
}

}  // namespace qnode
