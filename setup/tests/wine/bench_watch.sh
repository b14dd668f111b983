#!/usr/bin/env bash
# Vector's watchdog run with nothing to do (`setup.exe --watch vector --quiet`, every minute for
# the life of the agent), next to a graphical program that does nothing and to one that only asks
# the service manager for the service's state (the floor of any program that asks), under Wine: wall
# time, processor time and peak memory as medians, and whether PowerShell was started. The
# prefix is the benchmark's own: a real service named vector in Wine's service manager (running,
# then stopped, then deleted), the stand-in powershell.exe writing a report when it starts.
#
#   setup/tests/wine/bench_watch.sh [WINDOWS_BIN_DIR] [RUNS]
#
# WINDOWS_BIN_DIR defaults to build/windows/bin; SETUP_EXE names another setup executable to
# measure (an older build, say). Not a test: it prints figures, and fails only when a run does
# not end with 0.
set -euo pipefail
bin="$(realpath "${1:-build/windows/bin}")"
runs="${2:-15}"
setup_exe="$(realpath "${SETUP_EXE:-$bin/brindlecove-setup.exe}")"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix"
trap 'exec {holder_fd}>&- 2>/dev/null || true; wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
win() { printf 'Z:%s' "${1//\//\\}"; }

echo "preparing a Wine prefix..."
timeout 300 wine wineboot --init >/dev/null 2>&1
timeout 120 wineserver --wait
# One server and one session for every run, as on a machine that is up: no run pays for
# starting them, and the service manager keeps its services between runs (Wine ends a session's
# services with its last program; a holder program stays until the end).
wineserver -p
mkfifo "$work/holder.input"
wine "$bin/session-holder.exe" "$(win "$work/holder.ready")" <"$work/holder.input" >/dev/null 2>&1 &
exec {holder_fd}>"$work/holder.input"
for _ in $(seq 600); do [[ -f "$work/holder.ready" ]] && break; sleep 0.1; done
ps_dir="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0"
program_dir="$WINEPREFIX/drive_c/Program Files/Brindlecove/vector"
mkdir -p "$ps_dir" "$program_dir"
cp "$bin/standin-powershell.exe" "$ps_dir/powershell.exe"
# Where the minute task finds it: the removal copy in the program directory.
cp "$setup_exe" "$program_dir/setup.exe"
cp "$bin/do-nothing.exe" "$program_dir/do-nothing.exe"
cp "$bin/running-service.exe" "$program_dir/running-service.exe"
cp "$bin/service-process-id.exe" "$program_dir/service-process-id.exe"
export BRINDLECOVE_STANDIN_REPORT="$(win "$work/report")"
setup="$program_dir/setup.exe"

service_state() { wine sc query vector 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
wine sc create vector binPath= 'C:\Program Files\Brindlecove\vector\running-service.exe' >/dev/null 2>&1
wine sc start vector >/dev/null 2>&1
for _ in $(seq 100); do [[ "$(service_state)" == RUNNING ]] && break; sleep 0.1; done
[[ "$(service_state)" == RUNNING ]] || { echo "the vector service did not start" >&2; exit 1; }

# Medians of wall seconds (shell clock), user and system seconds and peak resident memory (KiB,
# the largest process) from /usr/bin/time, after one warm-up; powershell_starts counts the runs
# that started the stand-in.
measure() {
  local walls=() cpus=() rsses=() i start
  rm -f "$work/report"
  "$@" >/dev/null 2>&1 || { echo "[$*] did not end with 0" >&2; exit 1; }
  powershell_starts=0
  for ((i = 0; i < runs; i++)); do
    rm -f "$work/report"
    start=$EPOCHREALTIME
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 || { echo "[$*] did not end with 0" >&2; exit 1; }
    walls+=("$(echo "$EPOCHREALTIME - $start" | bc -l)")
    read -r user system rss <"$work/time"
    cpus+=("$(echo "$user + $system" | bc -l)")
    rsses+=("$rss")
    [[ -e "$work/report" ]] && powershell_starts=$((powershell_starts + 1))
  done
  median_wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  median_cpu=$(printf '%s\n' "${cpus[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  median_rss=$(printf '%s\n' "${rsses[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
}
row() {
  printf '%-40s wall %6.3f s   processor %6.3f s   peak RSS %6.1f MB   PowerShell started %d of %d\n' \
    "$1" "$median_wall" "$median_cpu" "$(echo "$median_rss / 1024" | bc -l)" "$powershell_starts" "$runs"
}

echo "setup: $setup_exe; $runs runs each, medians"
measure wine "$program_dir/do-nothing.exe"; nothing_wall=$median_wall; row "do-nothing.exe"
measure wine "$program_dir/service-process-id.exe" vector; asking_wall=$median_wall; row "service-process-id.exe (only asks)"
measure wine "$setup" --watch vector --quiet; watch_wall=$median_wall; row "--watch vector, service running"
wine sc stop vector >/dev/null 2>&1
for _ in $(seq 100); do [[ "$(service_state)" == STOPPED ]] && break; sleep 0.1; done
measure wine "$setup" --watch vector --quiet; row "--watch vector, service stopped"
wine sc delete vector >/dev/null 2>&1
measure wine "$setup" --watch vector --quiet; row "--watch vector, no service"
echo
echo "watch (running) / do-nothing: $(echo "scale=3; $watch_wall / $nothing_wall" | bc -l)   (at most 1.5)"
echo "watch (running) / a program that only asks the service manager: $(echo "scale=3; $watch_wall / $asking_wall" | bc -l)"
