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
