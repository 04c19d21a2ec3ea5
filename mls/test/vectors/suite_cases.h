// The case loop shared by the handlers of per-cipher-suite vector files.
#pragma once

#include <string>
#include <vector>

#include "mls/cipher_suite.h"
#include "runner.h"

namespace mls_vectors {

// Fails the case unless it is for ciphersuite 2, the only one implemented.
inline bool expect_supported_suite(const nlohmann::json& test, Checker& check) {
  check.expect(test.at("cipher_suite").get<uint16_t>() == static_cast<uint16_t>(mls::kCipherSuite),
               "cipher suite " + test.at("cipher_suite").dump() + " is not supported");
  return check.passed();
}

// One result per case, named "case i" followed by `describe(test)`;
// `verify(test, check)` runs on the cases of a supported suite.
template <class Verify, class Describe>
std::vector<CaseResult> run_suite_cases(const nlohmann::json& document, Verify verify, Describe describe) {
  std::vector<CaseResult> results;
  for (size_t i = 0; i < document.size(); ++i) {
    const auto& test = document[i];
    Checker check;
    if (expect_supported_suite(test, check)) verify(test, check);
    results.push_back(check.result("case " + std::to_string(i) + describe(test)));
  }
  return results;
}

}  // namespace mls_vectors
