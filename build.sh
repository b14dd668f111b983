#!/usr/bin/env bash
# Builds the distributable (Windows x86-64, signed) and the native tools, fills dist/, and runs
# the demonstration. Build steps are quiet unless they fail (logs in build/logs).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/env.sh
source scripts/steps.sh

step "Dependencies" deps scripts/ensure-deps.sh
step "Windows build (MinGW-w64, signed)" windows \
  sh -c 'cmake --preset windows && cmake --build --preset windows -j "$0"' "$jobs"
step "Native build (tools, tests)" native \
  sh -c 'cmake --preset native && cmake --build --preset native -j "$0"' "$jobs"
step "Distribution folder" dist scripts/make-dist.sh build/windows/bin build/native/bin/brindlecove-tag dist

echo
echo "=== Demonstration"
scripts/demo.sh build/windows build/native/bin build/demo

echo
scripts/report-built.sh dist
