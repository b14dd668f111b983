#!/usr/bin/env bash
# Wall time and peak resident memory of the installation's preparation and of the removal copy
# on a 30 MB prepared executable, measured on the native build (which reads the file named by
# BRINDLECOVE_NATIVE_IMAGE as its own image).
#
#   setup/tests/bench_setup.sh NATIVE_BUILD_DIR WINDOWS_BIN_DIR
set -euo pipefail
native="${1:?native build dir}"
windows_bin="${2:?windows bin dir}"
setup="$native/bin/brindlecove-setup"
tool="$native/bin/setup_wine_image_tool"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A 30,000,000-byte image: the Windows executable padded with overlay bytes, then signed
# through the fixture carrier with a profile.
cp "$windows_bin/brindlecove-setup.exe" "$work/big.exe"
truncate -s 29983000 "$work/big.exe"
printf '%s' '{"format":1,"agent":"vector","agent_url":"https://bench.example/agent","enrollment_token":"bce_bench_token_000001"}' \
  >"$work/profile.json"
"$tool" prepare signed "$work/big.exe" "$work/prepared.exe" "$work/profile.json"
echo "image: $(stat -c %s "$work/prepared.exe") bytes"

measure() {
  local label="$1"; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  read -r wall rss < <(tail -n1 "$work/time")
  printf '%-46s wall %5.2f s   peak RSS %7.1f MB\n' "$label" "$wall" "$(echo "$rss / 1024" | bc -l)"
}

export BRINDLECOVE_NATIVE_IMAGE="$work/prepared.exe"
# No PowerShell under this SystemRoot: the run ends right after the preparation.
export SystemRoot="$work/no-windows"
for i in 1 2 3; do
  measure "baseline (--version)" "$setup" --version
  measure "prepare_installation (--console, no PowerShell)" "$setup" --console
  measure "--write-uninstaller" "$setup" --write-uninstaller "$work/copy.exe"
done
cmp -s <(head -c 100 "$work/copy.exe") <(head -c 100 "$work/prepared.exe") && echo "removal copy written: $(stat -c %s "$work/copy.exe") bytes"
