#!/usr/bin/env bash
# Unpacks Debian's arm64 Node.js (nodejs:arm64 and the packages it needs)
# into a directory, without installing anything, so that
#   qemu-aarch64 -L DIR DIR/usr/bin/node
# runs it. Needs the arm64 architecture in apt's lists
# (dpkg --add-architecture arm64 && apt-get update; .ci/run does that).
#
#   scripts/arm64_node.sh [DIR]     (default: build-prebuild/arm64-node)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-prebuild/arm64-node}
[[ -x $dir/usr/bin/node ]] && exit 0

debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT
# The arm64 libraries Node.js links against, and the architecture-independent
# JavaScript packages that Debian's Node.js loads its bundled modules from.
arm64=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances nodejs:arm64 | grep -E '^[a-z0-9].*:arm64$' | sort -u)
shared=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances node-acorn node-cjs-module-lexer node-undici | grep -E '^node-[a-z0-9-]+$' | sort -u)
(cd "$debs" && apt-get download $arm64 $shared >/dev/null 2>&1) || {
  echo "arm64_node.sh: apt-get download failed (is arm64 in apt's architectures? dpkg --add-architecture arm64 && apt-get update)" >&2
  exit 1
}
mkdir -p "$dir.partial"
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$dir.partial"; done
rm -rf "$dir" && mv "$dir.partial" "$dir"
