#!/usr/bin/env bash
# Runs the libFuzzer targets in a build folder (bin/fuzz_*).
#
#   scripts/run-fuzzers.sh BIN [--replay | --seconds N | --runs N] [--merge] [TARGET...]
#
#   --replay     run every input of the kept corpus (installer/fuzz/corpus/<target>) once; a
#                crash or a failed check fails the script. This is what ./test.sh does first.
#   --seconds N  fuzz each target for N seconds (default 20, or FUZZ_SECONDS); timed runs go
#                side by side, one per core (FUZZ_JOBS to choose).
#   --runs N     fuzz each target for N executions (the long run outside CI uses 10000000) and
#                print the executions, the time and the coverage reached.
#   --merge      afterwards, minimise the kept corpus together with the working corpus back
#                into installer/fuzz/corpus/<target>: the fewest inputs that still reach every
#                feature (a developer's step; review the diff).
#
# The working corpus lives beside the folder (<build>/corpus/<target>), crash inputs in
# <build>/artifacts; a dictionary installer/fuzz/<target>.dict and libFuzzer flags in
# installer/fuzz/<target>.options are used when they exist.
set -euo pipefail
bin="$(cd "${1:?usage: run-fuzzers.sh BIN [--replay | --seconds N | --runs N] [--merge] [TARGET...]}" && pwd)"
shift
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(dirname "$bin")"
mode=seconds
amount="${FUZZ_SECONDS:-20}"
merge=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --replay) mode=replay ;;
    --seconds) mode=seconds; amount="${2:?--seconds needs a number}"; shift ;;
    --runs) mode=runs; amount="${2:?--runs needs a number}"; shift ;;
    --merge) merge=1 ;;
    -*) echo "run-fuzzers.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
if [ ${#targets[@]} -eq 0 ]; then
  for target in "$bin"/fuzz_*; do [ -x "$target" ] && targets+=("$(basename "$target")"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built in $bin" >&2; exit 1; }
mkdir -p "$build/artifacts"

# One target: its line on standard output; a non-zero status when it fails.
one_target() {
  local name="$1" target="$bin/$1" kept="$root/installer/fuzz/corpus/$1" working="$build/corpus/$1"
  local common inputs out limit log start executions coverage merged flag
  mkdir -p "$working"
  common=(-artifact_prefix="$build/artifacts/$name-")
  [ -f "$root/installer/fuzz/$name.dict" ] && common+=(-dict="$root/installer/fuzz/$name.dict")
  # Flags of a target's own (one per line), such as a length cap where longer inputs only repeat.
  if [ -f "$root/installer/fuzz/$name.options" ]; then
    while read -r flag; do [ -n "$flag" ] && common+=("$flag"); done <"$root/installer/fuzz/$name.options"
  fi

  case "$mode" in
    replay)
      inputs=("$kept"/*)
      [ -e "${inputs[0]}" ] || { echo "$name: no kept corpus in $kept" >&2; return 1; }
      # Given files rather than folders, libFuzzer runs each once and does not fuzz.
      if ! out="$("$target" "${common[@]}" "${inputs[@]}" 2>&1)"; then
        printf '%s\n' "$out" | tail -n 30
        echo "$name: the kept corpus fails" >&2
        return 1
      fi
      echo "$name: ${#inputs[@]} kept inputs replayed"
      ;;
    seconds | runs)
      if [ "$mode" = seconds ]; then limit=(-max_total_time="$amount"); else limit=(-runs="$amount"); fi
      log="$build/artifacts/$name.log"
      start=$SECONDS
      if ! "$target" "${common[@]}" "${limit[@]}" -print_final_stats=1 "$working" "$kept" >"$log" 2>&1; then
        tail -n 30 "$log"
        echo "$name: fuzzing found a failure (inputs in $build/artifacts)" >&2
        return 1
      fi
      executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
      coverage="$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9A-Za-z]+' "$log" | tail -n 1)"
      echo "$name: $executions executions in $((SECONDS - start)) s, $coverage"
      ;;
  esac

  if [ "$merge" = 1 ]; then
    merged="$(mktemp -d)"
    "$target" "${common[@]}" -set_cover_merge=1 "$merged" "$kept" "$working" >/dev/null 2>&1
    # Names are the inputs' SHA-1, so a merge that keeps an input keeps its name.
    rm -f "$kept"/*
    cp "$merged"/* "$kept"/
    rm -rf "$merged"
    echo "$name: kept corpus minimised to $(ls "$kept" | wc -l) inputs"
  fi
}

# Each libFuzzer run uses one core: timed runs go side by side, one per core, so that every
# target still gets its whole time; their lines come in the targets' order.
parallel=1
[ "$mode" = replay ] || parallel="${FUZZ_JOBS:-$(nproc)}"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
pids=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  one_target "$name" >"$results/$name.out" 2>&1 &
  pids+=("$!")
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$results/${targets[$i]}.out"
done
exit "$status"
