#!/usr/bin/env bash
# The demonstration: what the distributable does today, run for real.
#   1. The Windows executable under Wine: version, help, and a rejected command line.
#   2. A prepared copy (a profile stamped into the template), its removal copy and the agent
#      runner written out, all under Wine.
#   3. The installation script itself, run by the native build of the same executable on a
#      simulated Windows: PowerShell 7 with the test bench's fake Windows layer stands in for
#      Windows PowerShell 5.1, and the prepared copy's profile drives the run.
# Expects ./build.sh to have built both presets; scripts/env.sh sets the Wine environment.
#   demo.sh [WINDOWS_BUILD NATIVE_BIN DEMO]   (default: build/windows build/native/bin build/demo)
set -euo pipefail
caller="$PWD"
from_caller() { if [[ "$1" == /* ]]; then echo "$1"; else echo "$caller/$1"; fi; }
cd "$(dirname "$0")/.."
source scripts/env.sh

windows_build="$PWD/build/windows" native_bin="$PWD/build/native/bin" demo="$PWD/build/demo"
if (($# == 3)); then
  windows_build="$(from_caller "$1")" native_bin="$(from_caller "$2")" demo="$(from_caller "$3")"
fi
win_bin="$windows_build/bin"
rm -rf "$demo"
mkdir -p "$demo"

# The roots that the build checked its signatures against: the development certificate when it
# signed with that, else the release settings' own (BRINDLECOVE_SIGNING_CA_FILE and
# BRINDLECOVE_TIMESTAMP_CA_FILE), else the system's. CRL distribution points are not fetched.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$windows_build/CMakeCache.txt" 2>/dev/null | head -n 1; }
verify_roots=(-ignore-cdp)
if [ -z "$(cached BRINDLECOVE_SIGNING_PKCS12)$(cached BRINDLECOVE_SIGNING_PKCS11_MODULE)$(cached BRINDLECOVE_SIGNING_COMMAND)" ]; then
  verify_roots+=(-CAfile "$windows_build/signing/development-code-signing.pem")
else
  signing_ca="$(cached BRINDLECOVE_SIGNING_CA_FILE)" timestamp_ca="$(cached BRINDLECOVE_TIMESTAMP_CA_FILE)"
  if [ -n "$signing_ca" ]; then verify_roots+=(-CAfile "$signing_ca"); fi
  if [ -n "$timestamp_ca" ]; then verify_roots+=(-TSA-CAfile "$timestamp_ca"); fi
fi

say() { printf '\n--- %s\n' "$*"; }
show() { sed 's/^/    /' "$@"; }
win_path() { printf 'Z:%s' "${1//\//\\}"; }
# A GUI-subsystem program: its output goes to the handles it inherits.
wine_run() { local rc=0; timeout 120 wine "$@" >"$demo/out" 2>"$demo/err" || rc=$?; show "$demo/out" "$demo/err"; echo "    (exit code $rc)"; }

unset DISPLAY WAYLAND_DISPLAY
[ -f "$WINEPREFIX/system.reg" ] || { timeout 300 wineboot --init >/dev/null 2>&1; wineserver --wait; }

say "The distributable: ${win_bin#"$PWD/"}/brindlecove-setup.exe ($(stat -c %s "$win_bin/brindlecove-setup.exe") bytes)"
wine_run "$win_bin/brindlecove-setup.exe" --version
say "brindlecove-setup.exe --help"
wine_run "$win_bin/brindlecove-setup.exe" --help
say "brindlecove-setup.exe --purge (rejected: exit code 2)"
wine_run "$win_bin/brindlecove-setup.exe" --purge --console

say "A prepared copy carrying this profile:"
token="bce_demo-enrollment-token"
printf '{"format":1,"agent":"telegraf","agent_url":"http://127.0.0.1:47900/","enrollment_token":"%s"}\n' "$token" >"$demo/profile.json"
show "$demo/profile.json"
"$native_bin/brindlecove-tag" make-template "$win_bin/brindlecove-setup.exe" "$demo/template.exe"
"$native_bin/brindlecove-tag" stamp "$demo/template.exe" "$demo/profile.json" "$demo/prepared.exe"
say "brindlecove-tag show prepared.exe (what the operator sees; the token stays masked)"
"$native_bin/brindlecove-tag" show "$demo/prepared.exe" | show
say "osslsigncode verify prepared.exe: the stamped copy keeps the build's signature"
if ! osslsigncode verify "${verify_roots[@]}" -in "$demo/prepared.exe" >"$demo/verify" 2>&1; then
  show "$demo/verify"
  echo "    the prepared copy's signature does not verify against the roots the build used" >&2
  exit 1
fi
grep -E '^(Signature verification|Number of verified signatures|Timestamp Server Signature verification)' "$demo/verify" | show

say "prepared.exe --write-uninstaller setup.exe: a copy without the profile"
wine_run "$demo/prepared.exe" --write-uninstaller "$(win_path "$demo/setup.exe")"
echo "    bytes that differ from prepared.exe: $(cmp -l "$demo/prepared.exe" "$demo/setup.exe" | wc -l)"
if grep -q -a -F "$token" "$demo/setup.exe"; then echo "    the removal copy still holds the token!"; exit 1; fi
echo "    the removal copy holds no enrollment token"
say "setup.exe --console (the removal copy cannot install)"
wine_run "$demo/setup.exe" --console

say "prepared.exe --extract-runner brindlecove-agent.exe"
wine_run "$demo/prepared.exe" --extract-runner "$(win_path "$demo/brindlecove-agent.exe")"
cmp -s "$demo/brindlecove-agent.exe" "$win_bin/brindlecove-agent.exe" && echo "    identical to the agent runner that was built"

say "The installation script on a simulated Windows (native executable, PowerShell 7, fake Windows layer)"
sysroot="$demo/windows/"
mkdir -p "$demo/Program Files" "$demo/ProgramData"
setup/tests/script/simulated_windows.sh "$sysroot" pwsh
# The simulated machine knows the vendors' programs as stand-ins (setup/tests/script/Bench.psm1):
# Alloy's installer and uninstaller, Elastic Agent, and the agent runner's service commands.
pwsh -NoProfile -NonInteractive -Command "Import-Module '$PWD/setup/tests/script/Bench.psm1'
  \$machine = [pscustomobject]@{ ProgramFiles = '$demo/Program Files' }
  ConvertTo-Json -Depth 32 @{ programs = (New-VendorPrograms \$machine) }" >"$demo/machine.json"
image="$demo/prepared.exe"
simulated() {
  local rc=0
  env SystemRoot="$sysroot" ProgramFiles="$demo/Program Files" ProgramData="$demo/ProgramData" \
    BRINDLECOVE_FAKE_MACHINE="$demo/machine.json" BRINDLECOVE_FAKE_LOCK_PREFIX="demo-" \
    BRINDLECOVE_NATIVE_IMAGE="$image" NO_COLOR=1 \
    "$native_bin/brindlecove-setup" "$@" >"$demo/out" 2>"$demo/err" || rc=$?
  show "$demo/out" "$demo/err"
  echo "    (exit code $rc)"
}
# What the simulated machine holds for the Telegraf service and its activation task.
machine_report() {
  python3 - "$demo/machine.json" <<'PY'
import json, sys
machine = json.load(open(sys.argv[1], encoding="utf-8"))
service = (machine.get("services") or {}).get("brindlecove-telegraf")
print("    service brindlecove-telegraf:", f"{service['status']}, start type {service['startType']}" if service else "none")
for name, task in sorted((machine.get("tasks") or {}).items()):
    action = task["actions"][0]
    print(f"    task {name}: {action['Execute']} {action['Argument']}")
PY
}

# Loopback stand-ins for the outside world: the vendors' archive server (the local catalog's
# port) and the Brindlecove agent listener named by the profile, with scripted answers.
catalog_port="${BRINDLECOVE_CATALOG_PORT:-47831}"
python3 setup/tests/script/demo_archives.py serve --port "$catalog_port" >"$demo/archives.log" 2>&1 &
archives_pid=$!
listener_answers() {
  cat >"$demo/listener.json" <<EOF
{"routes": {"POST /agent/v1/telegraf/enroll": {"status": 200, "json": {"token": "bca_demo-collector-token", "instance_id": "demo-instance-1"}},
            "GET /agent/v1/telegraf/config": {"status": $1, "body": "$2"},
            "POST /agent/v1/alloy/enroll": {"status": 200, "json": {"token": "bcy_demo-alloy-agent-token", "instance_id": "demo-alloy-1",
              "bootstrap": "remotecfg {\n  url = \"http://127.0.0.1:47900/alloy\"\n}\n", "flags": ["--disable-reporting"]}}}}
EOF
}
listener_answers 503 "configuration not rendered yet"
python3 setup/tests/script/fake_http.py --scenario "$demo/listener.json" --log "$demo/listener-requests.jsonl" \
  --port-file "$demo/listener.port" --port 47900 --lifetime 600 &
listener_pid=$!
trap 'kill "$archives_pid" "$listener_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  if [ -f "$demo/listener.port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$catalog_port") 2>/dev/null; then break; fi
  sleep 0.1
done

# A prepared copy for another agent kind, from the same template.
prepare_for() {
  printf '{"format":1,"agent":"%s","agent_url":"http://127.0.0.1:47900/","enrollment_token":"%s"}\n' "$1" "$token" >"$demo/profile-$1.json"
  "$native_bin/brindlecove-tag" stamp "$demo/template.exe" "$demo/profile-$1.json" "$demo/prepared-$1.exe"
  image="$demo/prepared-$1.exe"
}

say "brindlecove-setup --console (install from the prepared copy's profile; the server answers 503 for the configuration)"
simulated --console
machine_report
listener_answers 200 "[agent]"
say "The activation task's next run once the server answers 200: --activate telegraf --quiet (the native build stands in for the removal copy)"
simulated --activate telegraf --quiet
machine_report
say "brindlecove-setup --uninstall telegraf --console"
simulated --uninstall telegraf --console

prepare_for alloy
say "A copy prepared for Grafana Alloy: brindlecove-setup --console (enrolls, runs the stand-in upstream installer)"
simulated --console
say "The same copy again: the identity is kept, the arguments are rewritten and the service restarted"
simulated --console
prepare_for brindlecove-agent
say "A copy prepared for the agent runner: brindlecove-setup --console (writes the runner, which installs itself)"
simulated --console
image="$demo/prepared.exe"
say "brindlecove-setup --activate alloy --console (refused before anything runs)"
simulated --activate alloy --console
say "brindlecove-setup --uninstall alloy --console"
simulated --uninstall alloy --console
say "brindlecove-setup --uninstall brindlecove-agent --purge --console"
simulated --uninstall brindlecove-agent --purge --console
say "What the script left on the simulated machine"
(cd "$demo" && find "ProgramData" "Program Files" | sed 's/^/    /')
echo
echo "The demonstration's files are in ${demo#"$PWD/"}."
