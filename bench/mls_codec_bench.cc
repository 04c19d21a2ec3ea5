// The MLS wire codec on the largest structure a call handles: the
// ratchet_tree extension of a 100-member group (100 leaves with P-256 keys,
// basic credentials and signatures, 99 parent nodes). Decoding and encoding
// it are measured against copying the same number of bytes with memcpy in
// the same run: the ratio says what the structure costs over moving bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "mls/messages.h"

namespace base = ::quorlin::base;

namespace {

constexpr uint32_t kMembers = 100;

base::Bytes pattern(size_t size, uint32_t seed) {
  base::Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i);
  return out;
}

mls::LeafNode leaf(uint32_t index) {
  mls::LeafNode node;
  node.encryption_key = {pattern(65, index)};
  node.signature_key = {pattern(65, index + 1000)};
  node.credential = mls::Credential::basic(base::u64_be(index + 1));
  node.capabilities = {{mls::ProtocolVersion::mls10},
                       {mls::CipherSuiteId::mls_128_dhkemp256_aes128gcm_sha256_p256},
                       {},
                       {},
                       {mls::CredentialType::basic}};
  node.source = mls::CommitSource{pattern(32, index + 2000)};
  node.signature = pattern(71, index + 3000);
  return node;
}

// Leaves at even node indices, a full parent at every odd one.
const base::Bytes& ratchet_tree_extension_data() {
  static const base::Bytes data = [] {
    mls::RatchetTreeExtension tree;
    for (uint32_t node = 0; node < 2 * kMembers - 1; ++node) {
      if (node % 2 == 0) {
        tree.nodes.push_back(mls::Node{leaf(node / 2)});
      } else {
        tree.nodes.push_back(mls::Node{mls::ParentNode{{pattern(65, node + 4000)}, pattern(32, node + 5000), {}}});
      }
    }
    return *mls::tls::serialize(tree);
  }();
  return data;
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const base::Bytes& data = ratchet_tree_extension_data();
  base::Bytes copy(data.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_MemcpyBaseline);

void BM_DecodeRatchetTree(benchmark::State& state) {
  const base::Bytes& data = ratchet_tree_extension_data();
  for (auto _ : state) {
    auto tree = mls::tls::deserialize<mls::RatchetTreeExtension>(data);
    if (!tree.has_value() || tree->nodes.size() != 2 * kMembers - 1) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_DecodeRatchetTree);

void BM_EncodeRatchetTree(benchmark::State& state) {
  const base::Bytes& data = ratchet_tree_extension_data();
  const auto tree = *mls::tls::deserialize<mls::RatchetTreeExtension>(data);
  for (auto _ : state) {
    auto encoded = mls::tls::serialize(tree);
    if (!encoded.has_value() || encoded->size() != data.size()) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodeRatchetTree);

}  // namespace

BENCHMARK_MAIN();
