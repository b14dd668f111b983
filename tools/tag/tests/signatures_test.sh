#!/usr/bin/env bash
# Templates and prepared copies of the signed Windows build keep valid Authenticode signatures,
# checked with osslsigncode and OpenSSL rather than our own reader.
# CTest passes TAG_TOOL, BIN (the windows preset's executables), SIGNING (its signing folder) and
# WORK (scratch folder).
set -uo pipefail
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ca="$SIGNING/development-code-signing.pem"
key="$SIGNING/development-code-signing.key"
setup="$BIN/brindlecove-setup.exe"
for needed in "$setup" "$BIN/brindlecove-agent.exe" "$ca" "$key"; do
  [[ -f "$needed" ]] || { echo "SKIP: $needed is missing (build the windows preset)"; exit 77; }
done
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1

# Verifies FILE; the number of valid signatures must be COUNT (default 1).
verify() {
  local file="$1" count="${2:-1}"
  osslsigncode verify -CAfile "$ca" -in "$file" >"$file.verify" 2>&1 || { fail "$file: osslsigncode verify failed"; cat "$file.verify"; return; }
  [[ "$(grep -c -x 'Signature verification: ok' "$file.verify")" == "$count" ]] || fail "$file: not $count valid signatures"
  grep -q "Number of verified signatures: $count" "$file.verify" || fail "$file: signature count"
  # osslsigncode sums the file itself and warns when the stored CheckSum differs.
  grep -q "invalid PE checksum" "$file.verify" && fail "$file: the CheckSum is wrong [$(grep -i checksum "$file.verify")]"
  grep -q "PE checksum" "$file.verify" || fail "$file: no CheckSum reported"
}
printf '{"format":1,"agent":"vector","agent_url":"https://brindlecove.example/agent","enrollment_token":"bce_signature-test-0001"}' >profile.json
printf '{"format":1,"agent":"alloy","mode":"enroll","agent_url":"https://other.example","enrollment_token":"bce_signature-test-0002"}' >other.json

verify "$setup"
verify "$BIN/brindlecove-agent.exe"
verify "$BIN/../setup/embedded/brindlecove-agent.exe"

"$TAG_TOOL" make-template "$setup" template.exe || fail "make-template"
verify template.exe

"$TAG_TOOL" stamp template.exe profile.json stamped.exe || fail "stamp"
"$TAG_TOOL" stamp template.exe other.json other.exe || fail "stamp another profile"
"$TAG_TOOL" stamp other.exe profile.json twice.exe || fail "stamp a prepared copy again"
verify stamped.exe
verify twice.exe
verify other.exe
cmp -s stamped.exe twice.exe || fail "stamping twice changed the bytes"
"$TAG_TOOL" clear stamped.exe cleared.exe || fail "clear"
verify cleared.exe
cmp -s cleared.exe template.exe || fail "a cleared copy is not the template again"
[[ "$("$TAG_TOOL" show --json twice.exe)" == '{"agent":"vector","agent_url":"https://brindlecove.example/agent","enrollment_token":"bce_...0001","format":1,"mode":"enroll"}' ]] ||
  fail "the stamped profile does not read back"

# verify: the digest, the tag and the profile; --ca the chain to the development certificate.
"$TAG_TOOL" verify --ca "$ca" stamped.exe >verify.txt || fail "verify of a stamped copy [$(cat verify.txt)]"
grep -q -x 'digest: ok (SHA-256)' verify.txt && grep -q -x "chain: ok ($ca)" verify.txt || fail "verify report [$(cat verify.txt)]"
"$TAG_TOOL" verify template.exe >verify.txt
[[ $? == 3 ]] || fail "verify of the template did not exit with 3 [$(cat verify.txt)]"
# A copy of the real executable with one byte of its code changed: refused, and nothing written.
cp template.exe changed.exe
printf '\x90' | dd of=changed.exe bs=1 seek=4096 conv=notrunc status=none
"$TAG_TOOL" stamp changed.exe profile.json changed-copy.exe 2>refused.txt
[[ $? == 1 ]] || fail "a changed template was stamped"
grep -q "does not match the Authenticode signature" refused.txt || fail "refusal message [$(cat refused.txt)]"
[[ -e changed-copy.exe ]] && fail "a copy of a changed template was written"
osslsigncode verify -CAfile "$ca" -in changed.exe >/dev/null 2>&1 && fail "osslsigncode takes the changed template"

"$TAG_TOOL" make-template template.exe again.exe 2>refused.txt
[[ $? == 1 ]] || fail "a template of a template was not refused"
grep -q "already carries an installer tag" refused.txt || fail "refusal message [$(cat refused.txt)]"
[[ -e again.exe ]] && fail "a refused template was written"

# A nested second signature (SHA-512) stays valid beside the first, and the tag is found.
osslsigncode sign -nest -h sha512 -certs "$ca" -key "$key" -in "$setup" -out nested.exe >/dev/null || fail "nested signing"
verify nested.exe 2
"$TAG_TOOL" make-template nested.exe nested-template.exe || fail "make-template of a doubly signed file"
"$TAG_TOOL" stamp nested-template.exe profile.json nested-stamped.exe || fail "stamp a doubly signed template"
verify nested-template.exe 2
verify nested-stamped.exe 2
"$TAG_TOOL" show nested-stamped.exe >/dev/null || fail "no tag in the doubly signed copy"
"$TAG_TOOL" verify --ca "$ca" nested-stamped.exe >verify.txt || fail "verify of a doubly signed copy [$(cat verify.txt)]"
grep -q -x 'digest: ok (SHA-256; nested: SHA-512)' verify.txt || fail "verify report [$(cat verify.txt)]"

# A copy stamped while unsigned and signed afterwards carries its token in the signed bytes: no
# template is made of it.
osslsigncode remove-signature -in "$setup" -out unsigned.exe >/dev/null || fail "remove-signature"
"$TAG_TOOL" make-template unsigned.exe unsigned-template.exe || fail "make-template of the unsigned setup"
"$TAG_TOOL" stamp unsigned-template.exe profile.json unsigned-stamped.exe || fail "stamp the unsigned template"
osslsigncode sign -h sha256 -certs "$ca" -key "$key" -in unsigned-stamped.exe -out signed-after.exe >/dev/null ||
  fail "signing a stamped copy"
"$TAG_TOOL" make-template signed-after.exe signed-after-template.exe 2>refused.txt
[[ $? == 1 ]] || fail "a template was made of a copy signed after stamping"
grep -q "already carries an installer profile" refused.txt || fail "refusal message [$(cat refused.txt)]"
[[ -e signed-after-template.exe ]] && fail "a refused template was written"

# The metadata certificate as an independent DER dump sees it.
osslsigncode extract-signature -in template.exe -out signature.der >/dev/null || fail "extract-signature"
openssl pkcs7 -inform DER -in signature.der -print_certs -out certificates.pem || fail "certificates"
csplit -s -z -f certificate- certificates.pem '/-----BEGIN CERTIFICATE-----/' '{*}'
metadata=""
for c in certificate-*; do
  openssl x509 -in "$c" -noout -subject 2>/dev/null | grep -q "CN = Brindlecove installer metadata (untrusted)" && metadata="$c"
done
[[ -n "$metadata" ]] || fail "no metadata certificate in the signature"
openssl x509 -in "$metadata" -outform DER -out metadata.der
openssl asn1parse -inform DER -in metadata.der >metadata.asn1 || fail "asn1parse"
grep -A1 ":1.3.6.1.4.1.11129.2.1.999" metadata.asn1 >tag-extension.asn1
grep -q "l=16384 prim: OCTET STRING" tag-extension.asn1 || fail "tag extension value [$(cat tag-extension.asn1)]"
grep -q ":4272696E646C65636F766553657475700000000000" tag-extension.asn1 || fail "tag magic and zero length"
grep -A2 ":X509v3 Basic Constraints" metadata.asn1 | grep -q "BOOLEAN *:255" || fail "basic constraints not critical"
grep -q ":X509v3 Subject Key Identifier" metadata.asn1 || fail "no subject key identifier"
openssl x509 -inform DER -in metadata.der -noout -text | grep -q "CA:FALSE" || fail "not CA:FALSE"

((failures)) && exit 1
echo "ok"
