#!/usr/bin/env bash
# Installs what the build and the test suites need on a fresh Debian machine.
# Cheap when everything is already there: it only asks dpkg.
set -euo pipefail

apt_packages=(
  cmake ninja-build g++ gcc pkg-config git
  g++-mingw-w64-x86-64-posix
  libcli11-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  wine wine64 xvfb xauth
  osslsigncode
  python3 python3-idna unicode-data
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
"$(dirname "${BASH_SOURCE[0]}")/ensure-powershell.sh"
