#!/usr/bin/env bash
# A release as ./build.sh makes it, with a PKCS#12 file outside the tree: the windows preset
# configured for it in a scratch folder (the tree's own build stays as it is), the tree's
# executables signed and timestamped there by the build's own signing commands (a whole Windows
# build would cost minutes), then what build.sh runs after its builds: the distribution folder,
# the demonstration, whose signature check takes the release's BRINDLECOVE_SIGNING_CA_FILE (a
# release has no development certificate), and the closing lines. The template embeds the
# loopback test catalog: the folder's README and the closing lines say that it is not for
# publishing.
# CTest passes BIN (the windows preset's executables), NATIVE_BIN (the native build's), SOURCE_DIR,
# SIGNING_LIB and WORK; WINEPREFIX names a prefix that is set up. The demonstration's loopback
# servers take fixed ports, one of them the embedded local catalog's (a resource lock of CTest).
set -uo pipefail
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
for needed in "$BIN/brindlecove-setup.exe" "$BIN/brindlecove-agent.exe" "$NATIVE_BIN/brindlecove-tag" "$NATIVE_BIN/brindlecove-setup"; do
  [[ -f "$needed" ]] || { echo "SKIP: $needed is missing (build the windows and native presets)"; exit 77; }
done
scratch="$WORK"
rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
tree_build="$(sha256sum "$BIN/brindlecove-setup.exe" "$BIN/brindlecove-agent.exe")"

# The release key lives outside the source tree, as the build demands.
keys="$(mktemp -d "${TMPDIR:-/tmp}/brindlecove-release-keys.XXXXXX")"
source "$SIGNING_LIB"
WORK="$keys"
trap 'stop_timestamp_server; rm -rf "$keys"' EXIT
(cd "$keys" && make_test_pki) || exit 1
start_timestamp_server || exit 1
password="p12-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
P12_PASSWORD="$password" openssl pkcs12 -export -in "$keys/signer.pem" -certfile "$keys/ca.pem" -inkey "$keys/signer.key" \
  -passout env:P12_PASSWORD -out "$keys/release.p12" || { fail "PKCS#12 file"; exit 1; }

# The release configuration, from the environment as the README gives it.
release_environment=(env -u BRINDLECOVE_SIGNING_PKCS11_MODULE -u BRINDLECOVE_SIGNING_COMMAND
  -u BRINDLECOVE_SIGNING_PASSWORD_FILE BRINDLECOVE_SIGNING_PKCS12="$keys/release.p12"
  BRINDLECOVE_SIGNING_PASSWORD="$password" BRINDLECOVE_SIGNING_CA_FILE="$keys/ca.pem"
  BRINDLECOVE_TIMESTAMP_URLS="$TSA_URL" BRINDLECOVE_TIMESTAMP_CA_FILE="$keys/ca.pem")
windows="$scratch/windows"
(cd "$SOURCE_DIR" && "${release_environment[@]}" cmake --preset windows -B "$windows") >configure.log 2>&1 ||
  { cat configure.log; fail "the release configuration"; exit 1; }

# The unsigned executables where the build links them, then the build's own signing command for
# each (its post-link step). The runner inside the setup keeps the tree's signature.
mkdir -p "$windows/bin"
for name in brindlecove-agent brindlecove-setup; do
  osslsigncode remove-signature -in "$BIN/$name.exe" -out "$windows/bin/$name.exe" >/dev/null || fail "remove-signature $name"
  command="$(sed -n "s|^  POST_BUILD = \(.*sign-executable\.sh $windows/bin/$name\.exe .*\)|\1|p" "$windows/build.ninja")"
  [[ "$command" == *" pkcs12 $keys/release.p12"* ]] || { fail "$name: the build's signing command [$command]"; continue; }
  "${release_environment[@]}" sh -c "$command" >"sign-$name.log" 2>&1 || { cat "sign-$name.log"; fail "signing $name"; }
done
[[ -e "$windows/signing/development-code-signing.pem" ]] && fail "a release configuration made a development certificate"

# What ./build.sh runs after its builds, in its order.
bash "$SOURCE_DIR/scripts/make-dist.sh" "$windows/bin" "$NATIVE_BIN/brindlecove-tag" "$scratch/dist" >dist.log 2>&1 ||
  { cat dist.log; fail "make-dist"; }
bash "$SOURCE_DIR/scripts/demo.sh" "$windows" "$NATIVE_BIN" "$scratch/demo" >demo.log 2>&1 ||
  { tail -n 30 demo.log; fail "the demonstration of a release build"; }
bash "$SOURCE_DIR/scripts/report-built.sh" "$scratch/dist" >built.log 2>&1 || { cat built.log; fail "the closing lines"; }

readme="$scratch/dist/README.txt"
expect() { grep -q -- "$2" "$1" || fail "$(basename "$1"): no \"$2\" [$(cat "$1")]"; }
refuse() { grep -q -- "$2" "$1" && fail "$(basename "$1"): \"$2\" [$(cat "$1")]"; }
expect "$readme" "Authenticode by: .*Brindlecove test release signing"
expect "$readme" "Timestamped at .* GMT"
refuse "$readme" "development build"
expect "$readme" "Payload catalog: the loopback test catalog (payloads.local.json)."
expect "$readme" "NOT FOR PUBLISHING: its agents' archives come from"
expect "$readme" "http://127.0.0.1:47831/, which only the test bench serves"
expect demo.log "Signature verification: ok"
expect demo.log "Timestamp Server Signature verification: ok"
template_sum="$(sha256sum "$scratch/dist/brindlecove-setup.exe" | cut -d' ' -f1)"
expect built.log "^  $scratch/dist/brindlecove-setup.exe *sha256 $template_sum$"
expect built.log "^  the setup is signed by: .*Brindlecove test release signing"
expect built.log "^  its payload catalog: the loopback test catalog (payloads.local.json).$"
expect built.log "^  NOT FOR PUBLISHING: the template embeds the loopback test catalog"
refuse built.log "development certificate"
grep -r -l -F -- "$password" "$scratch" && fail "the PKCS#12 password is in a file of the build"
[[ "$(sha256sum "$BIN/brindlecove-setup.exe" "$BIN/brindlecove-agent.exe")" == "$tree_build" ]] ||
  fail "the tree's own Windows build changed"

# Which catalog an executable embeds, as make-dist reads it: the vendors' (all HTTPS), the
# loopback test catalog, and none at all.
catalog() { python3 "$SOURCE_DIR/scripts/embedded_catalog.py" "$1"; }
[[ "$(catalog "$SOURCE_DIR/setup/src/windows/payloads.json")" == "vendors "* ]] || fail "the vendors' catalog"
[[ "$(catalog "$SOURCE_DIR/setup/src/windows/payloads.local.json")" == "loopback http://127.0.0.1:47831/" ]] ||
  fail "the loopback catalog"
catalog "$BIN/brindlecove-agent.exe" >none.log && fail "an executable without a catalog [$(cat none.log)]"

((failures)) && exit 1
echo "ok"
