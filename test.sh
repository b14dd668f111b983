#!/usr/bin/env bash
# Runs every test suite. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/env.sh
scripts/ensure-deps.sh

step() { printf '\n=== %s\n' "$*"; }

step "Windows build (MinGW-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

step "Native build"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"

step "Native tests (unit, Wine, GUI, script bench)"
ctest --preset native -j "$jobs"

step "Native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset native-sanitize >/dev/null
cmake --build --preset native-sanitize -j "$jobs"
ctest --preset native-sanitize -j "$jobs" -L unit

step "Fuzz targets (bounded runs)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
scripts/run-fuzzers.sh build/fuzz/bin

step "All suites passed"
