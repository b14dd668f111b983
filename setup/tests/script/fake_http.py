#!/usr/bin/env python3
"""Loopback HTTP server for the script bench: the fake Brindlecove agent listener and the
vendor archive server.

Answers come from a scenario file that is read again on every request, so a test can change
them while the server runs:

    {"routes": {"POST /agent/v1/telegraf/enroll": {"status": 200, "json": {...}},
                "GET /telegraf.zip": {"file": "/tmp/x/telegraf.zip", "delay": 0.5}},
     "default": {"status": 404, "body": "not found"}}

A route is looked up as "METHOD path?query", then "METHOD path", then "* path". An answer has a
status, and a body given as text ("body"), JSON ("json") or a file ("file"); "headers" adds
response headers, "delay" waits that many seconds first, "hold" waits until the file it names
exists (a test releases a request it holds by creating it), and "close": true drops the
connection without an answer. "length" announces another Content-Length than the body's, and
"send" sends only that many bytes of the body; when fewer bytes than announced were sent, the
connection is closed after them (a body cut short); "chunked": true sends the body in chunks
without a Content-Length. "ranges": true honours a request's "Range: bytes=FIRST-[LAST]" as a
server that supports ranges does (206 with Content-Range, 416 beyond the end); without it a
range is ignored and the whole body sent. "cuts": [n1, n2, ...] cuts the body of the route's
first, second, ... request after n1, n2, ... bytes (counted since the scenario last changed);
later requests are served whole. "etag" and "last_modified" send those validators (ETag,
Last-Modified); with "ranges", a request's "If-Range" that does not match them (an entity tag
compared strongly, a date exactly) gets the whole body with 200, as RFC 9110 has it, so a test
shows a changed file by changing its "etag". "stalls": [n1, n2, ...] makes the route's first,
second, ... request go silent after n1, n2, ... body bytes (counted as "cuts" are): with "stall"
for that many seconds, then the rest is sent (a link that goes quiet for a while); without it
nothing more is sent on that connection, which stays open until the client closes it (a link
that died). "pace": {"bytes": b, "every": s} sends the body b bytes at a time, s seconds apart
(a slow link that keeps bringing bytes). Every request is appended to the log file as one JSON line
with its method, path, headers and body, before it is answered; every answer to the file
"<log>.answers" with the method, path, status and the number of body bytes sent. The server
binds 127.0.0.1 only and ends by itself after --lifetime seconds. With --tls-cert and --tls-key
it speaks HTTPS with that certificate (a server under a name, as a real one is).
"""

import argparse
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=900.0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    options = parser.parse_args()

    log_lock = threading.Lock()
    # Requests per route since the scenario last changed, for "cuts".
    counts = {"scenario": None, "routes": {}}

    def load_scenario():
        try:
            with open(options.scenario, encoding="utf-8") as handle:
                text = handle.read()
        except FileNotFoundError:
            return "", {}
        return text, json.loads(text)

    def next_request_number(text, route):
        with log_lock:
            if counts["scenario"] != text:
                counts["scenario"] = text
                counts["routes"] = {}
            number = counts["routes"].get(route, 0)
            counts["routes"][route] = number + 1
            return number

    def log_answer(method, path, status, sent):
        entry = {"method": method, "path": path, "status": status, "sent": sent}
        with log_lock:
            with open(options.log + ".answers", "a", encoding="utf-8") as handle:
                handle.write(json.dumps(entry) + "\n")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):  # keep the test output clean
            pass

        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.do_handshake()
            super().setup()

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            entry = {
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", errors="replace"),
            }
            with log_lock:
                with open(options.log, "a", encoding="utf-8") as handle:
                    handle.write(json.dumps(entry) + "\n")

            text, scenario = load_scenario()
            routes = scenario.get("routes", {})
            bare = self.path.split("?", 1)[0]
            route = next((key for key in (f"{self.command} {self.path}", f"{self.command} {bare}", f"* {bare}")
                          if key in routes), None)
            answer = routes.get(route) or scenario.get("default") or {"status": 404, "body": "no route"}
            number = next_request_number(text, route or "")

            hold = answer.get("hold")
            if hold:
                deadline = time.monotonic() + options.lifetime
                while not os.path.exists(hold) and time.monotonic() < deadline:
                    time.sleep(0.05)
            delay = float(answer.get("delay", 0))
            if delay > 0:
                time.sleep(min(delay, options.lifetime))
            if answer.get("close"):
                self.close_connection = True
                try:
                    self.connection.shutdown(2)
                except OSError:
                    pass
                log_answer(self.command, self.path, 0, 0)
                return

            content_type = "text/plain; charset=utf-8"
            if "file" in answer:
                with open(answer["file"], "rb") as handle:
                    payload = handle.read()
                content_type = "application/octet-stream"
            elif "json" in answer:
                payload = json.dumps(answer["json"]).encode("utf-8")
                content_type = "application/json"
            else:
                payload = str(answer.get("body", "")).encode("utf-8")

            status = int(answer.get("status", 200))
            headers = {"Content-Type": content_type}
            if "etag" in answer:
                headers["ETag"] = str(answer["etag"])
            if "last_modified" in answer:
                headers["Last-Modified"] = str(answer["last_modified"])
            requested = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range") or "")
            condition = self.headers.get("If-Range")
            if requested and condition is not None:
                tag = str(answer.get("etag", ""))
                strong = condition.startswith('"') and tag.startswith('"') and condition == tag
                if not strong and condition != answer.get("last_modified"):
                    requested = None
            if answer.get("ranges") and status == 200 and requested:
                first = int(requested.group(1))
                last = min(int(requested.group(2) or len(payload) - 1), len(payload) - 1)
                if first >= len(payload) or first > last:
                    status = 416
                    headers["Content-Range"] = f"bytes */{len(payload)}"
                    payload = b""
                else:
                    status = 206
                    headers["Content-Range"] = f"bytes {first}-{last}/{len(payload)}"
                    payload = payload[first:last + 1]
            if answer.get("ranges"):
                headers["Accept-Ranges"] = "bytes"

            announced = int(answer.get("length", len(payload)))
            limit = int(answer.get("send", len(payload)))
            cuts = answer.get("cuts", [])
            if number < len(cuts):
                limit = min(limit, int(cuts[number]))
            sent = payload[:min(limit, announced)]
            written = 0
            try:
                self.send_response(status)
                headers.update(answer.get("headers", {}))
                for name, value in headers.items():
                    self.send_header(name, value)
                if answer.get("chunked"):
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    if self.command != "HEAD":
                        for start in range(0, len(payload), 7):
                            piece = payload[start:start + 7]
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        self.wfile.write(b"0\r\n\r\n")
                        written = len(payload)
                    return
                self.send_header("Content-Length", str(announced))
                self.end_headers()
                if self.command != "HEAD":
                    stalls = answer.get("stalls", [])
                    hold_at = int(stalls[number]) if number < len(stalls) else None
                    pace = answer.get("pace")
                    step = int(pace["bytes"]) if pace else max(1, len(sent))
                    position = 0
                    while True:
                        if position == hold_at:
                            self.wfile.flush()
                            if "stall" not in answer:
                                written = position
                                self.wait_for_close()
                                self.close_connection = True
                                return
                            time.sleep(min(float(answer["stall"]), options.lifetime))
                            hold_at = None
                        if position >= len(sent):
                            break
                        end = min(len(sent), position + step)
                        if hold_at is not None and position < hold_at < end:
                            end = hold_at
                        self.wfile.write(sent[position:end])
                        written = end
                        position = end
                        if pace and position < len(sent) and position != hold_at:
                            self.wfile.flush()
                            time.sleep(float(pace["every"]))
                    if len(sent) < announced:
                        self.wfile.flush()
                        self.close_connection = True
                        self.connection.shutdown(2)
            except (BrokenPipeError, ConnectionResetError):
                pass
            finally:
                log_answer(self.command, self.path, status, written)

        def wait_for_close(self):
            # Reads (and drops) whatever comes until the client closes or the server's time ends.
            deadline = time.monotonic() + options.lifetime
            self.connection.settimeout(0.2)
            while time.monotonic() < deadline:
                try:
                    if not self.connection.recv(4096):
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.daemon_threads = True
    if options.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls_cert, options.tls_key)
        # The handshake happens in the request's thread, so one stalled client holds no other.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port = server.server_address[1]
    temporary = options.port_file + ".tmp"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.write(str(port))
    os.replace(temporary, options.port_file)

    stopper = threading.Timer(options.lifetime, server.shutdown)
    stopper.daemon = True
    stopper.start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
