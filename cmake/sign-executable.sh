#!/usr/bin/env bash
# Signs a Windows executable in place with a SHA-256 Authenticode signature, timestamps it when
# timestamp servers are named, and checks the result before it replaces the file.
#
#   sign-executable.sh FILE DESCRIPTION [OPTIONS] development CERTIFICATE.pem KEY.pem
#   sign-executable.sh FILE DESCRIPTION [OPTIONS] pkcs12 BUNDLE.p12 [PASSWORD_FILE]
#   sign-executable.sh FILE DESCRIPTION [OPTIONS] pkcs11 MODULE CERTIFICATE KEY_URI [PIN_FILE]
#   sign-executable.sh FILE DESCRIPTION [OPTIONS] command COMMAND
#
# OPTIONS: --timestamp URL (RFC 3161, repeatable: tried in order), --ca-file FILE (roots the
# signer's chain must lead to; default the system's), --timestamp-ca-file FILE (the same for
# the timestamp authority).
#
# Without a password (PIN) file the secret is read from BRINDLECOVE_SIGNING_PASSWORD
# (BRINDLECOVE_SIGNING_PIN) and handed to osslsigncode on its standard input, so it never
# appears on a command line or in a file. CERTIFICATE of pkcs11 is a pkcs11: URI or a PEM file
# with the certificate and its chain. COMMAND is run by bash with the unsigned input and the
# output path as its last two arguments (a signing service's client).
set -euo pipefail
file="$1" description="$2"
shift 2
timestamp_urls=() ca_file="" timestamp_ca_file=""
while [[ $# -gt 0 && "$1" == --* ]]; do
  case "$1" in
    --timestamp) timestamp_urls+=("$2") ;;
    --ca-file) ca_file="$2" ;;
    --timestamp-ca-file) timestamp_ca_file="$2" ;;
    *) echo "sign-executable: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
kind="$1"
shift

work="$(mktemp -d "$file.signing.XXXXXX")"
# A file that could not be signed (or timestamped) is removed: the next build links it again
# rather than take it as done, and nothing unsigned waits where a release is picked up.
signed_in_place=0
trap 'rm -rf "$work"; ((signed_in_place)) || rm -f "$file"' EXIT
signed="$work/signed.exe"
fail() { echo "sign-executable: $(basename "$file"): $*" >&2; exit 1; }

# Reads a secret into osslsigncode's standard input: from FILE, or else from the variable NAME.
secret_source() {
  local secret_file="$1" name="$2" what="$3"
  if [[ -n "$secret_file" ]]; then
    exec 3<"$secret_file"
  elif [[ -n "${!name+set}" ]]; then
    exec 3< <(printf '%s' "${!name}")
  else
    fail "set $name or ${name}_FILE for the $what"
  fi
}

common=(-h sha256 -n "$description")
case "$kind" in
  development)
    osslsigncode sign "${common[@]}" -certs "$1" -key "$2" -in "$file" -out "$signed" >"$work/log" 2>&1 ||
      { cat "$work/log" >&2; fail "signing failed"; }
    [[ -n "$ca_file" ]] || ca_file="$1"
    ;;
  pkcs12)
    secret_source "${2:-}" BRINDLECOVE_SIGNING_PASSWORD "PKCS#12 password"
    osslsigncode sign "${common[@]}" -pkcs12 "$1" -readpass - -in "$file" -out "$signed" <&3 >"$work/log" 2>&1 ||
      { cat "$work/log" >&2; fail "signing failed"; }
    ;;
  pkcs11)
    module="$1" certificate="$2" key="$3"
    if [[ "$certificate" == pkcs11:* ]]; then certificate_option=(-pkcs11cert "$certificate"); else certificate_option=(-certs "$certificate"); fi
    secret_source "${4:-}" BRINDLECOVE_SIGNING_PIN "token's PIN"
    osslsigncode sign "${common[@]}" -pkcs11module "$module" "${certificate_option[@]}" -key "$key" -readpass - \
      -in "$file" -out "$signed" <&3 >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "signing through $module failed"; }
    ;;
  command)
    # The service gets a copy, so that whatever it does to its input leaves the build's file alone.
    cp "$file" "$work/unsigned.exe"
    bash -c "$1"' "$@"' signing-command "$work/unsigned.exe" "$signed" ||
      fail "the signing command failed: $1"
    [[ -s "$signed" ]] || fail "the signing command wrote no signed file: $1"
    # Its signature must cover exactly the file it was given: the same Authenticode data.
    osslsigncode extract-data -h sha256 -in "$file" -out "$work/input.data" >"$work/log" 2>&1 ||
      { cat "$work/log" >&2; fail "cannot read the unsigned file"; }
    osslsigncode extract-data -h sha256 -in "$signed" -out "$work/signed.data" >"$work/log" 2>&1 &&
      cmp -s "$work/input.data" "$work/signed.data" ||
      fail "the signing command returned a different file, not a signature of the one it was given"
    ;;
  *)
    echo "sign-executable: unknown kind $kind" >&2
    exit 2
    ;;
esac

# Verifies the signed file; prints osslsigncode's report to the file $work/verify.
verify() {
  local options=(-ignore-cdp -in "$signed")
  [[ -n "$ca_file" ]] && options+=(-CAfile "$ca_file")
  [[ -n "$timestamp_ca_file" ]] && options+=(-TSA-CAfile "$timestamp_ca_file")
  osslsigncode verify "${options[@]}" >"$work/verify" 2>&1
}

verify || { cat "$work/verify" >&2; fail "the signature does not verify"; }
grep -q -x 'Number of verified signatures: 1' "$work/verify" || fail "not exactly one signature"

if ((${#timestamp_urls[@]})); then
  # A signing service may have timestamped already; otherwise the first server that answers does.
  if grep -q -x 'Timestamp is not available' "$work/verify"; then
    options=()
    for url in "${timestamp_urls[@]}"; do options+=(-ts "$url"); done
    osslsigncode add "${options[@]}" -h sha256 -in "$signed" -out "$work/timestamped.exe" >"$work/log" 2>&1 ||
      { cat "$work/log" >&2; fail "no timestamp server answered (${timestamp_urls[*]}); nothing is published untimestamped"; }
    mv -f "$work/timestamped.exe" "$signed"
    verify || { cat "$work/verify" >&2; fail "the timestamped signature does not verify"; }
  fi
  grep -q -x 'Timestamp is not available' "$work/verify" && fail "the signature carries no timestamp"
  grep -q 'Timestamp Server Signature verification: ok' "$work/verify" || { cat "$work/verify" >&2; fail "the timestamp does not verify"; }
fi
mv -f "$signed" "$file"
signed_in_place=1
