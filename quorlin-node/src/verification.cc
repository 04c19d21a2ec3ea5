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
    // Kept as Results: moving the values out through verification_result
    // makes GCC 12 report a free of an unallocated object (-Wfree-nonheap-object).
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

Result<napi_value> GenerateDisplayableCode(napi_env env, napi_value data, napi_value desired_length,
                                           napi_value group_size) {
  const BufferArg bytes = TRY(read_buffer_arg(env, data));
  const uint32_t length = TRY(read_u32(env, desired_length));
  const uint32_t group = TRY(read_u32(env, group_size));
  return make_string(env, TRY(verification_result(kDisplayableCodePrefix, quorlin::generate_displayable_code(
                                                                              TRY(bytes.bytes()), length, group))));
}

Result<napi_value> GenerateKeyFingerprint(napi_env env, napi_value version, napi_value key, napi_value user_id) {
  const uint16_t fingerprint_version = TRY(read_u16(env, version));
  const BufferArg key_bytes = TRY(read_buffer_arg(env, key));
  const std::string user_id_text = TRY(read_string(env, user_id));
  const uint64_t id = TRY(parse_id(user_id_text, "Invalid user id"));
  return make_buffer(
      env, TRY(verification_result(kKeyFingerprintPrefix, quorlin::generate_key_fingerprint(
                                                              fingerprint_version, TRY(key_bytes.bytes()), id))));
}

Result<napi_value> GeneratePairwiseFingerprint(napi_env env, napi_value version, napi_value local_key,
                                               napi_value local_user_id, napi_value remote_key,
                                               napi_value remote_user_id) {
  const uint16_t fingerprint_version = TRY(read_u16(env, version));
  const BufferArg local_bytes = TRY(read_buffer_arg(env, local_key));
  const std::string local_id_text = TRY(read_string(env, local_user_id));
  const BufferArg remote_bytes = TRY(read_buffer_arg(env, remote_key));
  const std::string remote_id_text = TRY(read_string(env, remote_user_id));
  // Failures from here on reject the promise; the key fingerprints are
  // built now, so the task needs none of the host's buffers.
  Result<quorlin::ScryptEvaluation> started = [&]() -> Result<quorlin::ScryptEvaluation> {
    const uint64_t local_id = TRY(parse_id(local_id_text, "Invalid user id"));
    const uint64_t remote_id = TRY(parse_id(remote_id_text, "Invalid user id"));
    return verification_result(kPairwiseFingerprintPrefix,
                               quorlin::start_pairwise_fingerprint(fingerprint_version, TRY(local_bytes.bytes()),
                                                                   local_id, TRY(remote_bytes.bytes()), remote_id));
  }();
  return queue_pairwise(env, "generatePairwiseFingerprint", std::move(started), PairwiseResult::kFingerprint);
}

}  // namespace qnode
