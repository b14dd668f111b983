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
  osslsigncode softhsm2 libengine-pkcs11-openssl opensc strace valgrind tinyproxy-bin openssl
  python3 python3-idna unicode-data procps
  # What the .NET runtime of the bench's PowerShell loads (it comes from NuGet, with PowerShell:
  # scripts/ensure-powershell.sh), and the roots for NuGet's HTTPS.
  libicu72 libssl3 libgssapi-krb5-2 zlib1g ca-certificates
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing ${#missing[@]} packages: ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
  # The package manager's pages of progress are kept for when it fails.
  log="$(mktemp)"
  trap 'rm -f "$log"' EXIT
  if ! { "${as_root[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1; then
    echo "Installing the packages failed:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
fi
"$(dirname "${BASH_SOURCE[0]}")/ensure-powershell.sh"
