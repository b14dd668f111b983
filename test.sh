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
# The sanitizer and fuzz builds take, at the lowest priority, the processor time that the others
# leave: the other builds in their links, the window and native tests while they wait on Wine,
# servers and timers. The unit tests under the sanitizers and the replay of the kept fuzzing
# corpora follow each build at once.
beside_the_rest() {
  record_step sanitize-build nice -n 19 \
    sh -c 'cmake --preset native-sanitize && cmake --build --preset native-sanitize -j "$0"' "$jobs" &&
    record_step sanitize-tests nice -n 10 ctest --preset native-sanitize -j "$jobs" -L unit &&
    record_step fuzz-build nice -n 19 sh -c 'cmake --preset fuzz && cmake --build --preset fuzz -j "$0"' "$jobs" &&
    record_step fuzz-replay nice -n 10 scripts/run-fuzzers.sh build/fuzz/bin --replay
}
beside=(sanitize-build sanitize-tests fuzz-build fuzz-replay)
for name in "${beside[@]}"; do rm -f "$logs/$name.log.status"; done
beside_the_rest &
for name in "${beside[@]}"; do step_pids[$name]=$!; done

step "Windows build (MinGW-w64, signed)" windows \
  sh -c 'cmake --preset windows && cmake --build --preset windows -j "$0"' "$jobs"
step "Native build: the tag tool for the window tests" native-tag \
  sh -c 'cmake --preset native && cmake --build --preset native -j "$0" --target brindlecove-tag' "$jobs"
# The window tests wait on Wine and X far more than they compute, and Wine's desktop must start
# in time: they run one at a time beside the rest of the native build, which yields the
# processor to them.
begin_step window-tests ctest --preset native -L window
step "Native build" native nice -n 10 cmake --build --preset native -j "$jobs"
end_step "Window tests (Xvfb, one at a time, beside the build)" window-tests
echo "  $(tests_summary window-tests)"

# Many suites wait on Wine, servers and child processes more than they compute: one more at once
# than there are cores.
step "Native tests (unit, Wine, script bench, end to end)" native-tests ctest --preset native -j "$((jobs + 1))" -LE window
echo "  $(tests_summary native-tests)"
end_step "Sanitizer build (ASan, UBSan; beside the tests)" sanitize-build
end_step "Unit tests under the sanitizers (beside the tests)" sanitize-tests
echo "  $(tests_summary sanitize-tests)"
end_step "Fuzz targets (build, beside the tests)" fuzz-build
end_step "Fuzz targets (kept corpora replayed, beside)" fuzz-replay
step "Fuzz targets (bounded runs, one per core)" fuzz-runs scripts/run-fuzzers.sh build/fuzz/bin --seconds "${FUZZ_SECONDS:-10}"

echo "All suites passed."
