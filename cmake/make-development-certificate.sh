#!/usr/bin/env bash
# A throwaway self-signed code-signing certificate for development builds:
#   make-development-certificate.sh CERTIFICATE.pem KEY.pem
# Quiet unless OpenSSL fails.
set -euo pipefail
certificate="$1" key="$2"
mkdir -p "$(dirname "$certificate")" "$(dirname "$key")"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
(umask 077 &&
  openssl req -x509 -newkey rsa:3072 -nodes -days 825 \
    -subj "/CN=Brindlecove development code signing (not for release)" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=codeSigning" \
    -keyout "$key" -out "$certificate") >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
