#!/usr/bin/env bash
# PowerShell 7 and Pester 5 for the script bench, from NuGet through the ordinary dotnet client.
# Cheap when both are already there.
set -euo pipefail

pwsh_version=7.6.9
pester_version=5.7.1
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
export PATH="$HOME/.dotnet/tools:$PATH"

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

# NuGet packages come down through a restore of a project that only downloads them, into a
# folder of this run's own.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
download_package() {
  cat >"$work/$1.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="$1" Version="[$2]" /></ItemGroup>
</Project>
PROJECT
  dotnet restore "$work/$1.csproj" --packages "$work/packages"
}

if ! command -v pwsh >/dev/null 2>&1; then
  echo "Installing PowerShell $pwsh_version (dotnet global tool)"
  quietly dotnet tool install --global PowerShell --version "$pwsh_version"
fi

# Pester goes where PowerShell on Linux looks for a user's modules.
modules="${XDG_DATA_HOME:-$HOME/.local/share}/powershell/Modules"
target="$modules/Pester/$pester_version"
if [ ! -f "$target/Pester.psd1" ]; then
  echo "Installing Pester $pester_version (NuGet)"
  quietly download_package Pester "$pester_version"
  mkdir -p "$target"
  cp -R "$work/packages/pester/$pester_version/tools/." "$target/"
fi

# The global tool's assemblies come as IL only, so every PowerShell start compiles much of
# PowerShell itself again; the bench starts thousands. Compiled ahead of time once (ReadyToRun,
# with crossgen2 for the runtime that runs them), a start takes about half the processor time.
# Only speed depends on it: when crossgen2 cannot be had, the tool stays as it came.
tool_dir="$(ls -d "$HOME/.dotnet/tools/.store/powershell/$pwsh_version/powershell/$pwsh_version/tools/"net*/any/unix 2>/dev/null | head -n 1 || true)"
runtime="$(dotnet --list-runtimes | awk '$1 == "Microsoft.NETCore.App" && $2 ~ /^10\./ { v = $2; d = $3 } END { if (v) print v " " substr(d, 2, length(d) - 2) "/" v }')"
if [ -n "$tool_dir" ] && [ -n "$runtime" ] && [ ! -f "$tool_dir/.ready-to-run-${runtime%% *}" ]; then
  runtime_version="${runtime%% *}"
  framework="${runtime#* }"
  crossgen="$work/packages/microsoft.netcore.app.crossgen2.linux-x64/$runtime_version/tools/crossgen2"
  if download_package Microsoft.NETCore.App.Crossgen2.linux-x64 "$runtime_version" >"$work/crossgen2.log" 2>&1 && [ -x "$crossgen" ]; then
    echo "Compiling PowerShell's assemblies ahead of time (crossgen2 $runtime_version)"
    mkdir -p "$work/out"
    # An assembly that is not IL (or is compiled already) is left as it is.
    ls "$tool_dir" | grep '\.dll$' | xargs -P "$(nproc)" -I{} sh -c '
      "$0" -r "$1/*.dll" -r "$2/*.dll" --targetos linux --targetarch x64 -O "$2/{}" -o "$3/{}" >/dev/null 2>&1 || rm -f "$3/{}"' \
      "$crossgen" "$framework" "$tool_dir" "$work/out"
    for compiled in "$work/out"/*.dll; do
      [ -f "$compiled" ] || continue
      cp "$compiled" "$tool_dir/.$(basename "$compiled").new"
      mv -f "$tool_dir/.$(basename "$compiled").new" "$tool_dir/$(basename "$compiled")"
    done
    touch "$tool_dir/.ready-to-run-$runtime_version"
  else
    echo "ensure-powershell: crossgen2 $runtime_version is not to be had; PowerShell starts stay slower" >&2
  fi
fi

# The global tool's command is a program of its own that starts dotnet with the tool's pwsh.dll
# and waits for it: two runtimes started for every PowerShell. The test builds find this launcher
# first, which starts pwsh.dll itself. Written again when the tool or dotnet moves.
# The bench's PowerShell processes take the runtime settings of pwsh-runtime-settings.sh; a
# variable set by the caller wins.
if [ -n "$tool_dir" ] && [ -f "$tool_dir/pwsh.dll" ]; then
  source "$(dirname "${BASH_SOURCE[0]}")/pwsh-runtime-settings.sh"
  launcher_dir="${XDG_DATA_HOME:-$HOME/.local/share}/brindlecove/pwsh"
  text="#!/bin/sh"
  for setting in "${pwsh_runtime_settings[@]}"; do
    text+="
export ${setting%%=*}=\"\${${setting%%=*}-${setting#*=}}\""
  done
  text+="
exec '$(command -v dotnet)' '$tool_dir/pwsh.dll' \"\$@\""
  if [ "$(cat "$launcher_dir/pwsh" 2>/dev/null)" != "$text" ]; then
    mkdir -p "$launcher_dir"
    printf '%s\n' "$text" >"$launcher_dir/.pwsh.new"
    chmod 755 "$launcher_dir/.pwsh.new"
    mv -f "$launcher_dir/.pwsh.new" "$launcher_dir/pwsh"
  fi
fi
