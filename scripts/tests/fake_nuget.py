#!/usr/bin/env python3
"""A NuGet package source on loopback for the dependency scripts' tests.

    fake_nuget.py FOLDER PORT_FILE REQUEST_LOG

Serves /v3/index.json (a service index naming only its flat container) and
/v3-flatcontainer/ID/VERSION/ID.VERSION.nupkg from the .nupkg files in FOLDER, named as NuGet's
cache names them (id.version.nupkg, lower case); anything else is 404. Writes its port to
PORT_FILE once it listens and appends each request's path to REQUEST_LOG. Stops by itself
after ten minutes.
"""

import http.server
import json
import os
import sys
import threading

folder, port_file, request_log = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(request_log, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        if self.path == "/v3/index.json":
            base = f"http://127.0.0.1:{self.server.server_port}/v3-flatcontainer/"
            body = json.dumps({"version": "3.0.0", "resources": [
                {"@id": base, "@type": "PackageBaseAddress/3.0.0"}]}).encode()
            return self.answer(200, body)
        parts = self.path.split("/")
        if len(parts) == 5 and parts[:2] == ["", "v3-flatcontainer"] and parts[4] == f"{parts[2]}.{parts[3]}.nupkg":
            path = os.path.join(folder, parts[4])
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    return self.answer(200, f.read())
        return self.answer(404, b"not found")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".new", "w", encoding="utf-8") as f:
    f.write(str(server.server_port))
os.replace(port_file + ".new", port_file)
threading.Timer(600, server.shutdown).start()
server.serve_forever()
