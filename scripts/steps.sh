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
    exit "$rc"
  fi
}
