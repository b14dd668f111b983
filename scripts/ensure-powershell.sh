#!/usr/bin/env bash
# PowerShell 7, the .NET runtime it runs on, and Pester 5 for the script bench, laid out from
# pinned NuGet packages (scripts/nuget-packages.sh): the machine needs no .NET SDK or runtime of
# its own. Cheap when everything is already there. In ${XDG_DATA_HOME:-~/.local/share}/brindlecove/pwsh
# (V the PowerShell version, R the runtime's):
#   pwsh                           the launcher that the test builds and scripts/env.sh find
#   powershell-V-net-R/dotnet      the runtime: host/fxr and shared/Microsoft.NETCore.App
#   powershell-V-net-R/powershell  PowerShell's files and its program (pwsh)
# Pester goes where PowerShell on Linux looks for a user's modules.
set -euo pipefail
scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$scripts/nuget-packages.sh"

home="${XDG_DATA_HOME:-$HOME/.local/share}/brindlecove/pwsh"
install="$home/powershell-$pwsh_version-net-$dotnet_runtime_version"
runtime="$install/dotnet"
framework="$runtime/shared/Microsoft.NETCore.App/$dotnet_runtime_version"
app="$install/powershell"

# Runs a command with its output kept for when it fails.
quietly() {
  local log
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    echo "Failed: $*" >&2
    tail -n 40 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The runtime pack's managed and native files side by side make the shared framework; PowerShell
# is the global tool package's Unix build. Its program is the runtime's application host bound
# to pwsh.dll, as the SDK makes a tool's command, and finds the runtime through DOTNET_ROOT.
lay_out() {
  local staging="$1"
  local fxr="$staging/dotnet/host/fxr/$dotnet_runtime_version"
  local shared="$staging/dotnet/shared/Microsoft.NETCore.App/$dotnet_runtime_version"
  # Each step is chained: errexit does not hold inside a function that runs as a condition.
  nuget_package Microsoft.NETCore.App.Runtime.linux-x64 "$dotnet_runtime_version" "$work/runtime" &&
    nuget_package Microsoft.NETCore.App.Host.linux-x64 "$dotnet_runtime_version" "$work/host" &&
    nuget_package PowerShell "$pwsh_version" "$work/powershell" &&
    mkdir -p "$fxr" "$shared" "$staging/powershell" &&
    cp -R "$work/runtime/runtimes/linux-x64/lib/net10.0/." "$work/runtime/runtimes/linux-x64/native/." "$shared/" &&
    mv "$shared/libhostfxr.so" "$fxr/" &&
    chmod 755 "$shared/createdump" &&
    cp -R "$work/powershell/tools/net10.0/any/unix/." "$staging/powershell/" &&
    python3 - "$work/host/runtimes/linux-x64/native/apphost" "$staging/powershell/pwsh" pwsh.dll <<'PY' &&
import sys
# The host's placeholder for the application's path: SHA-256 of "foobar", in 1024 bytes.
placeholder = b"c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a3960714caef0c4f2"
host = bytearray(open(sys.argv[1], "rb").read())
at = host.find(placeholder)
if at < 0 or host.find(placeholder, at + 1) >= 0:
    sys.exit("the application host has no single placeholder for the application's path")
path = sys.argv[3].encode()
host[at:at + len(placeholder)] = path + bytes(len(placeholder) - len(path))
open(sys.argv[2], "wb").write(host)
PY
    chmod 755 "$staging/powershell/pwsh" &&
    env -u DOTNET_ROOT_X64 DOTNET_ROOT="$staging/dotnet" "$staging/powershell/pwsh" -NoLogo -NoProfile -NonInteractive \
      -Command "if (\$PSVersionTable.PSVersion.ToString() -ne '$pwsh_version') { exit 1 }"
}

if [ ! -f "$install/.complete" ]; then
  echo "Installing PowerShell $pwsh_version on .NET $dotnet_runtime_version (NuGet)"
  mkdir -p "$home"
  staging="$(mktemp -d "$home/.install.XXXXXX")"
  trap 'rm -rf "$work" "$staging"' EXIT
  quietly lay_out "$staging"
  touch "$staging/.complete"
  chmod 755 "$staging"
  # A run beside this one may have finished first: its installation stays.
  if [ -f "$install/.complete" ]; then rm -rf "$staging"; else rm -rf "$install" && mv "$staging" "$install"; fi
  trap 'rm -rf "$work"' EXIT
fi

modules="${XDG_DATA_HOME:-$HOME/.local/share}/powershell/Modules"
target="$modules/Pester/$pester_version"
pin="${nuget_sha512[Pester/$pester_version]}"
# The module folder names the package it came from; one without that name (or from another
# package) is checked against the pinned package and replaced only where it differs.
if [ "$(cat "$target/pester.$pester_version.nupkg.sha512" 2>/dev/null)" != "$pin" ]; then
  echo "Installing Pester $pester_version (NuGet)"
  quietly nuget_package Pester "$pester_version" "$work/pester"
  if ! diff -r -q "$work/pester/tools" "$target" >/dev/null 2>&1; then
    mkdir -p "$modules/Pester"
    staging="$(mktemp -d "$modules/Pester/.$pester_version.XXXXXX")"
    cp -R "$work/pester/tools/." "$staging/" && chmod 755 "$staging"
    rm -rf "$target" && mv "$staging" "$target"
  fi
  printf '%s\n' "$pin" >"$target/pester.$pester_version.nupkg.sha512"
fi

# PowerShell's assemblies come as IL only, so every start compiles much of PowerShell itself
# again; the bench starts thousands. Compiled ahead of time once (ReadyToRun, with crossgen2 for
# the runtime that runs them), a start takes about half the processor time. Only speed depends
# on it: when crossgen2 cannot be had, the assemblies stay as they came.
# BRINDLECOVE_PWSH_READY_TO_RUN=0 leaves them so.
if [ "${BRINDLECOVE_PWSH_READY_TO_RUN:-1}" != 0 ] && [ ! -f "$app/.ready-to-run" ]; then
  crossgen="$work/crossgen2/tools/crossgen2"
  if nuget_package Microsoft.NETCore.App.Crossgen2.linux-x64 "$dotnet_runtime_version" "$work/crossgen2" \
    >"$work/crossgen2.log" 2>&1 && chmod 755 "$crossgen"; then
    echo "Compiling PowerShell's assemblies ahead of time (crossgen2 $dotnet_runtime_version)"
    mkdir -p "$work/out"
    # An assembly that is not IL (or is compiled already) is left as it is.
    ls "$app" | grep '\.dll$' | xargs -P "$(nproc)" -I{} sh -c '
      "$0" -r "$1/*.dll" -r "$2/*.dll" --targetos linux --targetarch x64 -O "$2/{}" -o "$3/{}" >/dev/null 2>&1 || rm -f "$3/{}"' \
      "$crossgen" "$framework" "$app" "$work/out"
    for compiled in "$work/out"/*.dll; do
      [ -f "$compiled" ] || continue
      cp "$compiled" "$app/.$(basename "$compiled").new"
      mv -f "$app/.$(basename "$compiled").new" "$app/$(basename "$compiled")"
    done
    touch "$app/.ready-to-run"
  else
    cat "$work/crossgen2.log" >&2
    echo "ensure-powershell: crossgen2 $dotnet_runtime_version is not to be had; PowerShell starts stay slower" >&2
  fi
fi

# The launcher: the bench's PowerShell processes take the runtime settings of
# pwsh-runtime-settings.sh (a variable set by the caller wins) and this runtime, whatever .NET
# the machine has. Written again when the installation moves.
source "$scripts/pwsh-runtime-settings.sh"
text="#!/bin/sh"
for setting in "${pwsh_runtime_settings[@]}"; do
  text+="
export ${setting%%=*}=\"\${${setting%%=*}-${setting#*=}}\""
done
text+="
unset DOTNET_ROOT_X64
export DOTNET_ROOT='$runtime'
exec '$app/pwsh' \"\$@\""
if [ "$(cat "$home/pwsh" 2>/dev/null)" != "$text" ]; then
  printf '%s\n' "$text" >"$home/.pwsh.new"
  chmod 755 "$home/.pwsh.new"
  mv -f "$home/.pwsh.new" "$home/pwsh"
fi
