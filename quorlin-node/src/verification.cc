// The verification free functions: generateDisplayableCode and
// generateKeyFingerprint run on the JavaScript thread and throw;
// generatePairwiseFingerprint reads its arguments there (conversion failures
// throw), checks the user ids and builds the key fingerprints there too,
// storing any failure in its task so that it rejects the promise, and runs
// the scrypt lanes on the worker pool (queue_pairwise, shared with the
// session members).
#include "verification.h"

#include <memory>
#include <string>
#include <utility>

#include "async_task.h"
#include "quorlin/displayable_code.h"
#include "quorlin/fingerprint.h"
#include "session/members.h"

namespace qnode {

Result<napi_value> queue_pairwise(napi_env env, const char* resource_name, Result<quorlin::ScryptEvaluation> started,
                                  PairwiseResult result) {
  if (!started.has_value()) return queue_task(env, resource_name, base::fail(std::move(started).error()));
  // Shared by the parts and the join, and released with the task on the
  // JavaScript thread. Lane i writes only its own bytes of the evaluation.
  auto evaluation = std::make_shared<quorlin::ScryptEvaluation>(std::move(started).value());
  // Test hook: lanes to fail as if their tables could not be allocated.
  AddonData* data = addon_data(env);
  const uint32_t failing_lanes = data != nullptr ? std::exchange(data->failing_pairwise_lanes, 0) : 0;
  TaskPlan plan;
  for (uint32_t lane = 0; lane < evaluation->lane_count(); ++lane) {
    const bool fail = lane < 32 && (failing_lanes >> lane & 1) != 0;
    plan.parts.push_back([evaluation, lane, fail]() -> Result<void> {
      auto ran = fail ? base::Result<void, quorlin::ScryptError>(base::fail(quorlin::ScryptError::OutOfMemory))
                      : evaluation->run_lane(lane);
      if (!ran.has_value()) {
        return base::fail(verification_error(kPairwiseFingerprintPrefix, quorlin::pairwise_lane_error(ran.error())));
      }
      return {};
    });
  }
  plan.join = [evaluation, result]() -> Result<TaskValue> {
    auto fingerprint = quorlin::finish_pairwise_fingerprint(std::move(*evaluation));
    if (!fingerprint.has_value())
      return base::fail(verification_error(kPairwiseFingerprintPrefix, fingerprint.error()));
    if (result == PairwiseResult::kFingerprint) return TaskValue(std::move(*fingerprint));
    auto code = quorlin::generate_verification_code(*fingerprint);
    if (!code.has_value()) return base::fail(verification_error(kDisplayableCodePrefix, code.error()));
    return TaskValue(std::move(*code));
  };
  return queue_task(env, resource_name, std::move(plan));
}

napi_value GenerateDisplayableCode(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 3));
    BufferArg data = TRY(read_buffer_arg(env, call.arg(0)));
    uint32_t desired_length = TRY(read_u32(env, call.arg(1)));
    uint32_t group_size = TRY(read_u32(env, call.arg(2)));
    auto code = quorlin::generate_displayable_code(TRY(data.bytes()), desired_length, group_size);
    if (!code.has_value()) return base::fail(verification_error(kDisplayableCodePrefix, code.error()));
    return make_string(env, *code);
  });
}

napi_value GenerateKeyFingerprint(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 3));
    uint16_t version = TRY(read_u16(env, call.arg(0)));
    BufferArg key = TRY(read_buffer_arg(env, call.arg(1)));
    std::string user_id_text = TRY(read_string(env, call.arg(2)));
    uint64_t user_id = TRY(parse_id(user_id_text, "Invalid user id"));
    auto fingerprint = quorlin::generate_key_fingerprint(version, TRY(key.bytes()), user_id);
    if (!fingerprint.has_value()) return base::fail(verification_error(kKeyFingerprintPrefix, fingerprint.error()));
    return make_buffer(env, std::move(*fingerprint));
  });
}

napi_value GeneratePairwiseFingerprint(napi_env env, napi_callback_info info) {
  return respond(env, [&]() -> Result<napi_value> {
    Call call = TRY(get_call(env, info, 5));
    uint16_t version = TRY(read_u16(env, call.arg(0)));
    BufferArg local_key = TRY(read_buffer_arg(env, call.arg(1)));
    std::string local_user_id = TRY(read_string(env, call.arg(2)));
    BufferArg remote_key = TRY(read_buffer_arg(env, call.arg(3)));
    std::string remote_user_id = TRY(read_string(env, call.arg(4)));
    // Failures from here on reject the promise; the key fingerprints are
    // built now, so the task needs none of the host's buffers.
    Result<quorlin::ScryptEvaluation> started = [&]() -> Result<quorlin::ScryptEvaluation> {
      uint64_t local_id = TRY(parse_id(local_user_id, "Invalid user id"));
      uint64_t remote_id = TRY(parse_id(remote_user_id, "Invalid user id"));
      auto evaluation = quorlin::start_pairwise_fingerprint(version, TRY(local_key.bytes()), local_id,
                                                            TRY(remote_key.bytes()), remote_id);
      if (!evaluation.has_value())
        return base::fail(verification_error(kPairwiseFingerprintPrefix, evaluation.error()));
      return std::move(evaluation).value();
    }();
    return queue_pairwise(env, "generatePairwiseFingerprint", std::move(started), PairwiseResult::kFingerprint);
  });
}

}  // namespace qnode
