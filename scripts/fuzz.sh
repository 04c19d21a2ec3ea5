#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzzer.cc) with clang, then runs each
# for SECONDS seconds on a working copy of its seed corpus, and prints the
# executions and the findings (crash, leak, timeout and out-of-memory inputs)
# of each.
#
#   scripts/fuzz.sh SECONDS [BUILD_DIR]
#
# The seed corpora in fuzz/corpus/ are left untouched; what the runs find
# goes to BUILD_DIR/fuzz-work/<target>/ (corpus/ and artifacts/). The exit
# status is non-zero when any target has a finding. Without clang and its
# libFuzzer the script says so and exits 0; under CI (CI set) that is a
# failure instead.
set -euo pipefail

if [[ $# -lt 1 || ! "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 SECONDS [BUILD_DIR]" >&2
  exit 2
fi
seconds=$1
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}

# shellcheck source=require_clang.sh
source "$root/scripts/require_clang.sh"
require_clang fuzz 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  -fsanitize=fuzzer,address,undefined

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUORLIN_FUZZ=ON -DQUORLIN_ADDON=OFF -DQUORLIN_WERROR=ON >/dev/null

targets=()
for source in "$root"/fuzz/*_fuzzer.cc; do
  targets+=("$(basename "$source" .cc)")
done
cmake --build "$build" --target "${targets[@]}"

total_findings=0
printf '\n%-28s %14s %10s\n' target executions findings
for target in "${targets[@]}"; do
  work=$build/fuzz-work/$target
  mkdir -p "$work/corpus" "$work/artifacts"
  if [[ -d "$root/fuzz/corpus/$target" ]]; then
    cp -n "$root/fuzz/corpus/$target"/* "$work/corpus/" 2>/dev/null || true
  fi
  log=$work/last-run.log
  # A finding stops libFuzzer with a non-zero status; it is counted below.
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || true
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  findings=$(find "$work/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  total_findings=$((total_findings + findings))
  printf '%-28s %14s %10s\n' "$target" "${executions:-?}" "$findings"
done
if [[ $total_findings -gt 0 ]]; then
  echo "findings in $build/fuzz-work/*/artifacts/" >&2
  exit 1
fi
