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

if ! command -v pwsh >/dev/null 2>&1; then
  echo "Installing PowerShell $pwsh_version (dotnet global tool)"
  quietly dotnet tool install --global PowerShell --version "$pwsh_version"
fi

# Pester goes where PowerShell on Linux looks for a user's modules.
modules="${XDG_DATA_HOME:-$HOME/.local/share}/powershell/Modules"
target="$modules/Pester/$pester_version"
if [ ! -f "$target/Pester.psd1" ]; then
  echo "Installing Pester $pester_version (NuGet)"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cat >"$work/restore.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net10.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageDownload Include="Pester" Version="[$pester_version]" /></ItemGroup>
</Project>
PROJECT
  quietly dotnet restore "$work/restore.csproj" --packages "$work/packages"
  mkdir -p "$target"
  cp -R "$work/packages/pester/$pester_version/tools/." "$target/"
fi
