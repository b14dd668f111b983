#!/usr/bin/env bash
# Timestamped signatures stay valid through make-template, stamp and clear, and keep their
# timestamps where they were: an RFC 3161 timestamp (from a loopback timestamp authority and from
# osslsigncode's built-in one), the older Authenticode countersignature, and nested signatures
# each with a timestamp of its own. Checked with osslsigncode and openssl asn1parse.
# CTest passes TAG_TOOL, BIN (the windows preset's executables), SIGNING_LIB and WORK.
set -uo pipefail
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
setup="$BIN/brindlecove-setup.exe"
[[ -f "$setup" ]] || { echo "SKIP: $setup is missing (build the windows preset)"; exit 77; }
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
source "$SIGNING_LIB"
make_test_pki || exit 1
start_timestamp_server || exit 1
trap stop_timestamp_server EXIT

# Verifies FILE: COUNT valid signatures, each with a timestamp that verifies.
verify() {
  local file="$1" count="$2"
  osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -ignore-cdp -in "$file" >"$file.verify" 2>&1 ||
    { fail "$file: osslsigncode verify failed"; cat "$file.verify"; return; }
  [[ "$(grep -c -x 'Signature verification: ok' "$file.verify")" == "$count" ]] || fail "$file: not $count valid signatures"
  [[ "$(grep -c -x 'Timestamp Server Signature verification: ok' "$file.verify")" == "$count" ]] ||
    { fail "$file: not $count verified timestamps"; grep -i timestamp "$file.verify"; }
  grep -q "invalid PE checksum" "$file.verify" && fail "$file: the CheckSum is wrong"
}

# One line per timestamp attribute in FILE's signature: its depth and a digest of its bytes.
timestamps() {
  local file="$1" der="$1.signature"
  osslsigncode extract-signature -in "$file" -out "$der" >/dev/null || { fail "$file: extract-signature"; return; }
  openssl asn1parse -inform DER -in "$der" >"$der.asn1" || { fail "$file: asn1parse"; return; }
  # The attribute is the SEQUENCE right before its type: 1.2.840.113549.1.9.6 (Authenticode
  # countersignature) or 1.3.6.1.4.1.311.3.3.1 (RFC 3161 timestamp).
  awk '/:(countersignature|1\.3\.6\.1\.4\.1\.311\.3\.3\.1)[[:space:]]*$/ { print previous } { previous = $0 }' "$der.asn1" |
    while read -r line; do
      local offset depth header length
      offset="${line%%:*}"
      depth="$(sed -n 's/.*d=\([0-9]*\).*/\1/p' <<<"$line")"
      header="$(sed -n 's/.*hl=\([0-9]*\).*/\1/p' <<<"$line")"
      length="$(sed -n 's/.*l= *\([0-9]*\) cons.*/\1/p' <<<"$line")"
      echo "depth $depth $(tail -c +$((offset + 1)) "$der" | head -c $((header + length)) | sha256sum | cut -c1-64)"
    done
}

printf '{"format":1,"agent":"telegraf","agent_url":"https://brindlecove.example/agent","enrollment_token":"bce_timestamp-test-0001"}' >profile.json
osslsigncode remove-signature -in "$setup" -out unsigned.exe >/dev/null || fail "remove-signature"
sign() { osslsigncode sign -h sha256 -certs signer-chain.pem -key signer.key "$@" >>sign.log 2>&1 || fail "signing $*"; }

# Signed and timestamped in each of the ways a release may be.
sign -ts "$TSA_URL" -in unsigned.exe -out rfc3161.exe
sign -TSA-certs tsa-chain.pem -TSA-key tsa.key -in unsigned.exe -out builtin.exe
sign -t "$TSA_URL" -in unsigned.exe -out authenticode.exe
sign -ts "$TSA_URL" -in unsigned.exe -out inner.exe
sign -nest -h sha512 -t "$TSA_URL" -in inner.exe -out nested.exe
osslsigncode sign -h sha256 -certs signer-chain.pem -key signer.key -t "$TSA_URL" -in unsigned.exe -out outer-legacy.exe >>sign.log 2>&1
sign -nest -h sha384 -TSA-certs tsa-chain.pem -TSA-key tsa.key -in outer-legacy.exe -out nested-legacy.exe
grep -q rfc3161 tsa.port.requests && grep -q authenticode tsa.port.requests || fail "the timestamp server was not asked both ways"

cases=(
  "rfc3161 1 1"
  "builtin 1 1"
  "authenticode 1 1"
  "nested 2 2"
  "nested-legacy 2 2"
)
for case in "${cases[@]}"; do
  read -r name count attributes <<<"$case"
  verify "$name.exe" "$count"
  timestamps "$name.exe" >"$name.timestamps"
  [[ "$(wc -l <"$name.timestamps")" == "$attributes" ]] || fail "$name: not $attributes timestamp attributes [$(cat "$name.timestamps")]"

  "$TAG_TOOL" make-template "$name.exe" "$name-template.exe" || fail "$name: make-template"
  "$TAG_TOOL" stamp "$name-template.exe" profile.json "$name-stamped.exe" || fail "$name: stamp"
  "$TAG_TOOL" clear "$name-stamped.exe" "$name-cleared.exe" || fail "$name: clear"
  for copy in template stamped cleared; do
    verify "$name-$copy.exe" "$count"
    timestamps "$name-$copy.exe" >"$name-$copy.timestamps"
    cmp -s "$name.timestamps" "$name-$copy.timestamps" ||
      fail "$name-$copy: the timestamps moved or changed [$(cat "$name.timestamps") / $(cat "$name-$copy.timestamps")]"
  done
  "$TAG_TOOL" show "$name-stamped.exe" >/dev/null || fail "$name: no profile in the stamped copy"
  "$TAG_TOOL" verify --ca ca.pem "$name-stamped.exe" >"$name.verify-tool" || fail "$name: verify [$(cat "$name.verify-tool")]"
  cmp -s "$name-template.exe" "$name-cleared.exe" || fail "$name: a cleared copy is not the template again"
done

((failures)) && exit 1
echo "ok"
