#!/usr/bin/env bash
# The Windows build of PowerShell 7.6.9 and the .NET runtime it needs, laid out as they sit on a
# Windows machine, for the Wine tests that run the real script: build/wine-powershell/root holds
# "dotnet" (for C:\Program Files\dotnet) and "PowerShell/7" (for C:\Program Files\PowerShell\7).
# The packages come from NuGet, pinned (scripts/nuget-packages.sh); no .NET SDK is needed.
# Quiet unless it fails; cheap when the layout is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/nuget-packages.sh

cache=build/wine-powershell
root="$cache/root"
stamp="$root/.complete-$pwsh_version-$dotnet_runtime_version"
[ -f "$stamp" ] && exit 0

runtime_version="$dotnet_runtime_version"
for package in PowerShell/"$pwsh_version" Microsoft.NETCore.App.Runtime.win-x64/"$runtime_version" \
  Microsoft.WindowsDesktop.App.Runtime.win-x64/"$runtime_version"; do
  id="${package%/*}" version="${package#*/}"
  lower="$(echo "$id" | tr 'A-Z' 'a-z')"
  nuget_package "$id" "$version" "$cache/packages/$lower/$version" ||
    { echo "ensure-wine-powershell: $id $version could not be had from NuGet" >&2; exit 1; }
done

packages="$cache/packages"
rm -rf "$root"
staging="$cache/root.new"
rm -rf "$staging"
dotnet_dir="$staging/dotnet"
mkdir -p "$dotnet_dir/host/fxr/$runtime_version"
# A shared framework folder is the runtime pack's managed and native files side by side.
for framework in Microsoft.NETCore.App Microsoft.WindowsDesktop.App; do
  pack="$packages/$(echo "$framework" | tr 'A-Z' 'a-z').runtime.win-x64/$runtime_version/runtimes/win-x64"
  target="$dotnet_dir/shared/$framework/$runtime_version"
  mkdir -p "$target"
  cp -R "$pack"/lib/net10.0/. "$target/"
  cp -R "$pack"/native/. "$target/"
done
mv "$dotnet_dir/shared/Microsoft.NETCore.App/$runtime_version/hostfxr.dll" "$dotnet_dir/host/fxr/$runtime_version/"
mkdir -p "$staging/PowerShell/7"
cp -R "$packages/powershell/$pwsh_version/tools/net10.0/any/win/." "$staging/PowerShell/7/"
[ -f "$staging/PowerShell/7/pwsh.exe" ] || { echo "ensure-wine-powershell: pwsh.exe missing from the package" >&2; exit 1; }
touch "$staging/.complete-$pwsh_version-$runtime_version"
mv "$staging" "$root"
