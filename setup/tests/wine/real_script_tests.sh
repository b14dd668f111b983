#!/usr/bin/env bash
# The Windows setup executable running the real installation script under Wine, one case per
# call: real_script_tests.sh CASE. powershell.exe in the prefix is the launcher of the real
# PowerShell 7 (Windows build), which loads WineShims.psm1 for what Wine lacks.
# CTest passes BIN (the Windows executables), TAG_TOOL (brindlecove-tag), IMAGE_TOOL (native
# helper), RUNTIME (PowerShell and .NET laid out by scripts/ensure-wine-powershell.sh),
# SCRIPT_TESTS (the script bench's folder: loopback server, stand-in archives), SHIMS
# (WineShims.psm1), WORK and WINEPREFIX.
set -uo pipefail
case_name="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/pwsh-runtime-settings.sh"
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

run_limit=240
source "$(dirname "$0")/wine_common.sh"
reg_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }
service_exists() { wine sc query "$1" >/dev/null 2>&1; }
json_get() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding="utf-8-sig")); print(eval(sys.argv[2]))' "$@"; }

# The first process of the session: Wine's own processes inherit its handles, not a test's
# pipes, which a reader would otherwise wait on for ever.
start_session() { start_holder session; }
end_session() { stop_holder session; timeout 60 wineserver --wait; }
# A second program that owns a named mutex, the way another running setup holds its lock.
hold_lock() { start_holder lock "$1"; }
release_lock() { stop_holder lock; }
# Standard error without Wine's own diagnostics (a drive that it cannot label, for one).
wine_noise_removed() { grep -v '^wine: ' "$1" || true; }

server_pid=""
start_server() {
  python3 "$SCRIPT_TESTS/demo_archives.py" build "$out/archives" >/dev/null || fail "cannot build the archives"
  python3 - "$out" "$port" "$collector_token" <<'PY'
import json, os, sys
out, port, token = sys.argv[1], sys.argv[2], sys.argv[3]
routes = {f"GET /{name}": {"file": os.path.join(out, "archives", name)} for name in os.listdir(os.path.join(out, "archives"))}
for kind in ("telegraf", "vector"):
    routes[f"POST /agent/v1/{kind}/enroll"] = {"status": 200, "json": {"token": token, "instance_id": f"inst-{kind}-0001"}}
with open(os.path.join(out, "scenario.json"), "w") as handle:
    json.dump({"routes": routes}, handle)
PY
  # The port is fixed; another suite's server may hold it for a while (outside CTest, which
  # keeps the suites that use it apart): wait for it rather than fail at once.
  for _ in $(seq 60); do
    python3 "$SCRIPT_TESTS/fake_http.py" --scenario "$out/scenario.json" --log "$out/requests.jsonl" \
      --port-file "$out/port" --port "$port" --lifetime 600 2>"$out/server.err" &
    server_pid=$!
    for _ in $(seq 100); do
      [[ -f "$out/port" ]] && return 0
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    wait "$server_pid" 2>/dev/null
    sleep 5
  done
  server_pid=""
  fail "the loopback server could not take port $port: $(tail -n1 "$out/server.err")"
  return 1
}
stop_server() { [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null; }

setup_prefix() {
  if [[ ! -f "$RUNTIME/PowerShell/7/pwsh.exe" ]]; then
    fail "no PowerShell runtime in $RUNTIME: run scripts/ensure-wine-powershell.sh"
    return
  fi
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX" "$images"
  WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 wine wineboot --init >/dev/null 2>&1 || fail "wineboot failed"
  timeout 120 wineserver --wait
  # .NET 10 wants Windows 10; PowerShell here takes the runtime settings of the script bench
  # (write-xor-execute off is needed: under Wine 8 it kills about three runs in four).
  wine winecfg -v win10 >/dev/null 2>&1
  local setting name value
  for setting in "${pwsh_runtime_settings[@]}"; do
    name="${setting%%=*}" value="${setting#*=}"
    wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
      /v "$name" /t REG_SZ /d "$value" /f >/dev/null 2>&1 || fail "cannot set the machine environment"
  done
  timeout 120 wineserver --wait
  # Hard links: the runtime is only read, and a copy would cost 300 MB each time.
  cp -al "$RUNTIME/dotnet" "$program_files/dotnet" && mkdir -p "$program_files/PowerShell" &&
    cp -al "$RUNTIME/PowerShell/7" "$program_files/PowerShell/7" || fail "cannot place the runtime"
  mkdir -p "$ps_dir"
  cp "$BIN/pwsh-launcher.exe" "$ps_dir/powershell.exe"
  cp "$SHIMS" "$ps_dir/WineShims.psm1"
  cp "$SCRIPT_TESTS/fakes/ScheduledTasks.ps1" "$SCRIPT_TESTS/fakes/MachineLock.ps1" "$BIN/service-process-id.exe" "$ps_dir/"
  printf '{"format":1,"agent":"telegraf","agent_url":"http://127.0.0.1:%s//","enrollment_token":"%s"}\n' "$port" "$token" \
    >"$images/telegraf.json"
  # As an operator's server makes it: a template of the signed build, then a stamped copy.
  "$TAG_TOOL" make-template "$BIN/brindlecove-setup.exe" "$images/template.exe" &&
    "$TAG_TOOL" stamp "$images/template.exe" "$images/telegraf.json" "$images/telegraf setup.exe" ||
    fail "cannot prepare the copy"
  printf '{"format":1,"agent":"brindlecove-agent","agent_url":"http://127.0.0.1:%s/","enrollment_token":"%s"}\n' "$port" "$token" \
    >"$images/agent.json"
  "$TAG_TOOL" stamp "$images/template.exe" "$images/agent.json" "$images/agent setup.exe" || fail "cannot prepare the agent copy"
}

# What an earlier, failed case may have left in the shared prefix.
reset_machine() {
  rm -rf "$program_files/Brindlecove" "$program_data/Brindlecove"
  wine sc delete brindlecove-telegraf >/dev/null 2>&1
  wine sc stop brindlecove-agent >/dev/null 2>&1
  wine sc delete brindlecove-agent >/dev/null 2>&1
  wine reg delete 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-telegraf' /f >/dev/null 2>&1
  wine reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf' /f >/dev/null 2>&1
  return 0
}

rm -rf "$out"
mkdir -p "$out"
export BRINDLECOVE_SHIM_STATE="$(win "$out/shims.json")"

case "$case_name" in
  setup)
    setup_prefix
    # The first start of .NET in a new prefix is slow; later ones take about a second.
    start_session
    run "$ps_dir/powershell.exe" -NoLogo -NoProfile -NonInteractive -OutputFormat Text -Command '[Environment]::Version.ToString(); exit 7' </dev/null
    end_session
    expect_eq "$rc" 7 "exit code through the launcher"
    grep -q '^10\.0\.' "$out/stdout" || fail "runtime version [$(cat "$out/stdout")]"
    ;;

  frame)
    # Removal of a kind never installed runs the whole frame and fails with the script's own
    # lines, leaving the machine as it was; an activation that meets another run holding the
    # kind's lock fails at once, before touching anything.
    start_session
    reset_machine
    hold_lock 'Global\Brindlecove-Setup-vector'
    run "$BIN/brindlecove-setup.exe" --console --activate vector
    release_lock
    expect_eq "$rc" 1 "exit code while the lock is held"
    expect_eq "$(cat "$out/stdout")" "$(printf '%s\n' \
      "Setup failed: Another setup operation is already running for this agent." \
      "Correct the problem and run the same installer again. Existing enrollment state is retained.")" "output while the lock is held"
    [[ -e "$program_data/Brindlecove/vector" ]] && fail "the data directory was created while the lock was held"

    run "$BIN/brindlecove-setup.exe" --console --uninstall vector
    expect_eq "$rc" 1 "exit code"
    expect_eq "$(cat "$out/stdout")" "$(printf '%s\n' \
      "Vector setup for Windows amd64." \
      "Setup failed: No installation owned by Brindlecove Setup was found." \
      "Correct the problem and run the same installer again. Existing enrollment state is retained.")" "output"
    expect_eq "$(wine_noise_removed "$out/stderr")" "" "standard error"
    [[ -e "$program_files/Brindlecove" ]] && fail "the removal of nothing created the program directory"
    [[ -e "$program_data/Brindlecove" ]] && fail "the removal of nothing created the data directory"
    # The fake layer keeps its state file only once something was changed through it.
    [[ -f "$out/shims.json" ]] && expect_eq "$(json_get "$out/shims.json" 'len(d.get("security", {}))')" 0 "security descriptors set"
    end_session
    ;;

  collector)
    # A Telegraf installation in enroll mode from a prepared copy whose name has a space, with
    # the server not ready to hand out the configuration; then its removal by the removal copy
    # that the script had the setup executable write, first keeping and then purging the
    # credentials.
    start_server || exit 1
    start_session
    reset_machine
    run "$images/telegraf setup.exe" --console
    expect_eq "$rc" 0 "installation exit code"
    expect_eq "$(cat "$out/stdout")" "$(printf '%s\n' \
      "Telegraf setup for Windows amd64." \
      "Downloading telegraf 1.40.2..." \
      "Verified the archive checksum." \
      "Enrolling this machine..." \
      "[SC] ChangeServiceConfig2 SUCCESS" \
      "Installed; waiting for configuration (HTTP 404). Setup will retry each minute." \
      "Setup finished.")" "installation output"
    expect_eq "$(wine_noise_removed "$out/stderr")" "" "installation standard error"
    cp "$out/stdout" "$out/install.stdout"

    # The machine afterwards, as Wine's service manager and registry hold it. (Wine's service
    # manager stores a new command line as REG_SZ and keeps failure actions out of the registry:
    # those two are left to the bench.)
    service_key='HKLM\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf'
    exe='C:\Program Files\Brindlecove\telegraf\1.40.2\telegraf.exe'
    config_url="http://127.0.0.1:$port/agent/v1/telegraf/config"
    service_exists brindlecove-telegraf || fail "no service brindlecove-telegraf"
    expect_eq "$(reg_value "$service_key" ImagePath)" \
      "\"$exe\" --service-name brindlecove-telegraf --config \"$config_url\" --config-url-watch-interval 1m --config-url-retry-attempts -1" \
      "service command line"
    expect_eq "$(reg_value "$service_key" Start)" 0x2 "start type"
    expect_eq "$(reg_value "$service_key" DisplayName)" "Telegraf (Brindlecove)" "display name"
    expect_eq "$(reg_value "$service_key" Environment)" \
      "TELEGRAF_CONTROLLER_TOKEN=${collector_token}\\0BRINDLECOVE_INSTANCE_ID=inst-telegraf-0001" "service environment"
    expect_eq "$(reg_value "$service_key" FailureActionsOnNonCrashFailures)" 0x1 "failure flag"
    wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf' >/dev/null 2>&1 ||
      fail "no event source"
    uninstall_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-telegraf'
    removal_copy="$program_files/Brindlecove/telegraf/setup.exe"
    expect_eq "$(reg_value "$uninstall_key" UninstallString)" \
      '"C:\Program Files\Brindlecove\telegraf\setup.exe" --uninstall telegraf' "uninstall command"
    "$IMAGE_TOOL" check-removal-copy "$images/telegraf setup.exe" "$removal_copy" || fail "removal copy"
    cmp -s "$program_files/Brindlecove/telegraf/1.40.2/telegraf.exe" <(python3 -c '
import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("telegraf-1.40.2/telegraf.exe"))' \
      "$out/archives/telegraf-1.40.2_windows_amd64.zip") || fail "staged executable"
    state="$program_data/Brindlecove/telegraf/installation.json"
    expect_eq "$(json_get "$state" 'json.dumps(d, sort_keys=True)')" \
      "{\"agent_url\": \"http://127.0.0.1:$port//\", \"config_url\": \"$config_url\", \"instance_id\": \"inst-telegraf-0001\", \"mode\": \"enroll\", \"proxy\": {\"bypass\": [], \"source\": \"none\", \"url\": \"\"}, \"token\": \"$collector_token\", \"user_agent\": \"Telegraf/1.40.2\"}" \
      "state file"
    grep -q '[[:space:]]' "$state" && fail "state file is not compact"
    # What the fake layer kept for the parts Wine lacks.
    expect_eq "$(json_get "$out/shims.json" 'd["security"]["HKLM:\\SYSTEM\\CurrentControlSet\\Services\\brindlecove-telegraf"]')" \
      "O:BAG:SYD:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)" "security of the service key"
    expect_eq "$(json_get "$out/shims.json" 'd["security"]["C:\\ProgramData\\Brindlecove\\telegraf"]')" \
      "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" "security of the data directory"
    expect_eq "$(json_get "$out/shims.json" '[(a["Execute"], a["Argument"]) for t in d["tasks"].values() for a in t["actions"]]')" \
      "[('C:\\\\Program Files\\\\Brindlecove\\\\telegraf\\\\setup.exe', '--activate telegraf --quiet')]" "activation task"
    # What the server saw: one enrollment with the enrollment token, one probe with the collector's.
    expect_eq "$(python3 - "$out/requests.jsonl" "$token" "$collector_token" <<'PY'
import json, sys
seen = []
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r["path"].startswith("/agent/"):
        auth = r["headers"].get("Authorization", "")
        who = {"Bearer " + sys.argv[2]: "enrollment", "Bearer " + sys.argv[3]: "collector"}.get(auth, auth)
        body = json.loads(r["body"]) if r["body"] else None
        if body and isinstance(body.get("hostname"), str) and body["hostname"]:
            body["hostname"] = "<this machine>"
        seen.append(f'{r["method"]} {r["path"]} {who} {body and sorted(body.items())} {r["headers"].get("User-Agent", "") if r["method"] == "GET" else ""}')
print("\n".join(seen))
PY
)" "POST /agent/v1/telegraf/enroll enrollment [('arch', 'x86_64'), ('hostname', '<this machine>'), ('os', 'windows'), ('telegraf_version', '1.40.2')] 
GET /agent/v1/telegraf/config collector None Telegraf/1.40.2" "server requests"

    run "$removal_copy" --console --uninstall telegraf
    expect_eq "$rc" 0 "removal exit code"
    expect_eq "$(cat "$out/stdout")" "$(printf '%s\n' \
      "Telegraf setup for Windows amd64." \
      "Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes." \
      "Protected enrollment state was retained for repair. Use --purge to remove credentials." \
      "Setup finished.")" "removal output"
    cp "$out/stdout" "$out/remove.stdout"
    service_exists brindlecove-telegraf && fail "the service is still there"
    wine reg query "$service_key" >/dev/null 2>&1 && fail "the service key is still there"
    wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the removal entry is still there"
    wine reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf' >/dev/null 2>&1 &&
      fail "the event source is still there"
    expect_eq "$(json_get "$out/shims.json" 'len(d["tasks"])')" 0 "tasks left"
    expect_eq "$(ls "$program_files/Brindlecove/telegraf")" "setup.exe" "program directory after removal"
    [[ -f "$state" ]] || fail "the state file was not kept"

    run "$removal_copy" --console --uninstall telegraf --purge
    expect_eq "$rc" 0 "purge exit code"
    expect_eq "$(cat "$out/stdout")" "$(printf '%s\n' \
      "Telegraf setup for Windows amd64." \
      "Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes." \
      "Setup finished.")" "purge output"
    [[ -e "$program_data/Brindlecove/telegraf" ]] && fail "the data directory was not purged"
    end_session
    stop_server
    # No token on any output stream.
    grep -l -F -e "$token" -e "$collector_token" "$out"/*.stdout "$out/stderr" && fail "a token reached an output stream"
    ;;

  hung_start)
    # A collector whose service never leaves its start: the activation run gives up within its
    # limit, and the removal ends the hung process by the id the service manager reports.
    start_server || exit 1
    start_session
    reset_machine
    run "$images/telegraf setup.exe" --console
    expect_eq "$rc" 0 "installation exit code"
    cp "$BIN/hung-start-service.exe" "$program_files/Brindlecove/telegraf/1.40.2/telegraf.exe" || fail "cannot place the service"
    # From now on the server hands out the configuration.
    python3 - "$out/scenario.json" <<'PY'
import json, sys
with open(sys.argv[1]) as handle:
    scenario = json.load(handle)
scenario["routes"]["GET /agent/v1/telegraf/config"] = {"status": 200, "body": "[agent]\n"}
with open(sys.argv[1], "w") as handle:
    json.dump(scenario, handle)
PY
    removal_copy="$program_files/Brindlecove/telegraf/setup.exe"
    run "$removal_copy" --console --activate telegraf
    expect_eq "$rc" 1 "activation exit code"
    expect_eq "$(cat "$out/stdout")" "$(printf '%s\n' \
      "Telegraf setup for Windows amd64." \
      "Setup failed: The brindlecove-telegraf service did not reach the running state within 30 seconds." \
      "Correct the problem and run the same installer again. Existing enrollment state is retained.")" "activation output"
    cp "$out/stdout" "$out/activate.stdout"
    wine sc query brindlecove-telegraf 2>/dev/null | tr -d '\r' | grep -q 'STATE.*START_PENDING' || fail "the service is not in its start"
    # The next minute's run tries again.
    expect_eq "$(json_get "$out/shims.json" '"Brindlecove-telegraf-activation" in d["tasks"]')" True "activation task kept"

    run "$removal_copy" --console --uninstall telegraf --purge
    expect_eq "$rc" 0 "removal exit code"
    expect_eq "$(cat "$out/stdout")" "$(printf '%s\n' \
      "Telegraf setup for Windows amd64." \
      "Ended the brindlecove-telegraf service process, which was hanging in its start." \
      "Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes." \
      "Setup finished.")" "removal output"
    cp "$out/stdout" "$out/remove.stdout"
    service_exists brindlecove-telegraf && fail "the service is still there"
    expect_eq "$(json_get "$out/shims.json" 'len(d["tasks"])')" 0 "tasks left"
    expect_eq "$(ls "$program_files/Brindlecove/telegraf")" "setup.exe" "program directory after removal"
    end_session
    stop_server
    grep -l -F -e "$token" -e "$collector_token" "$out"/*.stdout "$out/stderr" && fail "a token reached an output stream"
    ;;

  agent_runner)
    # The service's own agent: the script has the setup executable write out the runner and the
    # removal copy, and the runner installs a real service in Wine's service manager.
    # Installed as a deployment tool does, quietly: its lines are in the log, which Notepad reads
    # (UTF-8 without byte-order mark, CRLF).
    start_session
    reset_machine
    run "$images/agent setup.exe" --quiet
    expect_eq "$rc" 0 "installation exit code"
    expect_eq "$(cat "$out/stdout")" "" "quiet installation output"
    expect_eq "$(wine_noise_removed "$out/stderr")" "" "installation standard error"
    log="$program_data/Brindlecove/brindlecove-agent/setup.log"
    expect_eq "$(python3 - "$log" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
if data.startswith(b"\xef\xbb\xbf"):
    print("byte-order mark")
elif data.replace(b"\r\n", b"").find(b"\n") >= 0 or data.replace(b"\r\n", b"").find(b"\r") >= 0 or not data.endswith(b"\r\n"):
    print("not CRLF throughout")
else:
    lines = data.decode("utf-8").split("\r\n")[:-1]
    if re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ install brindlecove-agent, setup 1\.0\.0", lines[0]):
        lines[0] = "<header>"
    print("\n".join(lines))
PY
)" "$(printf '%s\n' \
      "<header>" \
      "Brindlecove Agent setup for Windows amd64." \
      "Installed the service brindlecove-agent; it is running." \
      "Installed. Confirm enrollment and health in Fleet > Agents." \
      "Setup finished." \
      "Exit code 0.")" "installation log"
    cp "$log" "$out/install.stdout"
    agent_dir="$program_files/Brindlecove/brindlecove-agent"
    wine sc query brindlecove-agent 2>/dev/null | tr -d '\r' | grep -q 'STATE.*RUNNING' || fail "the service is not running"
    cmp -s "$agent_dir/brindlecove-agent.exe" "$BIN/brindlecove-agent.exe" || fail "the written runner differs from the build's"
    "$IMAGE_TOOL" check-removal-copy "$images/agent setup.exe" "$agent_dir/setup.exe" || fail "removal copy"
    expect_eq "$(reg_value 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-brindlecove-agent' DisplayVersion)" \
      1.0.0 "version in the removal entry"
    expect_eq "$(cat "$program_data/Brindlecove/brindlecove-agent/installation.json")" \
      "{\"agent_url\":\"http://127.0.0.1:$port/\",\"mode\":\"enroll\",\"proxy\":{\"source\":\"none\",\"url\":\"\",\"bypass\":[]}}" "state file"
    # The enrollment token reached the runner through its environment only: nothing outside the
    # protected data directory holds it.
    grep -r -l -a -F "$token" "$program_files" && fail "the enrollment token is stored outside the data directory"

    run "$agent_dir/setup.exe" --console --uninstall brindlecove-agent --purge
    expect_eq "$rc" 0 "removal exit code"
    expect_eq "$(head -n1 "$out/stdout")" "Brindlecove Agent setup for Windows amd64." "first removal line"
    grep -q -x -E 'Removed the service brindlecove-agent\..*' "$out/stdout" || fail "the runner did not remove its service"
    expect_eq "$(tail -n2 "$out/stdout")" "$(printf '%s\n' \
      "Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes." \
      "Setup finished.")" "last removal lines"
    cp "$out/stdout" "$out/remove.stdout"
    service_exists brindlecove-agent && fail "the service is still there"
    expect_eq "$(ls "$agent_dir")" "setup.exe" "program directory after removal"
    [[ -e "$program_data/Brindlecove/brindlecove-agent" ]] && fail "the data directory was not purged"
    end_session
    # The registry files are complete once the session has ended.
    grep -l -a -F "$token" "$WINEPREFIX"/*.reg && fail "the enrollment token is in the registry"
    grep -l -F -e "$token" "$out"/*.stdout "$out/stderr" && fail "the token reached an output stream"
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
