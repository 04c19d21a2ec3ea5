// psk_secret.json: for each case, the PreSharedKeyIDs of type external with
// the given psk_id and psk_nonce, looked up with the given psk values, give
// psk_secret (the all-zero vector when the list is empty).
#include <map>
#include <string>

#include "mls/cipher_suite.h"
#include "mls/psk.h"
#include "suite_cases.h"

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
using mls_vectors::hex_field;

class VectorPsks : public mls::PskLookup {
 public:
  void add(const Bytes& psk_id, const Bytes& psk) { psks_[key(psk_id)] = base::to_secret(psk); }
  const base::SecretBytes* external_psk(base::ByteView psk_id) const override {
    auto it = psks_.find(key(psk_id));
    return it == psks_.end() ? nullptr : &it->second;
  }

 private:
  static std::string key(base::ByteView psk_id) { return std::string(psk_id.begin(), psk_id.end()); }
  std::map<std::string, base::SecretBytes> psks_;
};

void check_psk_secret(const nlohmann::json& test, mls_vectors::Checker& check) {
  VectorPsks lookup;
  std::vector<mls::PreSharedKeyID> ids;
  for (const auto& psk : test.at("psks")) {
    ids.push_back(mls::PreSharedKeyID{mls::ExternalPSK{hex_field(psk, "psk_id")}, hex_field(psk, "psk_nonce")});
    lookup.add(hex_field(psk, "psk_id"), hex_field(psk, "psk"));
  }
  auto secret = mls::psk_secret(ids, lookup);
  check.expect(secret.has_value(), "psk_secret derives");
  if (secret.has_value()) check.expect_bytes(base::to_bytes(*secret), hex_field(test, "psk_secret"), "psk_secret");
}

std::vector<mls_vectors::CaseResult> run_psk_secret(const nlohmann::json& document) {
  return mls_vectors::run_suite_cases(document, check_psk_secret, [](const nlohmann::json& test) {
    return " (" + std::to_string(test.at("psks").size()) + " psks)";
  });
}

}  // namespace

MLS_VECTOR_HANDLER("psk_secret.json", run_psk_secret)
