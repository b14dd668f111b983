#!/usr/bin/env bash
# The Windows setup executable running the real installation script under Wine, one case per
# call: real_script_tests.sh CASE. powershell.exe in the prefix is the launcher of the real
# PowerShell 7 (Windows build), which loads WineShims.psm1 for what Wine lacks.
# CTest passes BIN (the Windows executables), IMAGE_TOOL (native helper), RUNTIME (the laid-out
# PowerShell and .NET, scripts/ensure-wine-powershell.sh), SCRIPT_TESTS (the script bench's
# folder, for the loopback server and the stand-in archives), SHIMS (WineShims.psm1), WORK and
# WINEPREFIX.
set -uo pipefail
case_name="$1"
# mscoree must stay enabled: Wine's loader hands .NET images to it.
export WINEDEBUG=-all WINEDLLOVERRIDES="mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

ps_dir="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0"
program_files="$WINEPREFIX/drive_c/Program Files"
program_data="$WINEPREFIX/drive_c/ProgramData"
images="$WORK/images"
out="$WORK/$case_name"
# The port of the loopback archive server that the embedded local catalog names.
port=47831
token="bce_wine_real_script_token_7f3a"
collector_token="bca_wine_collector_token_91c2"
failures=0

win() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL ($case_name): $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: expected [$2], got [$1]"; }
# Runs a Windows program; leaves its exit status in $rc and its streams in $out/stdout, stderr.
run() { timeout 240 wine "$@" >"$out/stdout" 2>"$out/stderr"; rc=$?; }
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }
service_exists() { wine sc query "$1" >/dev/null 2>&1; }
json_get() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding="utf-8-sig")); print(eval(sys.argv[2]))' "$@"; }

# The first process of the session: Wine's own processes inherit its handles, not ours.
holder_pid=""
start_session() {
  rm -f "$out/ready"
  mkfifo "$out/holder-input"
  wine "$BIN/session-holder.exe" "$(win "$out/ready")" "$@" <"$out/holder-input" >/dev/null 2>&1 &
  holder_pid=$!
  exec 9>"$out/holder-input"
  for _ in $(seq 600); do [[ -f "$out/ready" ]] && return 0; sleep 0.1; done
  fail "the Wine session did not come up"
  return 1
}
end_session() {
  exec 9>&-
  [[ -n "$holder_pid" ]] && wait "$holder_pid"
  timeout 60 wineserver --wait
}

server_pid=""
start_server() {
  python3 "$SCRIPT_TESTS/demo_archives.py" build "$out/archives" >/dev/null || fail "cannot build the archives"
  python3 - "$out" "$port" "$collector_token" <<'PY'
import json, os, sys
out, port, token = sys.argv[1], sys.argv[2], sys.argv[3]
routes = {f"GET /{name}": {"file": os.path.join(out, "archives", name)} for name in os.listdir(os.path.join(out, "archives"))}
for kind in ("telegraf", "vector"):
    routes[f"POST /agent/v1/{kind}/enroll"] = {"status": 200, "json": {"token": token, "instance_id": f"inst-{kind}-0001"}}
    routes[f"GET /agent/v1/{kind}/config"] = {"status": 200, "body": "# configuration\n"}
with open(os.path.join(out, "scenario.json"), "w") as handle:
    json.dump({"routes": routes}, handle)
PY
  python3 "$SCRIPT_TESTS/fake_http.py" --scenario "$out/scenario.json" --log "$out/requests.jsonl" \
    --port-file "$out/port" --port "$port" --lifetime 600 &
  server_pid=$!
  for _ in $(seq 100); do [[ -f "$out/port" ]] && return 0; sleep 0.1; done
  fail "the loopback server did not start (port $port taken?)"
}
stop_server() { [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; }

setup_prefix() {
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX" "$images"
  WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wine wineboot --init >/dev/null 2>&1 || fail "wineboot failed"
  timeout 120 wineserver --wait
  # .NET 10 wants Windows 10, and write-xor-execute kills about three runs in four under Wine 8.
  wine winecfg -v win10 >/dev/null 2>&1
  wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
    /v DOTNET_EnableWriteXorExecute /t REG_SZ /d 0 /f >/dev/null 2>&1 || fail "cannot set the machine environment"
  timeout 120 wineserver --wait
  # Hard links: the runtime is only read, and a copy would cost 300 MB each time.
  cp -al "$RUNTIME/dotnet" "$program_files/dotnet" && mkdir -p "$program_files/PowerShell" &&
    cp -al "$RUNTIME/PowerShell/7" "$program_files/PowerShell/7" || fail "cannot place the runtime"
  mkdir -p "$ps_dir"
  cp "$BIN/pwsh-launcher.exe" "$ps_dir/powershell.exe"
  cp "$SHIMS" "$ps_dir/WineShims.psm1"
  printf '{"format":1,"agent":"telegraf","agent_url":"http://127.0.0.1:%s//","enrollment_token":"%s"}\n' "$port" "$token" \
    >"$images/telegraf.json"
  "$IMAGE_TOOL" prepare signed "$BIN/brindlecove-setup.exe" "$images/telegraf setup.exe" "$images/telegraf.json" ||
    fail "cannot prepare the image"
}

rm -rf "$out"
mkdir -p "$out"
export BRINDLECOVE_SHIM_STATE="$(win "$out/shims.json")"

case "$case_name" in
  setup)
    setup_prefix
    # The first start of .NET in a new prefix is slow; later ones take about a second.
    start_session
    run "$ps_dir/powershell.exe" -NoLogo -NoProfile -NonInteractive -Command 'Write-Output ([Environment]::Version); exit 7' </dev/null
    end_session
    expect_eq "$rc" 7 "exit code through the launcher"
    grep -q '^10\.0\.' "$out/stdout" || fail "runtime version [$(cat "$out/stdout")]"
    ;;

  *)
    fail "unknown case"
    ;;
esac

if ((failures)); then
  echo "--- stdout"; cat "$out/stdout" 2>/dev/null; echo "--- stderr"; cat "$out/stderr" 2>/dev/null
  exit 1
fi
echo "ok: $case_name"
