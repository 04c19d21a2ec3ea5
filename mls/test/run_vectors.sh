#!/usr/bin/env bash
# run_vectors.sh RUNNER SHARED_VECTOR_DIR [WORK_DIR FILE...]
# Runs the test-vector runner on the whole shared vector directory, or on
# the named files of it (linked into WORK_DIR, so that the runner sees
# exactly those). Exits 77 (skipped) when the shared directory is absent,
# unless CI is set.
set -euo pipefail
runner=$1 vectors=$2
shift 2
if [ ! -d "$vectors" ]; then
  if [ -n "${CI:-}" ]; then
    echo "missing test vectors under CI: $vectors" >&2
    exit 1
  fi
  echo "test vectors not present at $vectors; skipping"
  exit 77
fi
[ $# -gt 0 ] || exec "$runner" "$vectors"
work=$1
shift
rm -rf "$work"
mkdir -p "$work"
for f in "$@"; do
  [ -f "$vectors/$f" ] || { echo "missing vector file $vectors/$f" >&2; exit 1; }
  ln -s "$vectors/$f" "$work/$f"
done
exec "$runner" "$work"
