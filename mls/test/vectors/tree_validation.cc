// tree-validation.json: for each case (ciphersuite 2; others fail) checks
//   tree          decodes as a ratchet_tree extension and re-encodes to the
//                 same bytes
//   resolutions   resolution(i) == resolutions[i] for every node i
//   tree_hashes   tree hash of node i == tree_hashes[i] for every node i
//   parent hashes every non-blank parent node is parent-hash valid
//   group_id      every leaf signature verifies with group_id as context,
//                 within the full validation a joiner runs (tree hash
//                 against tree_hashes[root], leaf validation, unmerged
//                 leaves, key uniqueness)
#include <string>

#include "base/diag.h"
#include "mls/ratchet_tree.h"
#include "suite_cases.h"

namespace base = ::quorlin::base;
namespace diag = ::quorlin::diag;

namespace {

using mls_vectors::hex_field;

std::vector<uint32_t> node_values(const std::vector<mls::NodeIndex>& nodes) {
  std::vector<uint32_t> out;
  for (mls::NodeIndex node : nodes) out.push_back(node.value);
  return out;
}

void check_case(const nlohmann::json& test, mls_vectors::Checker& check) {
  const base::Bytes encoded = hex_field(test, "tree");
  auto extension = mls::tls::deserialize<mls::RatchetTreeExtension>(encoded);
  check.expect(extension.has_value(), "tree decodes");
  if (!extension.has_value()) return;
  auto tree = mls::RatchetTree::from_extension(std::move(extension).value());
  check.expect(tree.has_value(), tree.has_value() ? "" : "tree imports: " + diag::text(tree.error()));
  if (!tree.has_value()) return;
  auto reencoded = tree->encode();
  check.expect(reencoded.has_value() && *reencoded == encoded, "tree re-encodes to the same bytes");

  const auto& resolutions = test.at("resolutions");
  const auto& hashes = test.at("tree_hashes");
  check.expect(resolutions.size() == tree->width() && hashes.size() == tree->width(), "one entry per node");
  if (!check.passed()) return;
  for (uint32_t i = 0; i < tree->width(); ++i) {
    const std::string at = " of node " + std::to_string(i);
    check.expect(node_values(tree->resolution(mls::NodeIndex{i})) == resolutions[i].get<std::vector<uint32_t>>(),
                 "resolution" + at);
    auto hash = tree->tree_hash(mls::NodeIndex{i});
    check.expect_bytes(hash.has_value() ? *hash : base::Bytes{}, base::from_hex(hashes[i].get<std::string>()),
                       "tree hash" + at);
  }

  auto parent_hashes = tree->verify_parent_hashes();
  check.expect(parent_hashes.has_value(),
               parent_hashes.has_value() ? "" : "parent hashes: " + diag::text(parent_hashes.error()));

  const base::Bytes group_id = hex_field(test, "group_id");
  const base::Bytes root_hash = base::from_hex(hashes[tree->root().value].get<std::string>());
  mls::TreeValidationRules rules;
  rules.group_id = group_id;
  rules.tree_hash = root_hash;
  auto valid = tree->validate(rules);
  check.expect(valid.has_value(), valid.has_value() ? "" : "validation: " + diag::text(valid.error()));
}

std::vector<mls_vectors::CaseResult> run(const nlohmann::json& document) {
  return mls_vectors::run_suite_cases(document, check_case, [](const nlohmann::json&) { return std::string(); });
}

}  // namespace

MLS_VECTOR_HANDLER("tree-validation.json", run)
