// Registry of test-vector handlers for the mls-test-vectors program.
//
// Each handler file registers itself for one IETF vector file name:
//
//   MLS_VECTOR_HANDLER("tree-math.json", run_tree_math)
//
// A handler receives the parsed JSON document (an array of cases) and reports
// one CaseResult per case.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "mls/messages.h"

namespace base = ::quorlin::base;

namespace mls_vectors {

struct CaseResult {
  std::string name;  // e.g. "case 3" or "n_leaves=7"
  bool passed = false;
  std::string detail;  // why it failed
};

using Handler = std::function<std::vector<CaseResult>(const nlohmann::json& document)>;

bool register_handler(const std::string& file_name, Handler handler);

// Hex field of a JSON object as bytes (empty when absent or null).
base::Bytes hex_field(const nlohmann::json& object, const char* key);

// The T carried by the MLSMessage `bytes`, if it decodes and carries one.
template <class T>
std::optional<T> message_as(const base::Bytes& bytes) {
  auto message = mls::tls::deserialize<mls::MLSMessage>(bytes);
  if (!message.has_value()) return std::nullopt;
  T* content = std::get_if<T>(&message->message);
  return content ? std::optional<T>(std::move(*content)) : std::nullopt;
}

// Collects check failures of one case.
class Checker {
 public:
  void expect(bool condition, const std::string& what) {
    if (!condition && first_failure_.empty()) first_failure_ = what;
  }
  void expect_bytes(const base::Bytes& actual, const base::Bytes& expected, const std::string& what);
  CaseResult result(std::string name) const { return {std::move(name), first_failure_.empty(), first_failure_}; }
  bool passed() const { return first_failure_.empty(); }

 private:
  std::string first_failure_;
};

}  // namespace mls_vectors

#define MLS_VECTOR_CONCAT_INNER(a, b) a##b
#define MLS_VECTOR_CONCAT(a, b) MLS_VECTOR_CONCAT_INNER(a, b)
#define MLS_VECTOR_HANDLER(file_name, function) \
  static const bool MLS_VECTOR_CONCAT(registered_, __LINE__) = ::mls_vectors::register_handler(file_name, function);
