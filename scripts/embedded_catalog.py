#!/usr/bin/env python3
"""Tells which payload catalog a setup executable embeds, from the archive URLs in its bytes.

    embedded_catalog.py FILE

Prints one line: "loopback ORIGIN" when an archive comes from a loopback address (the test
catalog, payloads.local.json, whose archives only the test bench serves); "vendors HOST..." when
every archive comes over HTTPS; "plain URL" for the first archive that does not; "none" (and
exits 1) when the file names no archive. A release template's catalog is refused at
configuration unless every URL is HTTPS.
"""

import re
import sys
import urllib.parse

URL = re.compile(rb'"url"\s*:\s*"([^"\\]{1,2048})"')
LOOPBACK = re.compile(r"^http://(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|localhost|\[::1\])(:\d+)?/")


def classify(data):
    urls = [match.decode("ascii", "replace") for match in URL.findall(data)]
    for url in urls:
        if LOOPBACK.match(url):
            parts = urllib.parse.urlsplit(url)
            return f"loopback {parts.scheme}://{parts.netloc}/"
    if not urls:
        return "none"
    for url in urls:
        if not url.startswith("https://"):
            return f"plain {url}"
    return "vendors " + " ".join(sorted({urllib.parse.urlsplit(url).hostname or "" for url in urls}))


def main(argv):
    if len(argv) != 2:
        print("usage: embedded_catalog.py FILE", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        verdict = classify(f.read())
    print(verdict)
    return 1 if verdict == "none" else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
