#!/usr/bin/env bash
# Release signing through an operator's signing command (a small script around osslsigncode
# standing in for a signing service's client) and RFC 3161 timestamps from a loopback timestamp
# authority: what the build takes, what it refuses, and that it fails rather than leave an
# untimestamped release signature when no timestamp server answers. Also a PKCS#12 file
# timestamped the same way, and the distribution folder's word on timestamps.
# CTest passes BIN (the windows preset's executables), TAG_TOOL, SOURCE_DIR, SIGNING_LIB and WORK.
set -uo pipefail
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
sign_script="$SOURCE_DIR/cmake/sign-executable.sh"
for needed in "$BIN/brindlecove-setup.exe" "$BIN/brindlecove-agent.exe"; do
  [[ -f "$needed" ]] || { echo "SKIP: $needed is missing (build the windows preset)"; exit 77; }
done
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
source "$SIGNING_LIB"
make_test_pki || exit 1
start_timestamp_server || exit 1
trap stop_timestamp_server EXIT
dead="http://127.0.0.1:$(closed_port)/"
osslsigncode remove-signature -in "$BIN/brindlecove-setup.exe" -out setup.unsigned >/dev/null || fail "remove-signature"
osslsigncode remove-signature -in "$BIN/brindlecove-agent.exe" -out other.unsigned >/dev/null || fail "remove-signature"

# The stand-in service: signs IN into OUT with the test's release key, as told by its first word.
cat >service.sh <<EOF
#!/usr/bin/env bash
set -eu
how="\$1" in="\${@: -2:1}" out="\${@: -1}"
sign() { osslsigncode sign -h sha256 -certs "$WORK/signer-chain.pem" -key "$WORK/signer.key" "\$@" >/dev/null; }
case "\$how" in
  sign) sign -in "\$in" -out "\$out" ;;
  sign-and-timestamp) sign -ts "$TSA_URL" -in "\$in" -out "\$out" ;;
  unsigned) cp "\$in" "\$out" ;;
  another-file) sign -in "$WORK/other.unsigned" -out "\$out" ;;
  changed-after) sign -in "\$in" -out "\$out"; printf 'X' | dd of="\$out" bs=1 seek=1024 conv=notrunc status=none ;;
  nothing) ;;
  fails) echo "service: access denied" >&2; exit 3 ;;
esac
EOF

# Signs a copy of the unsigned setup through the script; ARGS go before the kind.
run() {
  local name="$1"
  shift
  cp setup.unsigned "$name.exe"
  bash "$sign_script" "$name.exe" "Brindlecove Setup" --ca-file ca.pem --timestamp-ca-file ca.pem "$@" >"$name.log" 2>&1
}
requests() { { wc -l <"$TSA_PORT_FILE.requests"; } 2>/dev/null || echo 0; }

# name | service mode | timestamp URLs | outcome: signed, timestamped, or the refusal's words
cases=(
  "plain|sign||signed"
  "build-timestamps|sign|$dead $TSA_URL|timestamped"
  "service-timestamps|sign-and-timestamp|$TSA_URL|timestamped"
  "unsigned|unsigned||the signature does not verify"
  "another-file|another-file||returned a different file"
  "changed-after|changed-after||returned a different file"
  "nothing|nothing||wrote no signed file"
  "fails|fails||the signing command failed"
  "no-timestamp-server|sign|$dead|no timestamp server answered"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name mode urls outcome <<<"$case"
  options=()
  for url in $urls; do options+=(--timestamp "$url"); done
  before="$(requests)"
  if run "$name" "${options[@]}" command "bash $WORK/service.sh $mode"; then
    status=0
  else
    status=1
  fi
  case "$outcome" in
    signed | timestamped)
      ((status == 0)) || { fail "$name: refused [$(cat "$name.log")]"; continue; }
      osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -ignore-cdp -in "$name.exe" >"$name.verify" 2>&1 ||
        fail "$name: the result does not verify"
      if [[ "$outcome" == timestamped ]]; then
        grep -q -x 'Timestamp Server Signature verification: ok' "$name.verify" || fail "$name: not timestamped"
        [[ "$(grep -c 'Timestamp time:' "$name.verify")" == 1 ]] || fail "$name: not exactly one timestamp"
        [[ "$(requests)" == $((before + 1)) ]] || fail "$name: not one timestamp request"
      else
        grep -q -x 'Timestamp is not available' "$name.verify" || fail "$name: timestamped without a server named"
      fi
      ;;
    *)
      ((status == 1)) || fail "$name: taken"
      grep -qF "$outcome" "$name.log" || fail "$name: refusal [$(cat "$name.log")]"
      [[ -e "$name.exe" ]] && fail "$name: a file refused at signing was left in place"
      ;;
  esac
  [[ -z "$(find . -maxdepth 1 -name "$name.exe.signing.*")" ]] || fail "$name: scratch folder left behind"
done

# A PKCS#12 file, its password from the environment: timestamped, the password on no command
# line; a signer whose root the check does not trust (here the system's roots) is refused.
password="p12-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
P12_PASSWORD="$password" openssl pkcs12 -export -in signer.pem -certfile ca.pem -inkey signer.key \
  -passout env:P12_PASSWORD -out release.p12 || fail "PKCS#12 file"
cp setup.unsigned p12.exe
BRINDLECOVE_SIGNING_PASSWORD="$password" strace -f -s 65536 -e trace=execve -o p12.trace \
  bash "$sign_script" p12.exe "Brindlecove Setup" --timestamp "$dead" --timestamp "$TSA_URL" --ca-file ca.pem \
  --timestamp-ca-file ca.pem pkcs12 release.p12 >p12.log 2>&1 || { cat p12.log; fail "signing with the PKCS#12 file"; }
osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -ignore-cdp -in p12.exe >p12.verify 2>&1 &&
  grep -q -x 'Timestamp Server Signature verification: ok' p12.verify || fail "the PKCS#12 signature [$(cat p12.verify)]"
grep -qF -- "$password" p12.trace p12.log && fail "the PKCS#12 password is on a command line or in the log"
cp setup.unsigned untrusted.exe
BRINDLECOVE_SIGNING_PASSWORD="$password" bash "$sign_script" untrusted.exe "Brindlecove Setup" pkcs12 release.p12 \
  >untrusted.log 2>&1 && fail "a signer the check does not trust was taken"
grep -q "the signature does not verify" untrusted.log || fail "untrusted signer's message [$(tail -n 3 untrusted.log)]"

# The distribution folder's README says whether the template is timestamped.
for name in plain build-timestamps; do
  mkdir -p "bin-$name" && cp "$name.exe" "bin-$name/brindlecove-setup.exe"
  bash "$SOURCE_DIR/scripts/make-dist.sh" "bin-$name" "$TAG_TOOL" "dist-$name" >"dist-$name.log" 2>&1 ||
    { cat "dist-$name.log"; fail "$name: make-dist"; }
done
grep -q "Timestamped at .* GMT: the signature stays" dist-build-timestamps/README.txt ||
  fail "the README of a timestamped template [$(head -n 8 dist-build-timestamps/README.txt)]"
grep -q "Not timestamped: the signature stops verifying when the certificate" dist-plain/README.txt ||
  fail "the README of an untimestamped template [$(head -n 8 dist-plain/README.txt)]"

# Through the build's settings: the command with arguments and the timestamp servers as a list;
# a build whose only server does not answer fails and leaves no executable that a later build
# would take as done.
probe() {
  local dir="$1" urls="$2"
  cmake -S "$SOURCE_DIR/cmake/tests/probe" -B "$dir" -G Ninja \
    --toolchain "$SOURCE_DIR/cmake/toolchain-mingw-w64-x86_64.cmake" \
    -DBRINDLECOVE_SIGNING_COMMAND="bash '$WORK/service.sh' sign" -DBRINDLECOVE_TIMESTAMP_URLS="$urls" \
    -DBRINDLECOVE_SIGNING_CA_FILE="$WORK/ca.pem" -DBRINDLECOVE_TIMESTAMP_CA_FILE="$WORK/ca.pem" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1
}
probe probe "$dead;$TSA_URL" || { cat probe.log; fail "the build through the signing command"; }
osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -ignore-cdp -in probe/signing-probe.exe >probe.verify 2>&1 &&
  grep -q -x 'Timestamp Server Signature verification: ok' probe.verify || fail "the build's result [$(cat probe.verify)]"
probe probe-offline "$dead" && fail "a build without an answering timestamp server succeeded"
grep -q "no timestamp server answered" probe-offline.log || fail "the offline build's message [$(tail -n 5 probe-offline.log)]"
[[ -e probe-offline/signing-probe.exe ]] && fail "the offline build left an untimestamped executable"
cmake --build probe-offline >>probe-offline.log 2>&1 && fail "the offline build succeeded when run again"

((failures)) && exit 1
echo "ok"
