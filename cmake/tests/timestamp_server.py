#!/usr/bin/env python3
"""A timestamp authority on loopback for the signing tests.

Answers RFC 3161 requests (application/timestamp-query) with `openssl ts -reply`, and the older
Authenticode requests (base64 of a TimeStampRequest) with a PKCS#7 signature over the
signature value, made by `openssl cms`. Writes its port to PORT_FILE once it listens and one
line per answered request ("rfc3161" or "authenticode") to PORT_FILE.requests.

  timestamp_server.py PORT_FILE TSA_CERT TSA_KEY ISSUERS (the certificates above TSA_CERT)
"""
import base64
import os
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

port_file, tsa_cert, tsa_key, issuers = sys.argv[1:5]
work = os.path.join(os.path.dirname(os.path.abspath(port_file)), "tsa")
os.makedirs(work, exist_ok=True)
config = os.path.join(work, "tsa.cnf")
with open(config, "w", encoding="ascii") as out:
    out.write(f"""[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {work}/serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")


def der_element(data, offset):
    """(tag, value start, end) of the DER element at offset."""
    tag = data[offset]
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return tag, start, start + length


def authenticode_content(request):
    """The signature value inside TimeStampRequest { oid, { contentType, [0] { OCTET STRING } } }."""
    _, value, _ = der_element(request, 0)
    _, _, oid_end = der_element(request, value)
    _, info, _ = der_element(request, oid_end)
    _, _, type_end = der_element(request, info)
    _, explicit, _ = der_element(request, type_end)
    tag, start, end = der_element(request, explicit)
    if tag != 0x04:
        raise ValueError("no OCTET STRING content")
    return request[start:end]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, kind, content_type, body):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        with open(port_file + ".requests", "a", encoding="ascii") as log:
            log.write(kind + "\n")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        query = os.path.join(work, "query")
        reply = os.path.join(work, "reply")
        try:
            if self.headers.get("Content-Type", "") == "application/timestamp-query":
                with open(query, "wb") as out:
                    out.write(body)
                subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", query,
                                "-inkey", tsa_key, "-signer", tsa_cert, "-chain", issuers, "-out", reply],
                               check=True, capture_output=True)
                with open(reply, "rb") as answer:
                    self.answer("rfc3161", "application/timestamp-reply", answer.read())
            else:
                with open(query, "wb") as out:
                    out.write(authenticode_content(base64.b64decode(body)))
                subprocess.run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-md", "sha256",
                                "-signer", tsa_cert, "-inkey", tsa_key, "-certfile", issuers,
                                "-in", query, "-outform", "DER", "-out", reply],
                               check=True, capture_output=True)
                with open(reply, "rb") as answer:
                    self.answer("authenticode", "application/octet-stream", base64.b64encode(answer.read()))
        except (subprocess.CalledProcessError, ValueError, IndexError) as error:
            sys.stderr.write(f"timestamp_server: {error}\n")
            self.send_error(500)


server = HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w", encoding="ascii") as out:
    out.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
