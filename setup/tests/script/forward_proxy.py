#!/usr/bin/env python3
"""Loopback forward proxy for the script bench: forwards plain HTTP requests in absolute form
("GET http://127.0.0.1:port/path") and logs one line per request, method and URL only (never a
header, so a token that passes through does not land in its log). Binds 127.0.0.1, writes its
port to --port-file, and ends by itself after --lifetime seconds.
"""

import argparse
import http.client
import http.server
import threading
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--log', required=True)
    parser.add_argument('--port-file', required=True)
    parser.add_argument('--lifetime', type=float, default=900)
    args = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *_):
            pass

        def forward(self):
            with lock, open(args.log, 'a', encoding='utf-8') as log:
                log.write(self.command + ' ' + self.path + '\n')
            target = urllib.parse.urlsplit(self.path)
            if target.scheme != 'http' or not target.hostname:
                self.send_error(400, 'absolute http URL expected')
                return
            length = int(self.headers.get('Content-Length') or 0)
            body = self.rfile.read(length) if length else None
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ('proxy-connection', 'connection', 'keep-alive')}
            path = target.path or '/'
            if target.query:
                path += '?' + target.query
            try:
                upstream = http.client.HTTPConnection(target.hostname, target.port or 80, timeout=60)
                upstream.request(self.command, path, body=body, headers=headers)
                response = upstream.getresponse()
                data = response.read()
            except OSError as error:
                self.send_error(502, str(error))
                return
            self.send_response(response.status, response.reason)
            for name, value in response.getheaders():
                if name.lower() not in ('transfer-encoding', 'connection', 'content-length'):
                    self.send_header(name, value)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_HEAD = forward

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    with open(args.port_file + '.new', 'w', encoding='ascii') as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + '.new', args.port_file)
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == '__main__':
    main()
