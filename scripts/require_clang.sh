# Sourced by scripts/sanitize.sh and scripts/fuzz.sh:
#
#   require_clang NAME PROBE_SOURCE CLANG_FLAGS...
#
# Returns when clang and clang++ exist and clang++ links PROBE_SOURCE with
# CLANG_FLAGS. Otherwise says why and exits: 0 (skipped), or 1 under CI (CI
# set), where a missing toolchain is a failure.
require_clang() {
  local name=$1 source=$2 probe reason=""
  shift 2
  if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    reason="clang or clang++ not found"
  else
    probe=$(mktemp -d)
    printf '%s\n' "$source" >"$probe/probe.cc"
    clang++ "$@" "$probe/probe.cc" -o "$probe/probe" >/dev/null 2>&1 || reason="clang++ cannot link with $*"
    rm -rf "$probe"
  fi
  [[ -z "$reason" ]] && return 0
  if [[ -n "${CI:-}" ]]; then
    echo "$name: $reason (required under CI)" >&2
    exit 1
  fi
  echo "$name: $reason; skipping"
  exit 0
}
