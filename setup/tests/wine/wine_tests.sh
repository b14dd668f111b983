#!/usr/bin/env bash
# The Windows setup executable under Wine, one case per call: wine_tests.sh CASE.
# CTest passes BIN (the Windows executables), TAG_TOOL (brindlecove-tag), IMAGE_TOOL (native
# helper), SIGNING_CERT (the certificate the build signed with), WORK (scratch folder) and
# WINEPREFIX (the tests' own prefix).
set -uo pipefail
case_name="$1"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

ps_dir="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0"
images="$WORK/images"
out="$WORK/$case_name"
token="bce_wine_test_token_0001"
# Where an installation puts the copy of itself that its script calls back.
copy_pattern='^C:\\windows\\Temp\\(brindlecove-setup-[0-9a-f]{32})\\brindlecove-setup\.exe$'
failures=0

source "$(dirname "$0")/wine_common.sh"
playback() { printf '%s\n' "$@" >"$out/playback"; export BRINDLECOVE_STANDIN_PLAYBACK="$(win "$out/playback")"; }
report() { python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$out/report" "$1"; }
# osslsigncode's verdict on a file signed by this build: the digest matches and the chain ends in
# the build's certificate.
signature_valid() { osslsigncode verify -CAfile "$SIGNING_CERT" -in "$1" >"$out/verify" 2>&1 && grep -q -x "Signature verification: ok" "$out/verify"; }
# The lines of a file other than those listed after it, in order.
lines_without() { local f="$1"; shift; grep -v -x -F "${@/#/-e}" "$f" || true; }

# From a relay trace: the calls that the thread which created the file "<target>.<pid>.new" made
# on that file, up to its move into place; repeats of one call counted once.
calls_on_new_file() {
  python3 - "$1" <<'EOF'
import re, sys
thread = handle = None
calls = []
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"([0-9a-f]{4}):(Call|Ret) +KERNEL32\.(\w+)\((.*?)\)(?: retval=([0-9a-f]+))?", line)
    if not m:
        continue
    tid, kind, name, args, retval = m.groups()
    if thread is None:
        if kind == "Call" and name == "CreateFileW" and '.new"' in args:
            thread = tid
        continue
    if tid != thread:
        continue
    if kind == "Ret":
        if name == "CreateFileW" and handle is None:
            handle = retval
        continue
    if name in ("WriteFile", "FlushFileBuffers") and args.split(",")[0] != handle:
        continue
    if not calls or calls[-1] != name:
        calls.append(name)
    if name == "MoveFileExW":
        break
print(" ".join(calls))
EOF
}

setup_fixture() {
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    timeout 300 wine wineboot --init >/dev/null 2>&1
    timeout 120 wineserver --wait
  fi
  mkdir -p "$ps_dir" "$images"
  cp "$BIN/standin-powershell.exe" "$ps_dir/powershell.exe"
  printf '{"format":1,"agent":"telegraf","agent_url":"https://brindlecove.example:8443/Agent/","enrollment_token":"%s"}\n' \
    "$token" >"$images/profile.json"
  # As an operator's server makes them: a template of the signed build, stamped copies; and the
  # same through the unsigned carrier.
  "$TAG_TOOL" make-template "$BIN/brindlecove-setup.exe" "$images/template.exe" &&
    "$TAG_TOOL" stamp "$images/template.exe" "$images/profile.json" "$images/prepared.exe" &&
    rm -f "$images/unsigned.exe" &&
    osslsigncode remove-signature -in "$BIN/brindlecove-setup.exe" -out "$images/unsigned.exe" >/dev/null &&
    "$TAG_TOOL" make-template "$images/unsigned.exe" "$images/unsigned-template.exe" &&
    "$TAG_TOOL" stamp "$images/unsigned-template.exe" "$images/profile.json" "$images/prepared-unsigned.exe" ||
    fail "cannot prepare the images"
}

rm -rf "$out"
mkdir -p "$out"
export BRINDLECOVE_STANDIN_REPORT="$(win "$out/report")"
unset BRINDLECOVE_STANDIN_PLAYBACK
setup="$BIN/brindlecove-setup.exe"

case "$case_name" in
  setup)
    setup_fixture
    ;;

  help)
    run "$setup" --help
    expect_eq "$rc" 0 "exit code"
    expect_eq "$(head -n1 "$out/stdout")" "Install and connect an agent to Brindlecove" "first line"
    grep -q -- "--uninstall UNINSTALL" "$out/stdout" || fail "no --uninstall UNINSTALL"
    grep -q -- "--extract-runner\|--write-uninstaller\|--activate\|--watch" "$out/stdout" && fail "hidden option shown"
    grep -q $'\r' "$out/stdout" && fail "carriage return in the output"
    expect_eq "$(wc -c <"$out/stderr")" 0 "standard error size"
    ;;

  version)
    run "$setup" -V
    expect_eq "$rc" 0 "exit code"
    grep -q -x -E '1\.0\.0 \([0-9a-f]{12}\)' "$out/stdout" || fail "version text [$(cat "$out/stdout")]"
    expect_eq "$(wc -l <"$out/stdout")" 1 "version lines"
    ;;

  rejected_command_lines)
    for args in "--bogus" "--purge" "--quiet --bogus" "--console -q" "telegraf" "--uninstall" "--bogus --help" \
                "--quiet=true --uninstall vector" "--uninstall vector --purge=false"; do
      # shellcheck disable=SC2086
      run "$setup" $args
      expect_eq "$rc" 2 "exit code of [$args]"
      expect_eq "$(wc -c <"$out/stdout")" 0 "standard output of [$args]"
      # With --quiet or --console written, the parser's text goes to standard error, not a box.
      if [[ " $args " == *" --quiet "* || " $args " == *" --console "* ]]; then
        [[ -s "$out/stderr" ]] || fail "no error text on standard error for [$args]"
      else
        expect_eq "$(wc -c <"$out/stderr")" 0 "standard error of [$args]"
      fi
    done
    ;;

  extract_runner)
    truncate -s 40M "$out/agent.exe"
    run "$setup" --extract-runner "$(win "$out/agent.exe")" --uninstall telegraf
    expect_eq "$rc" 0 "exit code"
    cmp -s "$out/agent.exe" "$BIN/brindlecove-agent.exe" || fail "written runner differs from the embedded image"
    signature_valid "$out/agent.exe" || fail "the written runner's signature [$(cat "$out/verify")]"
    run "$setup" --console --extract-runner "$(win "$out/no/such/dir/agent.exe")"
    expect_eq "$rc" 1 "exit code for a missing directory"
    grep -q -E '^Setup failed: .+ \(os error 3\)$' "$out/stderr" || fail "missing directory message [$(cat "$out/stderr")]"
    [[ -e "$out/no" ]] && fail "a directory was created"
    ;;

  write_uninstaller)
    for source in prepared prepared-unsigned; do
      run "$images/$source.exe" --write-uninstaller "$(win "$out/$source-copy.exe")"
      expect_eq "$rc" 0 "exit code ($source)"
      "$IMAGE_TOOL" check-removal-copy "$images/$source.exe" "$out/$source-copy.exe" || fail "removal copy of $source"
      run "$out/$source-copy.exe" --write-uninstaller "$(win "$out/$source-copy2.exe")"
      expect_eq "$rc" 0 "exit code of the copy's copy ($source)"
      cmp -s "$out/$source-copy.exe" "$out/$source-copy2.exe" || fail "a copy of a copy differs ($source)"
    done
    cmp -s "$out/prepared-copy.exe" "$images/template.exe" || fail "the removal copy differs from the template"
    signature_valid "$out/prepared-copy.exe" || fail "the removal copy's signature [$(cat "$out/verify")]"
    run "$out/prepared-copy.exe" --console
    expect_eq "$rc" 1 "exit code of the removal copy without options"
    expect_eq "$(cat "$out/stderr")" \
      "Setup failed: installer template: installer is not configured; download it from the enrollment dialog" \
      "removal copy without options"
    [[ -e "$out/report" ]] && fail "PowerShell was started by the removal copy"
    ;;

  flushed_before_rename)
    # NTFS journals a rename, not the data: each file is flushed before it gets its name, or a
    # power cut can leave the name on a file of zeros. Wine's relay trace of the calls on the
    # file written beside the target shows their order.
    wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
      /d 'KERNEL32.CreateFileW;KERNEL32.WriteFile;KERNEL32.FlushFileBuffers;KERNEL32.MoveFileExW' /f >/dev/null 2>&1
    for operation in --extract-runner --write-uninstaller; do
      WINEDEBUG=+relay run "$images/prepared.exe" "$operation" "$(win "$out/written.exe")"
      expect_eq "$rc" 0 "$operation: exit code"
      expect_eq "$(calls_on_new_file "$out/stderr")" "WriteFile FlushFileBuffers MoveFileExW" "$operation: calls on the new file"
    done
    wine reg delete 'HKCU\Software\Wine\Debug' /v RelayInclude /f >/dev/null 2>&1
    ;;

  repair_over_running_copy)
    # A repair writes the removal copy while a minute task runs the old one from the same path.
    mkdir -p "$out/program"
    copy="$out/program/setup.exe"
    run "$images/prepared-unsigned.exe" --console --write-uninstaller "$(win "$copy")"
    expect_eq "$rc" 0 "exit code of the first copy"
    playback "out watching" "wait-file $(win "$out/gate")" "out still here" "exit 7"
    (timeout 120 wine "$BIN/exit-code-probe.exe" "$(win "$out/old-code")" "$(win "$copy")" --console --activate vector \
      >"$out/old-stdout" 2>"$out/old-stderr") &
    old=$!
    for _ in $(seq 600); do [[ -e "$out/report" ]] && break; sleep 0.1; done
    [[ -e "$out/report" ]] || fail "the old copy did not start its script"
    run "$images/prepared.exe" --console --write-uninstaller "$(win "$copy")"
    expect_eq "$rc" 0 "exit code of the repair's copy"
    expect_eq "$(cat "$out/stderr")" "" "the repair's standard error"
    "$IMAGE_TOOL" check-removal-copy "$images/prepared.exe" "$copy" || fail "the new removal copy"
    touch "$out/gate"
    wait "$old"
    expect_eq "$(tr -d '\r\n' <"$out/old-code" 2>/dev/null)" 7 "the old copy's exit code"
    expect_eq "$(cat "$out/old-stdout")" $'watching\nstill here' "the old copy's lines"
    expect_eq "$(ls "$out/program" | grep -c -v -x -e setup.exe -e '.*\.old')" 0 "files left beside the copy"
    ;;

  callback_runs_what_was_checked)
    # Whoever started the setup (from their Downloads, an administrator having typed the
    # credentials) tries to rename the running file aside and put a program of their own at its
    # name while the script runs; the script then calls the setup back as it does. The file is
    # held from the start, so none of it happens, and the callbacks run a copy of what the setup
    # checked: the runner they write is the embedded one, the removal copy the cleared profile.
    mkdir -p "$out/downloads"
    started="$out/downloads/brindlecove-setup.exe"
    cp "$images/prepared.exe" "$started"
    playback "move $(win "$started") $(win "$out/downloads/aside.exe")" "plant $(win "$started")" \
      "callback --console --extract-runner $(win "$out/runner.exe")" \
      "callback --console --write-uninstaller $(win "$out/removal-copy.exe")" \
      "write $(win "$started")" "delete $(win "$started")" \
      "write %BRINDLECOVE_SETUP_EXE%" "move %BRINDLECOVE_SETUP_EXE%\\.. $(win "$out/folder-aside")" "exit 0"
    BRINDLECOVE_STANDIN_PLANTED="$(win "$out/planted.log")" run "$started" --console
    expect_eq "$rc" 0 "exit code"
    expect_eq "$(sed -E 's/ \(error [0-9]+\)$//' "$out/stdout")" \
      "$(printf '%s\n' "move: refused" "plant: refused" "callback: exit 0" "callback: exit 0" "write: refused" \
        "delete: refused" "write: refused" "move: refused")" \
      "what the script could do"
    [[ -e "$out/planted.log" ]] && fail "the planted program ran: $(cat "$out/planted.log")"
    cmp -s "$started" "$images/prepared.exe" || fail "the file the setup was started from changed"
    cmp -s "$out/runner.exe" "$BIN/brindlecove-agent.exe" || fail "the runner written is not the embedded one"
    cmp -s "$out/removal-copy.exe" "$images/template.exe" || fail "the removal copy is not the prepared copy cleared"
    setup_exe="$(report 'r["setup_exe"]')"
    if [[ "$setup_exe" =~ $copy_pattern ]]; then
      [[ -e "$WINEPREFIX/drive_c/windows/temp/${BASH_REMATCH[1]}" ]] && fail "the copy's folder is left after the run"
    else
      fail "BRINDLECOVE_SETUP_EXE [$setup_exe]"
    fi
    ;;

  unconfigured_template)
    run "$images/template.exe" --console
    expect_eq "$rc" 1 "exit code"
    expect_eq "$(cat "$out/stderr")" \
      "Setup failed: installer template: installer is not configured; download it from the enrollment dialog" "stderr"
    expect_eq "$(tail -c1 "$out/stderr" | od -An -c | tr -d ' ')" '\n' "stderr ends in LF"
    expect_eq "$(wc -c <"$out/stdout")" 0 "stdout size"
    [[ -e "$out/report" ]] && fail "PowerShell was started"
    ;;

  prepared_console)
    playback "out installing Telegraf" "err a warning" "exit 0"
    run "$images/prepared.exe" --console
    expect_eq "$rc" 0 "exit code"
    expect_eq "$(lines_without "$out/stdout" "a warning")" "installing Telegraf" "script lines"
    grep -q -x "a warning" "$out/stdout" || fail "standard error line not forwarded"
    expect_eq "$(wc -c <"$out/stderr")" 0 "stderr size"
    expect_eq "$(report 'r["problems"]')" "[]" "stand-in problems"
    expect_eq "$(report 'r["argument_count"]')" 7 "argument count"
    # Not the file it was started from: a copy of its own, in a folder of the Windows folder's Temp.
    [[ "$(report 'r["setup_exe"]')" =~ $copy_pattern ]] || fail "BRINDLECOVE_SETUP_EXE [$(report 'r["setup_exe"]')]"
    expect_eq "$(report 'r["setup_exe_exists"]')" True "BRINDLECOVE_SETUP_EXE exists"
    expect_eq "$(report 'json.dumps(r["request"], sort_keys=True)')" \
      '{"action": "install", "agent": "telegraf", "profile": {"agent": "telegraf", "agent_url": "https://brindlecove.example:8443/Agent/", "enrollment_token": "[redacted]", "format": 1, "mode": "enroll"}}' \
      "request"
    expect_eq "$(report 'r["token_length"]')" "${#token}" "token length"
    grep -q "$token" "$out/stdout" "$out/stderr" && fail "token on an output stream"
    ;;

  script_output)
    playback "outraw 610d0a" "out" "out ünï" "err e1" "err e2" "outraw 62" "exit 3"
    run "$setup" --console --activate vector
    expect_eq "$rc" 3 "exit code"
    expect_eq "$(lines_without "$out/stdout" e1 e2 | od -An -c | tr -s ' ')" "$(printf 'a\n\nünï\nb\n' | od -An -c | tr -s ' ')" \
      "standard output lines"
    expect_eq "$(grep -x -e e1 -e e2 "$out/stdout" | tr '\n' ' ')" "e1 e2 " "standard error lines"
    grep -q $'\r' "$out/stdout" && fail "carriage return in the output"
    expect_eq "$(wc -c <"$out/stderr")" 0 "stderr size"
    expect_eq "$(report 'r["problems"]')" "[]" "stand-in problems"
    expect_eq "$(report 'json.dumps(r["request"], sort_keys=True)')" '{"action": "activate", "agent": "vector"}' "request"
    ;;

  invalid_output_and_crash_status)
    playback "outraw 6f6b0a" "outraw ff0a" "out lost" "err still" "exit 0xC0000005"
    run "$setup" --console --activate telegraf
    expect_eq "$rc" -1073741819 "exit code"
    grep -q -x ok "$out/stdout" || fail "line before the invalid one missing"
    grep -q -x still "$out/stdout" || fail "standard error stopped too"
    grep -q lost "$out/stdout" && fail "line after the invalid one forwarded"
    expect_eq "$(report 'json.dumps(r["request"], sort_keys=True)')" '{"action": "activate", "agent": "telegraf"}' "request"
    ;;

  powershell_ends_unread)
    # PowerShell ends before it reads the envelope (more than a pipe holds): its own lines and
    # exit code are what the user needs, also where its error text is not UTF-8.
    playback "err Cannot start: the language mode does not allow it" "errraw 5a7567726966663a20847e0a" "exit 5"
    BRINDLECOVE_STANDIN_UNREAD=1 run "$setup" --console --activate vector
    expect_eq "$rc" 5 "exit code"
    expect_eq "$(cat "$out/stdout")" $'Cannot start: the language mode does not allow it\nZugriff: \xef\xbf\xbd~' "lines"
    expect_eq "$(wc -c <"$out/stderr")" 0 "stderr size"
    ;;

  module_path)
    # Whatever PSModulePath the caller's environment holds, in whatever spelling, PowerShell is
    # given none; the rest of the environment reaches it.
    m51='C:\Users\admin\Documents\WindowsPowerShell\Modules;C:\Program Files\WindowsPowerShell\Modules;C:\windows\system32\WindowsPowerShell\v1.0\Modules'
    m7="C:\Users\admin\Documents\PowerShell\Modules;C:\Program Files\PowerShell\Modules;c:\program files\powershell\7\Modules;$m51"
    rows=("none|"
          "Windows PowerShell's default|PSModulePath=$m51"
          "PowerShell 7's|PSModulePath=$m7"
          "PowerShell 7's and an administrator's entry|PSModulePath=$m7;D:\Corp\Modules"
          "another spelling|PsModulePath=$m7"
          "two spellings|PSModulePath=$m7|psmodulepath=$m51")
    for row in "${rows[@]}"; do
      IFS='|' read -r -a fields <<<"$row"
      rm -f "$out/report"
      (for a in "${fields[@]:1}"; do export "$a"; done
       export BRINDLECOVE_TEST_KEEP=kept
       run "$setup" --console --activate telegraf
       echo "$rc" >"$out/rc")
      expect_eq "$(cat "$out/rc")" 0 "${fields[0]}: exit code"
      expect_eq "$(report '[k for k in r["environment"] if k.lower() == "psmodulepath"]')" "[]" "${fields[0]}: PSModulePath given"
      expect_eq "$(report 'r["environment"].get("BRINDLECOVE_TEST_KEEP")')" kept "${fields[0]}: the rest of the environment"
      expect_eq "$(report 'r["problems"]')" "[]" "${fields[0]}: stand-in problems"
    done
    ;;

  output_before_input)
    # More than a pipe holds on standard error, then on standard output, before the envelope is
    # read: every line arrives and the run ends with the stand-in's exit code.
    printf '%s\n' "err-repeat 1024 e$(printf '%062d' 0)" "out-repeat 1024 o$(printf '%062d' 0)" >"$out/before"
    playback "out read" "exit 6"
    BRINDLECOVE_STANDIN_BEFORE_INPUT="$(win "$out/before")" run_limit=60 run "$setup" --console --activate telegraf
    expect_eq "$rc" 6 "exit code"
    expect_eq "$(grep -c -x "e$(printf '%062d' 0)" "$out/stdout")" 1024 "standard error lines"
    expect_eq "$(grep -c -x "o$(printf '%062d' 0)" "$out/stdout")" 1024 "standard output lines"
    # Each stream has a reader of its own, so only the order within a stream is kept: the last
    # of standard error's lines may still arrive after "read".
    expect_eq "$(lines_without "$out/stdout" "e$(printf '%062d' 0)" | tail -n1)" "read" "the line after the input"
    expect_eq "$(report 'r["problems"]')" "[]" "stand-in problems"
    ;;

  program_left_running)
    # A program that the script leaves running inherits PowerShell's pipes; the run ends with
    # PowerShell all the same, its last lines kept.
    playback "out before" "leave-running 60000" "out after" "err last words" "exit 4"
    run_limit=30 run "$setup" --console --activate telegraf
    expect_eq "$rc" 4 "exit code"
    expect_eq "$(lines_without "$out/stdout" "last words")" $'before\nafter' "standard output lines"
    grep -q -x "last words" "$out/stdout" || fail "standard error line lost"
    ;;

  quiet_runs_to_the_end)
    # A run's end is where the receiving end of the progress channel may hold its last
    # reference: a fault there turns a finished run into a crash (0xC0000005) after the script
    # said it succeeded, and a deployment tool records the run as failed. Many runs in a row,
    # as deployment tools and the minute tasks make them.
    playback "out Removed the service and agent binaries." "exit 0"
    codes=()
    for i in $(seq 1 16); do
      if ((i % 2)); then run "$images/prepared.exe" --quiet; else run "$setup" --quiet --uninstall brindlecove-agent; fi
      codes+=("$rc")
    done
    expect_eq "${codes[*]}" "$(printf '0 %.0s' $(seq 1 16) | sed 's/ $//')" "exit codes of 16 quiet runs"
    ;;
  quiet_mode)
    playback "out hidden" "err hidden too" "exit 3"
    run "$setup" --quiet --uninstall alloy --purge
    expect_eq "$rc" 3 "exit code"
    expect_eq "$(cat "$out/stdout" "$out/stderr" | wc -c)" 0 "output size"
    expect_eq "$(report 'json.dumps(r["request"], sort_keys=True)')" '{"action": "uninstall", "agent": "alloy", "purge": true}' "request"
    run "$setup" --quiet --uninstall Telegraf
    expect_eq "$rc" 1 "exit code for a bad kind"
    expect_eq "$(cat "$out/stderr")" "Setup failed: unknown agent kind" "bad kind message"
    run "$setup" --quiet --uninstall=
    expect_eq "$rc" 1 "exit code for an empty kind after ="
    expect_eq "$(cat "$out/stderr")" "Setup failed: unknown agent kind" "empty kind message"
    ;;

  hostile_input_*of*)
    # Each case of the corpus in a copy of the executable, run in console mode from an empty
    # folder: its fixed message, exit code 1, no PowerShell, nothing written, the copy unchanged.
    # hostile_input_KofN replays every Nth case from the Kth, so that shards run side by side.
    shard="${case_name#hostile_input_}" && shard_k="${shard%of*}" && shard_n="${shard#*of}" && index=0
    while IFS=$'\t' read -r file carrier expected; do
      [[ -z "$file" || "$file" == \#* ]] && continue
      index=$((index + 1))
      (( (index - shard_k) % shard_n == 0 )) || continue
      replayed=$((${replayed:-0} + 1))
      rm -rf "$out/cwd" "$out/report" && mkdir -p "$out/cwd"
      "$HOSTILE_TOOL" apply "$carrier" "$HOSTILE_CORPUS/$file" "$images/unsigned.exe" "$out/case.exe" || { fail "$file: cannot apply"; continue; }
      before="$(sha256sum <"$out/case.exe")"
      cwd="$out/cwd" run "$out/case.exe" --console
      expect_eq "$rc" 1 "$file: exit code"
      expect_eq "$(cat "$out/stderr")" "Setup failed: $expected" "$file: message"
      expect_eq "$(wc -c <"$out/stdout")" 0 "$file: standard output size"
      [[ -e "$out/report" ]] && fail "$file: PowerShell was started"
      [[ -n "$(ls -A "$out/cwd")" ]] && fail "$file: files were written: $(ls -A "$out/cwd")"
      expect_eq "$(sha256sum <"$out/case.exe")" "$before" "$file: the executable changed"
    done <"$HOSTILE_CORPUS/cases.tsv"
    (( ${replayed:-0} > 0 )) || fail "no case of the corpus in shard $shard"
    ;;

  watch_asks_the_service_manager)
    # Vector's watchdog run starts PowerShell only for a service in its start: a missing, a
    # stopped and a running service are nothing to do (exit code 0, no output, no PowerShell).
    # A real service in Wine's service manager, ended and deleted again at the end.
    services="$WINEPREFIX/drive_c/brindlecove-test-services"
    mkdir -p "$services"
    cp "$BIN/running-service.exe" "$BIN/hung-start-service.exe" "$services/"
    sc() { wine sc "$@" </dev/null >/dev/null 2>&1; }
    state() { wine sc query vector </dev/null 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
    wait_state() { for _ in $(seq 60); do [[ "$(state)" == "$1" ]] && return 0; sleep 0.5; done; fail "the service is not $1 but [$(state)]"; }
    # Wine ends a session's services once its last program ends: a holder keeps the services
    # alive between the runs, as a logged-on machine does.
    start_holder session || exit 1
    nothing_to_do() {
      rm -f "$out/report"
      run "$setup" --console --watch vector
      expect_eq "$rc" 0 "$1: exit code"
      expect_eq "$(cat "$out/stdout" "$out/stderr")" "" "$1: output"
      [[ -e "$out/report" ]] && fail "$1: PowerShell was started"
    }
    playback "out watching" "exit 4"
    sc delete vector
    nothing_to_do "no service"
    sc create vector binPath= 'C:\brindlecove-test-services\running-service.exe'
    nothing_to_do "a service never started"
    sc start vector && wait_state RUNNING
    nothing_to_do "a running service"
    sc stop vector && wait_state STOPPED
    nothing_to_do "a stopped service"

    sc delete vector
    sc create vector binPath= 'C:\brindlecove-test-services\hung-start-service.exe'
    sc start vector
    wait_state START_PENDING
    run "$setup" --console --watch vector
    expect_eq "$rc" 4 "a service in its start: exit code"
    expect_eq "$(cat "$out/stdout")" "watching" "a service in its start: the script's lines"
    expect_eq "$(report 'json.dumps(r["request"], sort_keys=True)')" '{"action": "watch", "agent": "vector"}' "request"
    # The service's end event appears with its service thread, which a loaded machine may run
    # late: asked again for a while.
    ended=""
    for _ in $(seq 40); do
      pid="$(wine "$BIN/service-process-id.exe" vector </dev/null 2>/dev/null | tr -d '\r\n')"
      if [[ "$pid" =~ ^[1-9][0-9]*$ ]] && wine "$services/hung-start-service.exe" --end "$pid" </dev/null >/dev/null 2>&1; then
        ended=1; break
      fi
      sleep 0.5
    done
    [[ -n "$ended" ]] || fail "cannot end the service's start (process id [$pid], state [$(state)])"
    wait_state STOPPED
    sc delete vector
    stop_holder session
    ;;

  winhttp_proxy)
    # The machine's WinHTTP proxy, set as `netsh winhttp set proxy` sets it, reaches the
    # installation request; --proxy overrides it. A fixture cleanup: the setting is machine-wide
    # and the other cases expect none.
    # Set through the exit-code probe: a loaded machine may end the program's Unix side with
    # SIGKILL after it succeeded.
    set_winhttp_proxy() { run "$BIN/winhttp-proxy.exe" "$@" </dev/null; [[ "$rc" == 0 ]] || fail "cannot set the WinHTTP proxy ($*): $rc"; }
    set_winhttp_proxy set "http=old.corp.example:3128;https=gateway.corp.example:8080" "<local>;*.corp.example;10.*"
    for choice in machine option none; do
      playback "exit 0"
      case $choice in
        machine) run "$images/prepared.exe" --console ;;
        option) run "$images/prepared.exe" --console --proxy http://proxy.example:3129 ;;
        none) run "$images/prepared.exe" --console --proxy none ;;
      esac
      expect_eq "$rc" 0 "$choice: exit code"
      expect_eq "$(report 'json.dumps(r["request"].get("proxy"), sort_keys=True)')" "$(case $choice in
        machine) echo '{"bypass": ["<local>", "*.corp.example", "10.*"], "source": "winhttp", "url": "http://gateway.corp.example:8080"}' ;;
        option) echo '{"source": "option", "url": "http://proxy.example:3129"}' ;;
        none) echo '{"source": "option", "url": ""}' ;;
      esac)" "$choice: the request's proxy"
    done
    # A proxy with credentials is refused before anything starts, and its password not repeated.
    rm -f "$out/report"
    run "$images/prepared.exe" --console --proxy http://user:secret@proxy.example:3128
    expect_eq "$rc" 2 "credentials: exit code"
    [[ -e "$out/report" ]] && fail "credentials: PowerShell was started"
    grep -q secret "$out/stdout" "$out/stderr" && fail "credentials: the password was repeated"
    # Windows PowerShell's .NET Framework reaches a proxy only over plain HTTP: a proxy over TLS is
    # refused where it is named, in one line, before anything starts.
    run "$images/prepared.exe" --quiet --proxy https://proxy.example:3129
    expect_eq "$rc" 2 "proxy over TLS: exit code"
    expect_eq "$(wc -l <"$out/stderr") $(grep -c 'http://host:port' "$out/stderr")" "1 1" "proxy over TLS: one line with the http form"
    [[ -e "$out/report" ]] && fail "proxy over TLS: PowerShell was started"
    set_winhttp_proxy set "https=https://gateway.corp.example:8443" ""
    run "$images/prepared.exe" --quiet
    expect_eq "$rc" 1 "WinHTTP proxy over TLS: exit code"
    expect_eq "$(wc -l <"$out/stderr")" 1 "WinHTTP proxy over TLS: lines"
    grep -q "^Setup failed: the machine's WinHTTP proxy https://gateway.corp.example:8443 " "$out/stderr" ||
      fail "WinHTTP proxy over TLS: message [$(cat "$out/stderr")]"
    [[ -e "$out/report" ]] && fail "WinHTTP proxy over TLS: PowerShell was started"
    set_winhttp_proxy reset
    playback "exit 0"
    run "$images/prepared.exe" --console
    expect_eq "$(report '"proxy" in r["request"]')" False "cleared: no proxy in the request"
    ;;

  missing_powershell)
    # Runs after every other case (a fixture cleanup): it takes the stand-in away for a moment.
    rm -f "$ps_dir/powershell.exe"
    run "$setup" --console --activate vector
    console_rc="$rc"
    cp "$out/stdout" "$out/console.stdout"
    cp "$out/stderr" "$out/console.stderr"
    # A quiet run is watched by nobody: what the deployment tool keeps is its exit code, and
    # setup.log the reason, with the time and the version.
    data="$WINEPREFIX/drive_c/ProgramData/Brindlecove"
    rm -rf "$data"
    run "$setup" --console --uninstall telegraf
    [[ -e "$data" ]] && fail "a console run wrote a record"
    run "$setup" --quiet --activate vector
    quiet_rc="$rc"
    quiet_output="$(cat "$out/stdout" "$out/stderr")"
    cp "$BIN/standin-powershell.exe" "$ps_dir/powershell.exe"
    expect_eq "$console_rc" 1 "exit code"
    expect_eq "$(wc -l <"$out/console.stdout")" 1 "stdout lines"
    grep -q -x -E 'Setup failed: starting Windows PowerShell 5\.1: .+ \(os error (2|3)\)' "$out/console.stdout" ||
      fail "message [$(cat "$out/console.stdout")]"
    expect_eq "$(wc -c <"$out/console.stderr")" 0 "stderr size"
    expect_eq "$quiet_rc $quiet_output" "1 " "quiet run: exit code and output"
    python3 - "$data/vector/setup.log" <<'PY' || fail "quiet run: the record in vector's setup.log"
import re, sys
text = open(sys.argv[1], "rb").read().decode("utf-8")
lines = text.split("\r\n")
assert len(lines) == 4 and lines[3] == "", lines
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ activate vector, setup 1\.0\.0", lines[0]), lines[0]
assert re.fullmatch(r"Setup failed: starting Windows PowerShell 5\.1: .+ \(os error (2|3)\)", lines[1]), lines[1]
assert lines[2] == "Exit code 1.", lines[2]
PY
    # A run whose kind is not known (a refused profile) keeps its record in the setup's own log.
    run "$images/template.exe" --quiet
    expect_eq "$rc" 1 "unconfigured template: exit code"
    tail -n 2 "$data/setup.log" | tr -d '\r' | grep -q -x -F \
      "Setup failed: installer template: installer is not configured; download it from the enrollment dialog" ||
      fail "unconfigured template: no record in the setup's own log"
    grep -q -F "$token" -r "$data" && fail "a token in a record"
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
