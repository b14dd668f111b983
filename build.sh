#!/usr/bin/env bash
# Builds the distributable (Windows x86-64) and the native tools, then runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/env.sh
scripts/ensure-deps.sh

cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"

scripts/demo.sh
