# Sourced by ensure-powershell.sh and ensure-wine-powershell.sh: the NuGet packages they lay out,
# each pinned by version and by the SHA-512 of its .nupkg (base64, as NuGet records it), and
# nuget_package ID VERSION DEST, which lays one out in DEST (scripts/nuget_package.py). No .NET
# SDK is needed.
pwsh_version=7.6.9
pester_version=5.7.1
dotnet_runtime_version=10.0.14
declare -A nuget_sha512=(
  [PowerShell/7.6.9]=O3wOubVPYI1WqraiDIKHouPFK4sb6HxLnmk0BPvW0ANLNGiBk40ASUrCDD36WiKyTcQp6CTq7312qI3vwffzJg==
  [Pester/5.7.1]=BBlkmq6gt4OyTtBul9a+erBAEBjX1Pko51UHQnV4STugkn1Gs/quiRJ+WIBACKd0cyoy9MzJv5+t5hxZqVZL1A==
  [Microsoft.NETCore.App.Runtime.linux-x64/10.0.14]=IfDwQKE3gcK9u7iU7C/bOaqLNfoRf6zvXzGLHsJAbsC7Shwn5ztRCRWjD1mKRk5XUrPO9VWSC1+q8oimXRDlsg==
  [Microsoft.NETCore.App.Host.linux-x64/10.0.14]=LqyCvEWkMshyGeeZ1y1KraQ6czMsISLmMB5VKDT4addsZysxjlMC7WbCryVokdAO7juS8htBOZ3+KaDY5FQ6FA==
  [Microsoft.NETCore.App.Crossgen2.linux-x64/10.0.14]=EtXOHonxkJL6n0wkN2eQqrI7O4P19VF8HHGfT86XMZaEUgXYg6UftnJ/iXa3re3tE7sSOIF4x/Kg6hoaA4E02A==
  [Microsoft.NETCore.App.Runtime.win-x64/10.0.14]=mLWGagTP5n7nMfJQI2XpXRYgvPcnyYvAc8ZiDfum8ShM0UcrPDyfW4Lqo45UtlCHCucERUHQuMTI6ybVweCN9A==
  [Microsoft.WindowsDesktop.App.Runtime.win-x64/10.0.14]=Hxj4llZzFIss9eBt/EKnxessXLi3/wj6Cwrqp2ZL1j74Pmg8VM+IZd9B7bWGt8flKre7z6cJwoRY5YpwJqX44Q==
)

nuget_package() {
  local pin="${nuget_sha512[$1/$2]:-}"
  [ -n "$pin" ] || { echo "nuget_package: $1 $2 is not pinned" >&2; return 1; }
  python3 "$(dirname "${BASH_SOURCE[0]}")/nuget_package.py" "$1" "$2" "$pin" "$3"
}
