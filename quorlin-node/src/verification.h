// Failures of the verification computations as the host sees them, shared
// by the free functions (verification.cc) and the session members
// (session/verification.cc).
#pragma once

#include <string>
#include <string_view>

#include "base/diag.h"
#include "napi_util.h"
#include "quorlin/scrypt.h"

namespace qnode {

inline constexpr std::string_view kDisplayableCodePrefix = "failed to generate displayable code: ";
inline constexpr std::string_view kKeyFingerprintPrefix = "failed to generate key fingerprint: ";
inline constexpr std::string_view kPairwiseFingerprintPrefix = "failed to generate pairwise fingerprint: ";

// prefix + diagnostic text, code InvalidArg (unlike the session operations'
// GenericFailure).
template <class E>
HostError verification_error(std::string_view prefix, const E& error) {
  return HostError{std::string(prefix) + diag::text(error), napi_invalid_arg};
}

// The value of a verification computation, or its failure as
// verification_error() turns it into a host error.
template <class T, class E>
Result<T> verification_result(std::string_view prefix, base::Result<T, E>&& result) {
  if (!result.has_value()) return base::fail(verification_error(prefix, result.error()));
  return std::move(result).value();
}

// What a pairwise task resolves with.
enum class PairwiseResult { kFingerprint, kVerificationCode };

// Queues a started pairwise fingerprint (its first PBKDF2 pass done on the
// JavaScript thread) as one task part per scrypt lane, so that the host's
// worker pool runs the two 16 MiB lanes side by side. When both have
// completed, the JavaScript thread finishes scrypt (the second PBKDF2 pass,
// microseconds), makes the verification code if asked, and resolves the
// promise. A failure of `started` rejects it, as does a failed lane.
Result<napi_value> queue_pairwise(napi_env env, const char* resource_name, Result<quorlin::ScryptEvaluation> started,
                                  PairwiseResult result);

}  // namespace qnode
