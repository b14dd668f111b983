#!/usr/bin/env bash
# Runs every test suite. Installs what is missing first. Each step prints one line; a failing
# step shows the end of its log (all logs in build/logs).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/env.sh
source scripts/steps.sh

# The tests' one-line summary from a ctest log.
tests_summary() { grep -E '^[0-9]+% tests passed' "$logs/$1.log" | tail -n 1; }

step "Dependencies" deps scripts/ensure-deps.sh
step "PowerShell for Windows (wine-script tests)" wine-powershell scripts/ensure-wine-powershell.sh
step "Windows build (MinGW-w64, signed)" windows \
  sh -c 'cmake --preset windows && cmake --build --preset windows -j "$0"' "$jobs"
step "Native build" native sh -c 'cmake --preset native && cmake --build --preset native -j "$0"' "$jobs"
# Many suites wait on Wine, servers and child processes more than they compute: one more at once
# than there are cores. The window tests need a quiet machine and run after the others, alone.
step "Native tests (unit, Wine, script bench, end to end)" native-tests ctest --preset native -j "$((jobs + 1))" -LE window
echo "  $(tests_summary native-tests)"
step "Window tests (Xvfb, one at a time)" window-tests ctest --preset native -L window
echo "  $(tests_summary window-tests)"
step "Sanitizer build (AddressSanitizer, UBSan)" sanitize-build \
  sh -c 'cmake --preset native-sanitize && cmake --build --preset native-sanitize -j "$0"' "$jobs"
step "Unit tests under the sanitizers" sanitize-tests ctest --preset native-sanitize -j "$jobs" -L unit
echo "  $(tests_summary sanitize-tests)"
step "Fuzz targets (build)" fuzz-build sh -c 'cmake --preset fuzz && cmake --build --preset fuzz -j "$0"' "$jobs"
step "Fuzz targets (kept corpora replayed)" fuzz-replay scripts/run-fuzzers.sh build/fuzz/bin --replay
step "Fuzz targets (bounded runs)" fuzz-runs scripts/run-fuzzers.sh build/fuzz/bin --seconds "${FUZZ_SECONDS:-10}"

echo "All suites passed."
