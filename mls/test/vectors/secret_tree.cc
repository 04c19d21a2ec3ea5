// secret-tree.json: for each case checks
//   sender_data.key, sender_data.nonce   sender_data_key_nonce(sender_data_secret, ciphertext)
//   leaves[i][*]                         with a secret tree of leaves.size() leaves
//                                        rooted at encryption_secret, for each listed
//                                        generation of leaf i: handshake_key,
//                                        handshake_nonce, application_key and
//                                        application_nonce of that generation
#include <string>

#include "mls/cipher_suite.h"
#include "mls/secret_tree.h"
#include "suite_cases.h"

namespace base = ::quorlin::base;

namespace {

using base::Bytes;
using mls_vectors::hex_field;

// Recomputes the keys and nonces listed in a vector case and compares them with the listed bytes.
// The shared case loop calls check_secret_tree for cases of the supported suite; it tests the
// sender data pair first, then builds one tree per case. That same tree is passed by reference to
// check_ratchet for both ratchets of every listed entry, so state the tree keeps carries over
// between entries. Failures go to the case's Checker, which keeps only the first.
void check_ratchet(mls::SecretTree& tree, mls::LeafIndex leaf, mls::RatchetType type, const nlohmann::json& entry,
                   const std::string& prefix, mls_vectors::Checker& check) {
  const uint32_t generation = entry.at("generation").get<uint32_t>();
  const std::string where = " of leaf " + std::to_string(leaf.value) + " generation " + std::to_string(generation);
  auto key = tree.get(leaf, type, generation);
  check.expect(key.has_value(), prefix + " ratchet yields a key" + where);
  if (!key.has_value()) return;
  // The prefix selects the JSON fields as well as the message text: "handshake" reads
  // handshake_key and handshake_nonce. A field missing from the entry is compared as empty bytes.
  check.expect_bytes(base::to_bytes(key->key), hex_field(entry, (prefix + "_key").c_str()), prefix + "_key" + where);
  check.expect_bytes(base::to_bytes(key->nonce), hex_field(entry, (prefix + "_nonce").c_str()),
                     prefix + "_nonce" + where);
}

void check_secret_tree(const nlohmann::json& test, mls_vectors::Checker& check) {
  const auto& sender_data = test.at("sender_data");
  auto key_nonce =
      mls::sender_data_key_nonce(hex_field(sender_data, "sender_data_secret"), hex_field(sender_data, "ciphertext"));
  check.expect(key_nonce.has_value(), "sender data key and nonce derive");
  // A failed derivation skips only these two comparisons; the leaves below are still processed.
  if (key_nonce.has_value()) {
    check.expect_bytes(base::to_bytes(key_nonce->key), hex_field(sender_data, "key"), "sender_data.key");
    check.expect_bytes(base::to_bytes(key_nonce->nonce), hex_field(sender_data, "nonce"), "sender_data.nonce");
  }
  const auto& leaves = test.at("leaves");
  // The array length is the tree size and the array position is the leaf index, so three entries
  // give a tree of three leaves numbered 0 to 2.
  mls::SecretTree tree(base::to_secret(hex_field(test, "encryption_secret")),
                       mls::LeafCount{static_cast<uint32_t>(leaves.size())});
  for (uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
    for (const auto& entry : leaves[leaf]) {
      check_ratchet(tree, mls::LeafIndex{leaf}, mls::RatchetType::handshake, entry, "handshake", check);
      check_ratchet(tree, mls::LeafIndex{leaf}, mls::RatchetType::application, entry, "application", check);
    }
  }
}

std::vector<mls_vectors::CaseResult> run_secret_tree(const nlohmann::json& document) {
  // The name is built for cases of unsupported suites too, so every case needs a leaves array, or
  // at() throws. Case 0 with 8 leaves is named "case 0 (8 leaves)".
  return mls_vectors::run_suite_cases(document, check_secret_tree, [](const nlohmann::json& test) {
    return " (" + std::to_string(test.at("leaves").size()) + " leaves)";
  });
}

}  // namespace

MLS_VECTOR_HANDLER("secret-tree.json", run_secret_tree)
