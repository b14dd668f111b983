#!/usr/bin/env bash
# Release signing with a key in a PKCS#11 token (SoftHSM): a program built and signed by the
# build's own settings and signing function, and the setup and agent runner of the windows
# preset signed again through the same script; every signature verifies and is timestamped by a
# loopback timestamp authority, and the PIN reaches no command line, log, cache or build file.
# CTest passes BIN (the windows preset's executables), SOURCE_DIR, SIGNING_LIB and WORK.
set -uo pipefail
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
module=/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so
sign_script="$SOURCE_DIR/cmake/sign-executable.sh"
for needed in "$BIN/brindlecove-setup.exe" "$BIN/brindlecove-agent.exe" "$module"; do
  [[ -f "$needed" ]] || { echo "SKIP: $needed is missing (build the windows preset; scripts/ensure-deps.sh)"; exit 77; }
done
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
source "$SIGNING_LIB"
make_test_pki || exit 1
start_timestamp_server || exit 1
trap stop_timestamp_server EXIT

# A token of the test's own, with the release key and certificate.
pin="pin-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
mkdir tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$WORK" >softhsm2.conf
export SOFTHSM2_CONF="$WORK/softhsm2.conf"
openssl pkcs8 -topk8 -nocrypt -in signer.key -out signer.pk8 &&
  openssl x509 -in signer.pem -outform DER -out signer.der &&
  softhsm2-util --init-token --free --label brindlecove-test --so-pin "$pin-so" --pin "$pin" >token.log 2>&1 &&
  softhsm2-util --import signer.pk8 --token brindlecove-test --label release --id 01 --pin "$pin" >>token.log 2>&1 &&
  pkcs11-tool --module "$module" --token-label brindlecove-test --login --pin "$pin" \
    --write-object signer.der --type cert --id 01 --label release >>token.log 2>&1 ||
  { cat token.log >&2; fail "making the token"; exit 1; }
rm -f signer.pk8 token.log
key_uri="pkcs11:token=brindlecove-test;object=release;type=private"
cert_uri="pkcs11:token=brindlecove-test;object=release;type=cert"
dead="http://127.0.0.1:$(closed_port)/"

# Verifies FILE: one valid signature by the token's certificate, timestamped.
verify() {
  osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -ignore-cdp -in "$1" >"$1.verify" 2>&1 ||
    { fail "$1: osslsigncode verify failed"; cat "$1.verify"; return; }
  grep -q -x 'Signature verification: ok' "$1.verify" || fail "$1: signature"
  grep -q 'Subject: /CN=Brindlecove test release signing' "$1.verify" || fail "$1: not signed by the token's key"
  grep -q -x 'Timestamp Server Signature verification: ok' "$1.verify" || fail "$1: no verified timestamp"
}

# The probe program, configured and built as a release build through the token; every process
# of both steps is traced for its command line.
export BRINDLECOVE_SIGNING_PIN="$pin"
strace -f -s 65536 -e trace=execve -o configure.trace \
  cmake -S "$SOURCE_DIR/cmake/tests/probe" -B probe -G Ninja \
  --toolchain "$SOURCE_DIR/cmake/toolchain-mingw-w64-x86_64.cmake" \
  -DBRINDLECOVE_SIGNING_PKCS11_MODULE="$module" \
  -DBRINDLECOVE_SIGNING_PKCS11_KEY="$key_uri" -DBRINDLECOVE_SIGNING_PKCS11_CERT="$cert_uri" \
  -DBRINDLECOVE_TIMESTAMP_URLS="$dead;$TSA_URL" \
  -DBRINDLECOVE_SIGNING_CA_FILE="$WORK/ca.pem" -DBRINDLECOVE_TIMESTAMP_CA_FILE="$WORK/ca.pem" \
  >configure.log 2>&1 || { cat configure.log; fail "configure through the token"; }
strace -f -s 65536 -e trace=execve -o build.trace cmake --build probe -v >build.log 2>&1 ||
  { cat build.log; fail "build through the token"; }
grep -qF -- "\"-pkcs11module\", \"$module\"" build.trace || fail "the build did not sign through the module"
verify probe/signing-probe.exe

# The setup and the runner, signed again through the same script (the PIN from a file this time,
# the certificate as a PEM file with its chain).
printf '%s' "$pin" >pin.txt
for program in brindlecove-setup brindlecove-agent; do
  osslsigncode remove-signature -in "$BIN/$program.exe" -out "$program.exe" >/dev/null || fail "$program: remove-signature"
  env -u BRINDLECOVE_SIGNING_PIN strace -f -s 65536 -e trace=execve -o "$program.trace" \
    bash "$sign_script" "$program.exe" "$program" --timestamp "$TSA_URL" --ca-file ca.pem --timestamp-ca-file ca.pem \
    pkcs11 "$module" signer-chain.pem "$key_uri" "$WORK/pin.txt" >"$program.log" 2>&1 ||
    { cat "$program.log"; fail "$program: signing through the token"; }
  verify "$program.exe"
done

# The PIN is nowhere but in the token, the environment it was given in, and the file it was given as.
rm -f pin.txt
for leak in $(grep -rlF -- "$pin" . 2>/dev/null); do
  case "$leak" in
    ./tokens/*) ;;
    *) fail "the PIN is in $leak" ;;
  esac
done
grep -q 'BRINDLECOVE_SIGNING_PKCS11_MODULE:FILEPATH=' probe/CMakeCache.txt || fail "no signing settings in the cache"

# A wrong PIN fails the signing and leaves no unsigned file; a PIN inside a URI is refused.
osslsigncode remove-signature -in "$BIN/brindlecove-agent.exe" -out wrong-pin.exe >/dev/null
BRINDLECOVE_SIGNING_PIN="$pin-wrong" bash "$sign_script" wrong-pin.exe test pkcs11 "$module" "$cert_uri" "$key_uri" \
  >wrong-pin.log 2>&1 && fail "a wrong PIN signed"
grep -q "signing through $module failed" wrong-pin.log || fail "wrong PIN message [$(tail -n 3 wrong-pin.log)]"
[[ -e wrong-pin.exe ]] && fail "a failed signing left the unsigned file"
[[ -z "$(find . -maxdepth 1 -name 'wrong-pin.exe.signing.*')" ]] || fail "a failed signing left its scratch folder"
cmake -S "$SOURCE_DIR/cmake/tests/probe" -B probe-uri-pin -G Ninja \
  --toolchain "$SOURCE_DIR/cmake/toolchain-mingw-w64-x86_64.cmake" \
  -DBRINDLECOVE_SIGNING_PKCS11_MODULE="$module" \
  -DBRINDLECOVE_SIGNING_PKCS11_KEY="$key_uri;pin-value=1234" -DBRINDLECOVE_SIGNING_PKCS11_CERT="$cert_uri" \
  >uri-pin.log 2>&1 && fail "a PIN inside a URI was taken"
grep -q "must not carry the PIN" uri-pin.log || fail "refusal of a PIN in a URI [$(tail -n 5 uri-pin.log)]"

((failures)) && exit 1
echo "ok"
