// One pairwise-fingerprint scrypt evaluation (N = 16384, r = 8, p = 2,
// dkLen = 64) in its parts. The baseline is the whole evaluation on one
// thread, as the core's scrypt() runs it. The add-on runs each of the two
// lanes as its own task on the host's worker pool and the two PBKDF2 passes
// on the JavaScript thread, so the figures to read are
//   one lane / whole        what a verification waits for when two pool
//                           threads are free (the lanes run side by side)
//   PBKDF2 passes / whole   what the JavaScript thread spends on it
// The two-task path itself needs Node's pool and is measured through the
// add-on by bench/verification.js.
#include <benchmark/benchmark.h>

#include <utility>

#include "base/bytes.h"
#include "quorlin/fingerprint.h"
#include "quorlin/scrypt.h"

namespace base = ::quorlin::base;

namespace {

using quorlin::PAIRWISE_FINGERPRINT_SALT;
using quorlin::PAIRWISE_FINGERPRINT_SCRYPT;
using quorlin::PAIRWISE_FINGERPRINT_SIZE;
using quorlin::ScryptEvaluation;

const base::Bytes kPassword(150, 0xa5);  // two key fingerprints of 65-byte keys

ScryptEvaluation started(benchmark::State& state) {
  auto evaluation = ScryptEvaluation::start(kPassword, PAIRWISE_FINGERPRINT_SALT, PAIRWISE_FINGERPRINT_SCRYPT,
                                            PAIRWISE_FINGERPRINT_SIZE);
  if (!evaluation.has_value()) state.SkipWithError("scrypt refused its parameters");
  return std::move(evaluation).value();
}

void BM_ScryptWholeOnOneThread(benchmark::State& state) {
  for (auto _ : state) {
    auto derived =
        quorlin::scrypt(kPassword, PAIRWISE_FINGERPRINT_SALT, PAIRWISE_FINGERPRINT_SCRYPT, PAIRWISE_FINGERPRINT_SIZE);
    if (!derived.has_value()) state.SkipWithError("scrypt failed");
    benchmark::DoNotOptimize(derived);
  }
}

void BM_ScryptOneLane(benchmark::State& state) {
  ScryptEvaluation evaluation = started(state);
  for (auto _ : state) {
    if (!evaluation.run_lane(0).has_value()) state.SkipWithError("the lane failed");
    benchmark::ClobberMemory();
  }
}

void BM_ScryptPbkdf2Passes(benchmark::State& state) {
  for (auto _ : state) {
    auto derived = started(state).finish();
    if (!derived.has_value()) state.SkipWithError("PBKDF2 failed");
    benchmark::DoNotOptimize(derived);
  }
}

BENCHMARK(BM_ScryptWholeOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScryptOneLane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScryptPbkdf2Passes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
