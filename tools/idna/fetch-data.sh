#!/usr/bin/env bash
# Installs the pinned Unicode data packages into DIR/node_modules (default build/idna-data).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="${1:-$here/../../build/idna-data}"
mkdir -p "$dir"
if [ -f "$dir/node_modules/.package-lock.json" ] && cmp -s "$here/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
# The lock file pins every package by its integrity hash, so a cached copy is the same bytes: no
# need to ask the registry first, which offline takes two minutes of timeouts.
cp "$here/package.json" "$here/package-lock.json" "$dir/"
(cd "$dir" && npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
