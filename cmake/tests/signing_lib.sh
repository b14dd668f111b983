# Sourced by the signing tests: certificates of a test CA and a timestamp authority on loopback.
# Needs $WORK (an empty scratch folder, the current directory) and fail().

# A root CA (ca.pem, ca.key), a code-signing certificate it issued (signer.pem, signer.key,
# signer-chain.pem) and a timestamping one (tsa.pem, tsa.key, tsa-chain.pem).
make_test_pki() {
  local log=pki.log
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Brindlecove test root" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout ca.key -out ca.pem &&
      issue signer "/CN=Brindlecove test release signing" "extendedKeyUsage=codeSigning" &&
      issue tsa "/CN=Brindlecove test timestamps" "extendedKeyUsage=critical,timeStamping"
  } >"$log" 2>&1 || { cat "$log" >&2; fail "test certificates"; return 1; }
}

# issue NAME SUBJECT EXTENSION: NAME.pem and NAME.key issued by the test root, NAME-chain.pem.
issue() {
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n%s\n' "$3" >"$1.ext"
  openssl req -newkey rsa:2048 -nodes -subj "$2" -keyout "$1.key" -out "$1.csr" &&
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -sha256 \
      -extfile "$1.ext" -out "$1.pem" &&
    cat "$1.pem" ca.pem >"$1-chain.pem"
}

# Starts the loopback timestamp authority; sets TSA_URL (and TSA_PID, TSA_PORT_FILE).
start_timestamp_server() {
  TSA_PORT_FILE="$WORK/tsa.port"
  rm -f "$TSA_PORT_FILE" "$TSA_PORT_FILE.requests"
  python3 "$(dirname "${BASH_SOURCE[0]}")/timestamp_server.py" "$TSA_PORT_FILE" "$WORK/tsa.pem" "$WORK/tsa.key" \
    "$WORK/ca.pem" 2>"$WORK/tsa.log" &
  TSA_PID=$!
  for _ in $(seq 100); do
    [[ -s "$TSA_PORT_FILE" ]] && break
    kill -0 "$TSA_PID" 2>/dev/null || break
    sleep 0.1
  done
  [[ -s "$TSA_PORT_FILE" ]] || { cat "$WORK/tsa.log" >&2; fail "the timestamp server did not start"; return 1; }
  TSA_URL="http://127.0.0.1:$(cat "$TSA_PORT_FILE")/"
}

stop_timestamp_server() {
  [[ -n "${TSA_PID:-}" ]] && kill "$TSA_PID" 2>/dev/null && wait "$TSA_PID" 2>/dev/null
  TSA_PID=""
}

# A loopback port that nothing listens on: bound and closed again.
closed_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
