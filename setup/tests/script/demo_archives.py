#!/usr/bin/env python3
"""Stand-in vendor archives for the demonstration and for builds against the local payload
catalog (setup/src/windows/payloads.local.json), and a loopback server for them.

    demo_archives.py build DIR              writes the archives into DIR (the next versions
                                            into DIR/next)
    demo_archives.py digests                prints "<file> <algorithm> <digest>" for each
    demo_archives.py serve [--port 47831]   serves them on 127.0.0.1 until stopped

The archives are byte-for-byte reproducible (stored entries, fixed times and attributes), so
the digests in the local catalog stay valid; a bench test checks that they agree.
"""

import argparse
import hashlib
import http.server
import io
import os
import sys
import tempfile
import zipfile

NOTICE = b"Stand-in for the vendor's licence file.\n"


def stand_in(name: str) -> bytes:
    return b"MZ" + f"Brindlecove demonstration stand-in for {name}\n".encode("ascii")


# File name -> (digest algorithm, entries). The names are those of the vendors' archives.
ARCHIVES = {
    "telegraf-1.40.2_windows_amd64.zip": ("sha256", {
        "telegraf-1.40.2/telegraf.exe": stand_in("telegraf 1.40.2 amd64"),
        "telegraf-1.40.2/LICENSE": NOTICE,
        "telegraf-1.40.2/telegraf.conf": b"# example configuration, never used\n",
    }),
    "telegraf-1.40.2_windows_arm64.zip": ("sha256", {
        "telegraf-1.40.2/telegraf.exe": stand_in("telegraf 1.40.2 arm64"),
        "telegraf-1.40.2/LICENSE": NOTICE,
    }),
    "vector-0.60.0-x86_64-pc-windows-msvc.zip": ("sha256", {
        "vector-0.60.0-x86_64-pc-windows-msvc/bin/vector.exe": stand_in("vector 0.60.0"),
        "vector-0.60.0-x86_64-pc-windows-msvc/LICENSE": NOTICE,
        "vector-0.60.0-x86_64-pc-windows-msvc/config/vector.yaml": b"# example configuration, never used\n",
    }),
    "elastic-agent-9.5.5-windows-x86_64.zip": ("sha512", {
        "elastic-agent-9.5.5-windows-x86_64/elastic-agent.exe": stand_in("elastic-agent 9.5.5 launcher"),
        "elastic-agent-9.5.5-windows-x86_64/LICENSE.txt": NOTICE,
        "elastic-agent-9.5.5-windows-x86_64/data/elastic-agent-000000/elastic-agent.exe": stand_in("elastic-agent 9.5.5"),
    }),
    "elastic-agent-9.5.5-windows-arm64.zip": ("sha512", {
        "elastic-agent-9.5.5-windows-arm64/elastic-agent.exe": stand_in("elastic-agent 9.5.5 arm64 launcher"),
        "elastic-agent-9.5.5-windows-arm64/LICENSE.txt": NOTICE,
    }),
    "alloy-installer-windows-amd64.exe.zip": ("sha256", {
        "alloy-installer-windows-amd64.exe": stand_in("the Alloy 1.21.3 installer"),
    }),
}


# The next versions of the kinds whose upgrades the setup carries out itself, for the bench's
# second catalog; written into DIR/next, where the Alloy archive keeps its version-less name.
NEXT_ARCHIVES = {
    "telegraf-1.41.0_windows_amd64.zip": ("sha256", {
        "telegraf-1.41.0/telegraf.exe": stand_in("telegraf 1.41.0 amd64"),
        "telegraf-1.41.0/LICENSE": NOTICE,
    }),
    "vector-0.61.0-x86_64-pc-windows-msvc.zip": ("sha256", {
        "vector-0.61.0-x86_64-pc-windows-msvc/bin/vector.exe": stand_in("vector 0.61.0"),
        "vector-0.61.0-x86_64-pc-windows-msvc/LICENSE": NOTICE,
    }),
    "alloy-installer-windows-amd64.exe.zip": ("sha256", {
        "alloy-installer-windows-amd64.exe": stand_in("the Alloy 1.22.0 installer"),
    }),
}


def archive_bytes(entries: dict) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for name, content in entries.items():
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.create_system = 0
            info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE
            info.compress_type = zipfile.ZIP_STORED
            archive.writestr(info, content)
    return buffer.getvalue()


def build(directory: str) -> None:
    os.makedirs(directory, exist_ok=True)
    for name, (_, entries) in ARCHIVES.items():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(archive_bytes(entries))
    os.makedirs(os.path.join(directory, "next"), exist_ok=True)
    for name, (_, entries) in NEXT_ARCHIVES.items():
        with open(os.path.join(directory, "next", name), "wb") as handle:
            handle.write(archive_bytes(entries))


def digests():
    for name, (algorithm, entries) in ARCHIVES.items():
        yield name, algorithm.upper(), hashlib.new(algorithm, archive_bytes(entries)).hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("build").add_argument("directory")
    sub.add_parser("digests")
    serve = sub.add_parser("serve")
    serve.add_argument("--port", type=int, default=47831)
    options = parser.parse_args()

    if options.command == "build":
        build(options.directory)
    elif options.command == "digests":
        for name, algorithm, digest in digests():
            print(name, algorithm, digest)
    else:
        directory = tempfile.mkdtemp(prefix="brindlecove-archives-")
        build(directory)
        handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=directory, **k)
        with http.server.ThreadingHTTPServer(("127.0.0.1", options.port), handler) as server:
            print(f"Serving the stand-in archives on http://127.0.0.1:{options.port}/", flush=True)
            try:
                server.serve_forever()
            except KeyboardInterrupt:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
