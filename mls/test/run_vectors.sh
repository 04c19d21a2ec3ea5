#!/usr/bin/env bash
# run_vectors.sh RUNNER SHARED_VECTOR_DIR
# Runs the test-vector runner on the shared vector directory. Exits 77
# (skipped) when the directory is absent, unless CI is set.
set -euo pipefail
runner=$1 vectors=$2
if [ ! -d "$vectors" ]; then
  if [ -n "${CI:-}" ]; then
    echo "missing test vectors under CI: $vectors" >&2
    exit 1
  fi
  echo "test vectors not present at $vectors; skipping"
  exit 77
fi
exec "$runner" "$vectors"
