# Sourced by the Wine test scripts: their checks, and running a Windows program and reading its
# exit code. Needs case_name, failures (the count of failed checks), BIN (the Windows
# executables) and out (the case's folder).

fail() { echo "FAIL ($case_name): $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: expected [$2], got [$1]"; }

win() { printf 'Z:%s' "${1//\//\\}"; }

# run PROGRAM [ARGUMENT...]: runs a Windows program through the exit-code probe, from folder
# $cwd when set, for at most $run_limit seconds (120 unless set); leaves the exit code that
# Windows reports in $rc, the program's streams in $out/stdout and $out/stderr. The Unix status
# will not do: it carries only the low 8 bits, and Wine ends a finished program whose Unix side
# is slow to leave with SIGKILL (137 on a loaded machine).
run() {
  local program="$1" status
  shift
  rm -f "$out/code"
  (cd "${cwd:-.}" && timeout "${run_limit:-120}" wine "$BIN/exit-code-probe.exe" "$(win "$out/code")" \
    "$(win "$program")" "$@" >"$out/stdout" 2>"$out/stderr")
  status=$?
  rc="$(tr -d '\r\n' <"$out/code" 2>/dev/null)"
  [[ -n "$rc" ]] || rc="no exit code (the probe's status $status)"
}

# session-holder.exe on a FIFO: NAME READY_FILE [MUTEX]; its pid is left in holder_NAME and
# the FIFO's write end on a new descriptor in fd_NAME. It ends when that descriptor is closed.
start_holder() {
  local name="$1" ready="$out/$1.ready" fifo="$out/$1.input" fd
  rm -f "$ready"
  mkfifo "$fifo"
  wine "$BIN/session-holder.exe" "$(win "$ready")" "${@:2}" <"$fifo" >/dev/null 2>&1 &
  printf -v "holder_$name" '%s' $!
  exec {fd}>"$fifo"
  printf -v "fd_$name" '%s' "$fd"
  for _ in $(seq 600); do [[ -f "$ready" ]] && return 0; sleep 0.1; done
  fail "$name holder did not start"
  return 1
}
stop_holder() {
  local pid_var="holder_$1" fd_var="fd_$1"
  local fd="${!fd_var}"
  exec {fd}>&-
  wait "${!pid_var}"
}
