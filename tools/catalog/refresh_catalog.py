#!/usr/bin/env python3
"""Writes the real archive digests into the payload catalog.

Run it where the vendors' download servers are reachable:

    tools/catalog/refresh_catalog.py [--catalog setup/src/windows/payloads.json]

For every archive in the catalog it reads the checksum file that the vendor publishes beside
it, takes the line for that archive, checks the digest's form for the catalog's algorithm and
writes it in lower case. It then downloads the archive, checks it against that digest and
measures its entries: Windows PowerShell keeps .NET Framework's limit on paths (259 characters
for a file, 247 for a folder), and the script extracts into its staging folder and copies into
the version folder, so each of those folders plus the longest entry must stay under the limit
with a margin to spare. Nothing is written unless every archive of the catalog passed: the
catalog is either fully verified or left as it was. Review the change before committing it;
the digests are what every installation trusts.

--mirror URL reads the checksum files from another server with the same paths (the tests use
a loopback server); without it only HTTPS is used.
"""

import argparse
import collections
import hashlib
import json
import os
import re
import sys
import tempfile
import urllib.parse
import urllib.request
import zipfile

DIGEST_LENGTHS = {"SHA256": 64, "SHA512": 128}

# Windows PowerShell's limits on a file's and a folder's full path, and what the script's own
# folders take of them: the defaults of ProgramData and Program Files, with room to spare for
# installations where they lie deeper.
FILE_LIMIT = 259
FOLDER_LIMIT = 247
PATH_MARGIN = 20


def script_folders(kind: str, version: str) -> list[str]:
    """The folders that the script puts an archive's entries below: its staging folder and the
    version folder."""
    return [f"C:\\ProgramData\\Brindlecove\\{kind}\\extract", f"C:\\Program Files\\Brindlecove\\{kind}\\{version}"]


def check_entry_paths(kind: str, version: str, names: list[str], source: str) -> int:
    """The length of the longest entry; an error when one would not fit below a folder of the
    script with the margin to spare."""
    longest = max((len(name.rstrip("/")) for name in names), default=0)
    for folder in script_folders(kind, version):
        for name in names:
            relative = name.rstrip("/").replace("/", "\\")
            path = folder + "\\" + relative
            parent = path if name.endswith("/") else path.rpartition("\\")[0]
            if len(path) > FILE_LIMIT - PATH_MARGIN or len(parent) > FOLDER_LIMIT - PATH_MARGIN:
                raise ValueError(f"{source}: the entry {name} needs {len(path)} characters below {folder}; "
                                 f"Windows PowerShell allows {FILE_LIMIT} ({FOLDER_LIMIT} for a folder), "
                                 f"and {PATH_MARGIN} are kept in reserve")
    return longest


def measure_archive(kind: str, version: str, url: str, mirror: str | None, timeout: float,
                    algorithm: str, digest: str) -> int:
    """Downloads the archive, checks it against its digest and measures its entries."""
    with tempfile.TemporaryFile() as archive:
        hasher = hashlib.new(algorithm.lower())
        with open_url(url, mirror, timeout) as response:
            while chunk := response.read(1 << 20):
                hasher.update(chunk)
                archive.write(chunk)
        if hasher.hexdigest() != digest:
            raise ValueError(f"{url}: the archive does not match its published {algorithm} digest")
        archive.seek(0)
        with zipfile.ZipFile(archive) as opened:
            return check_entry_paths(kind, version, opened.namelist(), url)


def checksum_url(kind: str, version: str, archive_url: str) -> str:
    """Where the vendor publishes the checksum of an archive."""
    folder, _, _ = archive_url.rpartition("/")
    if kind == "telegraf":  # InfluxData: one .sha256 file beside each archive
        return archive_url + ".sha256"
    if kind == "elastic-agent":  # Elastic: one .sha512 file beside each archive
        return archive_url + ".sha512"
    if kind == "vector":  # Vector's release: one SHA256SUMS file for all its archives
        return f"{folder}/vector-{version}-SHA256SUMS"
    if kind == "alloy":  # Alloy's release: one SHA256SUMS file for all its assets
        return f"{folder}/SHA256SUMS"
    raise ValueError(f"no checksum source is known for {kind}")


def digest_from(text: str, file_name: str, algorithm: str, source: str) -> str:
    """The digest of file_name in a checksum file: "<hex>", "<hex>  <name>" or "<hex> *<name>"
    lines. A file with one bare digest names only its own archive."""
    length = DIGEST_LENGTHS[algorithm]
    found = []
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    for line in lines:
        parts = line.split(None, 1)
        name = parts[1].lstrip("*").strip() if len(parts) == 2 else None
        if name is not None and os.path.basename(name) != file_name:
            continue
        if name is None and len(lines) != 1:
            raise ValueError(f"{source}: a digest without a file name among several lines")
        found.append(parts[0])
    if len(found) != 1:
        raise ValueError(f"{source}: expected one digest for {file_name}, found {len(found)}")
    digest = found[0]
    if not re.fullmatch(f"[0-9a-fA-F]{{{length}}}", digest):
        raise ValueError(f"{source}: {digest!r} is not a {algorithm} digest")
    return digest.lower()


def open_url(url: str, mirror: str | None, timeout: float):
    if mirror:
        parts = urllib.parse.urlsplit(url)
        url = mirror.rstrip("/") + parts.path
    elif not url.startswith("https://"):
        raise ValueError(f"{url}: checksum files and archives are read over HTTPS only")
    return urllib.request.urlopen(url, timeout=timeout)


def fetch(url: str, mirror: str | None, timeout: float) -> str:
    with open_url(url, mirror, timeout) as response:
        return response.read().decode("utf-8")


def refresh(catalog_path: str, mirror: str | None = None, timeout: float = 60.0) -> list[str]:
    with open(catalog_path, encoding="utf-8") as handle:
        catalog = json.load(handle, object_pairs_hook=collections.OrderedDict)
    report = []
    for kind, item in catalog.items():
        version = item["version"]
        for arch in ("amd64", "arm64"):
            if arch not in item:
                continue
            entry = item[arch]
            algorithm = entry["algorithm"]
            if algorithm not in DIGEST_LENGTHS:
                raise ValueError(f"{kind} {arch}: unknown algorithm {algorithm}")
            source = checksum_url(kind, version, entry["url"])
            file_name = entry["url"].rpartition("/")[2]
            entry["hash"] = digest_from(fetch(source, mirror, timeout), file_name, algorithm, source)
            longest = measure_archive(kind, version, entry["url"], mirror, timeout, algorithm, entry["hash"])
            report.append(f"{kind} {version} {arch}: {entry['hash']} (longest entry {longest} characters)")
    text = json.dumps(catalog, indent=2) + "\n"
    if "'" in text:
        raise ValueError("the catalog must not contain an apostrophe")
    directory = os.path.dirname(os.path.abspath(catalog_path))
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=directory, delete=False) as handle:
        handle.write(text)
    os.replace(handle.name, catalog_path)
    return report


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--catalog", default=os.path.join(here, "../../setup/src/windows/payloads.json"))
    parser.add_argument("--mirror", help="read the checksum files from this server instead")
    parser.add_argument("--timeout", type=float, default=60.0)
    options = parser.parse_args()
    try:
        for line in refresh(options.catalog, options.mirror, options.timeout):
            print(line)
    except (OSError, ValueError, KeyError) as error:
        print(f"refresh_catalog: {error}; the catalog was not changed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
