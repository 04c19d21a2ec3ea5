// Failures of the verification computations as the host sees them, shared
// by the free functions (verification.cc) and the session members
// (session/verification.cc).
#pragma once

#include <string>
#include <string_view>

#include "base/diag.h"
#include "napi_util.h"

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

}  // namespace qnode
