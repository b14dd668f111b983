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
