// One pairwise-fingerprint scrypt evaluation (N = 16384, r = 8, p = 2,
// dkLen = 64): the two lanes on two threads, as the fingerprint runs it,
// against the same code with both lanes on one thread (the baseline).
// The ratio parallel / sequential is the figure to read.
#include <benchmark/benchmark.h>

#include "base/bytes.h"
#include "fingerprint.h"
#include "scrypt.h"

namespace {

void run(benchmark::State& state, quorlin::LaneExecution execution) {
  const base::Bytes password(150, 0xa5);  // two key fingerprints of 65-byte keys
  for (auto _ : state) {
    auto derived = quorlin::scrypt(password, quorlin::PAIRWISE_FINGERPRINT_SALT, quorlin::PAIRWISE_FINGERPRINT_SCRYPT,
                                   quorlin::PAIRWISE_FINGERPRINT_SIZE, execution);
    if (!derived.ok()) state.SkipWithError("scrypt failed");
    benchmark::DoNotOptimize(derived);
  }
}

void BM_ScryptParallelLanes(benchmark::State& state) { run(state, quorlin::LaneExecution::kParallel); }
void BM_ScryptSequentialLanes(benchmark::State& state) { run(state, quorlin::LaneExecution::kSequential); }

BENCHMARK(BM_ScryptSequentialLanes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScryptParallelLanes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
