#!/usr/bin/env bash
# Builds the whole C++ test suite with clang under AddressSanitizer (with
# LeakSanitizer) and UndefinedBehaviorSanitizer, then runs it through ctest.
# Any report of either sanitizer ends the test program with a failure.
#
#   scripts/sanitize.sh [BUILD_DIR]      (default: build-sanitize/)
#
# Without a clang that can build sanitized programs the script says so and
# exits 0; under CI (CI set) that is a failure instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-sanitize}

# shellcheck source=require_clang.sh
source "$root/scripts/require_clang.sh"
require_clang sanitize 'int main() { return 0; }' -fsanitize=address,undefined

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUORLIN_SANITIZE=address,undefined -DQUORLIN_TESTS=ON -DQUORLIN_TEST_HOOKS=ON -DQUORLIN_ADDON=OFF -DQUORLIN_WERROR=ON >/dev/null
cmake --build "$build"

# detect_leaks turns LeakSanitizer on; halt_on_error and the build's
# -fno-sanitize-recover make every report fatal.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
