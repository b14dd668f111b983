# Sourced by build.sh and test.sh: each step prints one line; its output goes to a log that is
# shown (the last lines) only when the step fails.
logs="$BRINDLECOVE_ROOT/build/logs"
mkdir -p "$logs"

# step NAME LOG COMMAND...: runs the command quietly; ends the script when it fails.
step() {
  local name="$1" log="$logs/$2.log" start=$SECONDS
  shift 2
  printf '%-58s' "$name"
  if "$@" >"$log" 2>&1; then
    printf 'done (%d s)\n' $((SECONDS - start))
  else
    local rc=$?
    printf 'FAILED (exit code %d)\n--- last lines of %s\n' "$rc" "${log#"$BRINDLECOVE_ROOT/"}"
    tail -n 60 "$log"
    failed_tests_output "$log"
    exit "$rc"
  fi
}

# What each failed test printed (ctest's output on failure sits far above the log's end), up to
# 40 lines a test, printed last so that it is what a short excerpt of the run shows.
failed_tests_output() {
  grep -q -E '\*\*\*(Failed|Timeout|Exception)' "$1" || return 0
  echo "--- output of the failed tests"
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)/ { show = 1; n = 0; print; next }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { show = 0 }
    show && n++ < 40 { print }
  ' "$1"
}

# Steps that run beside others: begin_step LOG COMMAND... starts the command in the background
# and records its exit code and seconds; end_step NAME LOG waits for it and prints its line as
# step does. A run that ends early ends them too, with everything they started.
declare -A step_pids=()
end_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do end_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'for pid in "${step_pids[@]}"; do end_tree "$pid"; done' EXIT

record_step() {
  local log="$logs/$1.log" start=$SECONDS rc=0
  shift
  "$@" >"$log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - start))" >"$log.status"
  return "$rc"
}

begin_step() {
  local name="$1"
  rm -f "$logs/$name.log.status"
  record_step "$@" &
  step_pids[$name]=$!
}

end_step() {
  local name="$1" log="$logs/$2.log" rc=1 seconds=0
  if [ -n "${step_pids[$2]:-}" ]; then
    wait "${step_pids[$2]}" || true
    unset "step_pids[$2]"
  fi
  [ -f "$log.status" ] && read -r rc seconds <"$log.status"
  printf '%-58s' "$name"
  if [ "$rc" -eq 0 ]; then
    printf 'done (%d s)\n' "$seconds"
  else
    printf 'FAILED (exit code %d)\n--- last lines of %s\n' "$rc" "${log#"$BRINDLECOVE_ROOT/"}"
    tail -n 60 "$log" 2>/dev/null || true
    failed_tests_output "$log"
    exit "$rc"
  fi
}
