#!/usr/bin/env bash
# scripts/ensure-powershell.sh on a machine without .NET: dotnet hidden in a private mount
# namespace (its folder emptied, the command gone from PATH), an empty home, and a loopback
# NuGet source that serves the packages of this machine's cache. A damaged package is refused
# and leaves nothing; the pinned ones give a PowerShell on a runtime of its own that runs Pester;
# a second run downloads nothing. (The ahead-of-time compilation is left out: it only costs
# time here, and the bench's own PowerShell has it.)
# CTest passes SOURCE_DIR and WORK.
set -uo pipefail
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
cache="${BRINDLECOVE_NUGET_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlecove/nuget}"
source "$SOURCE_DIR/scripts/nuget-packages.sh"
packages=(powershell."$pwsh_version" pester."$pester_version" microsoft.netcore.app.runtime.linux-x64."$dotnet_runtime_version"
  microsoft.netcore.app.host.linux-x64."$dotnet_runtime_version")
for package in "${packages[@]}"; do
  [[ -f "$cache/$package.nupkg" ]] || { echo "SKIP: $cache/$package.nupkg is missing (run scripts/ensure-powershell.sh)"; exit 77; }
done
unshare -m true 2>/dev/null || { echo "SKIP: no private mount namespace here"; exit 77; }

rm -rf "$WORK" && mkdir -p "$WORK/served" && cd "$WORK" || exit 1
for package in "${packages[@]}"; do ln -s "$cache/$package.nupkg" "served/$package.nupkg"; done
python3 "$SOURCE_DIR/scripts/tests/fake_nuget.py" served port requests.log 2>server.log &
server=$!
trap 'kill "$server" 2>/dev/null' EXIT
for _ in $(seq 100); do [[ -s port ]] && break; sleep 0.1; done
[[ -s port ]] || { cat server.log; fail "the NuGet source did not start"; exit 1; }
touch requests.log

# Runs COMMAND on the machine without .NET, with the home folder HOME_DIR.
fresh() {
  local home="$1"
  shift
  unshare -m env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u DOTNET_ROOT -u BRINDLECOVE_NUGET_CACHE HOME="$home" \
    BRINDLECOVE_NUGET_SOURCE="http://127.0.0.1:$(cat port)/v3/index.json" BRINDLECOVE_PWSH_READY_TO_RUN=0 \
    bash -c '
      for found in $(type -ap dotnet); do
        real="$(readlink -f "$found")"
        case "$(basename "$(dirname "$real")")" in
          *dotnet*) mount -t tmpfs none "$(dirname "$real")" ;;
          *) mount --bind /dev/null "$real" ;;
        esac
      done
      PATH="$(tr : "\n" <<<"$PATH" | grep -v dotnet | paste -sd:)"
      if command -v dotnet >/dev/null; then echo "dotnet is still there: $(command -v dotnet)"; exit 99; fi
      "$@"' fresh "$@"
}
launcher() { echo "$1/.local/share/brindlecove/pwsh/pwsh"; }

# A package whose bytes are not the pinned ones: refused, nothing laid out or kept.
mkdir -p damaged
cp -L "served/powershell.$pwsh_version.nupkg" damaged/ && ln -sf "$WORK/damaged/powershell.$pwsh_version.nupkg" served/
printf 'X' | dd of="damaged/powershell.$pwsh_version.nupkg" bs=1 seek=4096 conv=notrunc status=none
fresh "$WORK/damaged-home" "$SOURCE_DIR/scripts/ensure-powershell.sh" >damaged.log 2>&1 &&
  fail "a damaged PowerShell package was taken"
grep -q "dotnet is still there" damaged.log && { cat damaged.log; exit 1; }
grep -q "does not have the pinned SHA-512" damaged.log || fail "the refusal of a damaged package [$(tail -n 5 damaged.log)]"
[[ -e "$(launcher "$WORK/damaged-home")" ]] && fail "a launcher was written after a refused package"
leftovers="$(cd "$WORK/damaged-home" 2>/dev/null && find . -name 'powershell*' -o -name '.install.*' -o -name '.download-*')"
[[ -z "$leftovers" ]] || fail "a refused package left [$leftovers]"
ln -sf "$cache/powershell.$pwsh_version.nupkg" served/

# The pinned packages: PowerShell comes up on its own runtime and runs Pester.
home="$WORK/home"
fresh "$home" "$SOURCE_DIR/scripts/ensure-powershell.sh" >install.log 2>&1 || { cat install.log; fail "ensure-powershell.sh failed"; }
grep -q "dotnet is still there" install.log && exit 1
cat >sample.Tests.ps1 <<'EOF'
Describe 'a fresh machine' {
    It 'passes' { 1 + 1 | Should -Be 2 }
    It 'fails' { 1 | Should -Be 2 }
}
EOF
fresh "$home" "$(launcher "$home")" -NoLogo -NoProfile -NonInteractive -Command '
  $PSVersionTable.PSVersion.ToString()
  [System.Runtime.InteropServices.RuntimeEnvironment]::GetRuntimeDirectory()
  $result = Invoke-Pester -Path ./sample.Tests.ps1 -PassThru -Output None
  "Pester {0}: {1} passed, {2} failed" -f (Get-Module Pester).Version, $result.PassedCount, $result.FailedCount' \
  >pwsh.log 2>&1 || { cat pwsh.log; fail "PowerShell did not run"; }
grep -q -x "$pwsh_version" pwsh.log || fail "not PowerShell $pwsh_version [$(cat pwsh.log)]"
grep -q -x "$home/.local/share/brindlecove/pwsh/.*/shared/Microsoft.NETCore.App/$dotnet_runtime_version/" pwsh.log ||
  fail "not the runtime laid out in the home folder [$(cat pwsh.log)]"
grep -q -x "Pester $pester_version: 1 passed, 1 failed" pwsh.log || fail "Pester's run [$(cat pwsh.log)]"

# Everything there: a second run asks the source for nothing and says nothing.
before="$(wc -l <requests.log)"
fresh "$home" "$SOURCE_DIR/scripts/ensure-powershell.sh" >again.log 2>&1 || { cat again.log; fail "the second run failed"; }
[[ "$(wc -l <requests.log)" == "$before" ]] || fail "the second run downloaded again"
[[ -s again.log ]] && fail "the second run printed [$(cat again.log)]"

((failures)) && exit 1
echo "ok"
