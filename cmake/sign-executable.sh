#!/usr/bin/env bash
# Signs a Windows executable in place with a SHA-256 Authenticode signature.
#
#   sign-executable.sh FILE DESCRIPTION development CERTIFICATE.pem KEY.pem
#   sign-executable.sh FILE DESCRIPTION pkcs12 BUNDLE.p12 [PASSWORD_FILE]
#
# Without a password file the password is read from BRINDLECOVE_SIGNING_PASSWORD and handed to
# osslsigncode on its standard input, so it never appears on a command line or in a file.
set -euo pipefail
file="$1" description="$2" kind="$3"
shift 3
signed="$file.signing"
trap 'rm -f "$signed"' EXIT
rm -f "$signed"

common=(-h sha256 -n "$description")
case "$kind" in
  development)
    osslsigncode sign "${common[@]}" -certs "$1" -key "$2" -in "$file" -out "$signed" >/dev/null
    ;;
  pkcs12)
    if [[ -n "${2:-}" ]]; then
      osslsigncode sign "${common[@]}" -pkcs12 "$1" -readpass "$2" -in "$file" -out "$signed" >/dev/null
    elif [[ -n "${BRINDLECOVE_SIGNING_PASSWORD+set}" ]]; then
      printf '%s' "$BRINDLECOVE_SIGNING_PASSWORD" |
        osslsigncode sign "${common[@]}" -pkcs12 "$1" -readpass - -in "$file" -out "$signed" >/dev/null
    else
      echo "sign-executable: set BRINDLECOVE_SIGNING_PASSWORD or BRINDLECOVE_SIGNING_PASSWORD_FILE" >&2
      exit 1
    fi
    ;;
  *)
    echo "sign-executable: unknown kind $kind" >&2
    exit 2
    ;;
esac
mv -f "$signed" "$file"
