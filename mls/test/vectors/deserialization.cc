// deserialization.json: each vlbytes_header decodes, as a variable-length
// vector length prefix (RFC 9420 §2.1.2), to `length`, using exactly the
// header's bytes.
#include <string>

#include "mls/tls_codec.h"
#include "runner.h"

namespace base = ::quorlin::base;

namespace {

std::vector<mls_vectors::CaseResult> run_deserialization(const nlohmann::json& document) {
  std::vector<mls_vectors::CaseResult> results;
  for (const auto& v : document) {
    // A new checker for each entry keeps the failures of one header out of the results of the
    // next.
    mls_vectors::Checker check;
    const base::Bytes header = mls_vectors::hex_field(v, "vlbytes_header");
    const size_t length = v.at("length").get<size_t>();

    // The reader holds the prefix alone, with none of the announced data behind it, so
    // vector_length must succeed without requiring those bytes.
    mls::tls::Reader reader(header);
    auto decoded = reader.vector_length();
    check.expect(decoded.has_value(), "header does not decode");
    if (decoded.has_value()) {
      check.expect(*decoded == length, "decoded length " + std::to_string(*decoded));
      // A decoder that read too few bytes could still get the number right by chance, so the
      // reader must also be at its end.
      check.expect(reader.empty(), "header bytes left over");
    }

    results.push_back(check.result("length=" + std::to_string(length)));
  }
  return results;
}

}  // namespace

MLS_VECTOR_HANDLER("deserialization.json", run_deserialization)
