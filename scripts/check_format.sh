#!/usr/bin/env bash
# Checks that every C++ source follows .clang-format (clang-format --dry-run).
# Without clang-format it says so and exits 0; under CI (CI set) that is a
# failure instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v clang-format >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then
    echo "format: clang-format not found (required under CI)" >&2
    exit 1
  fi
  echo "format: clang-format not found; skipping"
  exit 0
fi
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "format: every C++ source follows .clang-format"
