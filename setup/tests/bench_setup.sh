#!/usr/bin/env bash
# Wall time and peak resident memory on a 30 MB signed template and its prepared copies:
#   - the setup's preparation and removal copy (the native build reads the file named by
#     BRINDLECOVE_NATIVE_IMAGE as its own image);
#   - brindlecove-tag stamp and show;
# each next to cp or cat of the same file in the same run, as a ratio of medians.
#
#   setup/tests/bench_setup.sh NATIVE_BUILD_DIR WINDOWS_BUILD_DIR [RUNS]
set -euo pipefail
native="${1:?native build dir}"
windows="${2:?windows build dir}"
runs="${3:-7}"
setup="$native/bin/brindlecove-setup"
signing="$windows/signing"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The tool as dist/ ships it: without the debug information.
tool="$work/brindlecove-tag"
strip -o "$tool" "$native/bin/brindlecove-tag"

# A signed 30 MB executable: the Windows build padded with overlay bytes and signed again with
# the build's development certificate, then made a template and stamped.
osslsigncode remove-signature -in "$windows/bin/brindlecove-setup.exe" -out "$work/big.exe" >/dev/null
truncate -s 29975000 "$work/big.exe"
osslsigncode sign -h sha256 -certs "$signing/development-code-signing.pem" -key "$signing/development-code-signing.key" \
  -in "$work/big.exe" -out "$work/signed.exe" >/dev/null
"$tool" make-template "$work/signed.exe" "$work/template.exe"
printf '%s' '{"format":1,"agent":"vector","agent_url":"https://bench.example/agent","enrollment_token":"bce_bench_token_000001"}' \
  >"$work/profile.json"
"$tool" stamp "$work/template.exe" "$work/profile.json" "$work/prepared.exe"
size=$(stat -c %s "$work/template.exe")
echo "template: $size bytes; $runs runs each, medians"

# Median wall seconds (shell clock, microseconds) and median peak RSS (KiB, from a second set of
# runs under /usr/bin/time) of a command, after one warm-up.
measure() {
  local walls=() rsses=() i start
  "$@" >/dev/null 2>&1 || true
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    walls+=("$(echo "$EPOCHREALTIME - $start" | bc -l)")
    /usr/bin/time -f "%M" -o "$work/time" "$@" >/dev/null 2>&1 || true
    rsses+=("$(tail -n1 "$work/time")")
  done
  median_wall=$(printf '%s\n' "${walls[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  median_rss=$(printf '%s\n' "${rsses[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
}
row() { printf '%-44s wall %7.4f s   peak RSS %7.1f MB\n' "$1" "$median_wall" "$(echo "$median_rss / 1024" | bc -l)"; }
ratio() { echo "scale=3; $1 / $2" | bc -l; }

measure cp "$work/template.exe" "$work/cp.exe"; cp_wall=$median_wall; row "cp template"
# The tool flushes what it writes; its yardstick is a copy flushed the same way.
measure sh -c 'cp "$1" "$2" && sync "$2"' sh "$work/template.exe" "$work/cp.exe"; cp_sync_wall=$median_wall
row "cp template, then sync of the copy"
measure /bin/true; true_wall=$median_wall; row "/bin/true"
measure cat "$work/prepared.exe"; cat_wall=$median_wall; row "cat prepared copy"
measure "$tool" stamp "$work/template.exe" "$work/profile.json" "$work/stamped.exe"; stamp_wall=$median_wall
row "brindlecove-tag stamp"
measure "$tool" show "$work/prepared.exe"; show_wall=$median_wall; row "brindlecove-tag show"

export BRINDLECOVE_NATIVE_IMAGE="$work/prepared.exe"
# No PowerShell under this SystemRoot: the run ends right after the preparation.
export SystemRoot="$work/no-windows"
measure "$setup" --version; row "setup baseline (--version)"
measure "$setup" --console; row "setup prepare_installation (no PowerShell)"
measure "$setup" --write-uninstaller "$work/copy.exe"; copy_wall=$median_wall; copy_rss=$median_rss
row "setup --write-uninstaller"

echo
echo "stamp / cp+sync:            $(ratio "$stamp_wall" "$cp_sync_wall")   (at most 2: the signature check hashes the template)"
echo "show / /bin/true:           $(ratio "$show_wall" "$true_wall")   (at most 1.1)"
echo "show / cat:                 $(ratio "$show_wall" "$cat_wall")   (at most 0.1)"
echo "--write-uninstaller / cp+sync: $(ratio "$copy_wall" "$cp_sync_wall")   (at most 1.5)"
echo "--write-uninstaller peak RSS: $(echo "$copy_rss / 1024" | bc -l | xargs printf '%.1f') MB   (at most the file size + 8 MB: $(echo "$size / 1048576 + 8" | bc -l | xargs printf '%.1f') MB)"
cmp -s "$work/copy.exe" "$work/template.exe" && echo "removal copy: identical to the template"
