#!/usr/bin/env python3
"""Lays out one NuGet package, pinned by version and SHA-512, without the .NET SDK.

    nuget_package.py ID VERSION SHA512 DEST

DEST becomes a folder with the package's files, as a restore extracts them. The .nupkg comes
from the package source's flat container (the service index's PackageBaseAddress) and is kept in
a cache shared by every tree; it is used only when its SHA-512 (base64, as NuGet records it)
is the pinned one, so a changed or damaged download is refused and nothing is laid out.

BRINDLECOVE_NUGET_SOURCE names another service index (a mirror); BRINDLECOVE_NUGET_CACHE another
cache folder (default: $XDG_CACHE_HOME/brindlecove/nuget or ~/.cache/brindlecove/nuget).
"""

import base64
import hashlib
import json
import os
import shutil
import sys
import tempfile
import urllib.parse
import urllib.request
import zipfile

DEFAULT_SOURCE = "https://api.nuget.org/v3/index.json"
TIMEOUT_SECONDS = 120
# Parts of the package format that are not the package's files.
METADATA = ("_rels/", "package/", "[Content_Types].xml", ".signature.p7s")


class Refused(Exception):
    pass


def cache_folder():
    if os.environ.get("BRINDLECOVE_NUGET_CACHE"):
        return os.environ["BRINDLECOVE_NUGET_CACHE"]
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "brindlecove", "nuget")


def digest_of(path):
    sha = hashlib.sha512()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    return base64.b64encode(sha.digest()).decode("ascii")


def fetch(url):
    try:
        return urllib.request.urlopen(url, timeout=TIMEOUT_SECONDS)
    except OSError as error:
        raise Refused(f"cannot download {url}: {error}") from None


def package_url(source, package_id, version):
    with fetch(source) as response:
        try:
            index = json.load(response)
        except ValueError:
            raise Refused(f"{source} is not a NuGet service index") from None
    for resource in index.get("resources", []):
        if resource.get("@type") == "PackageBaseAddress/3.0.0":
            base = urllib.parse.urljoin(source, resource["@id"])
            if not base.endswith("/"):
                base += "/"
            lower_id, lower_version = package_id.lower(), version.lower()
            return f"{base}{lower_id}/{lower_version}/{lower_id}.{lower_version}.nupkg"
    raise Refused(f"{source} names no package base address")


def cached_package(package_id, version, sha512):
    """The path of the verified .nupkg in the cache, downloaded first when it is not there."""
    folder = cache_folder()
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{package_id.lower()}.{version.lower()}.nupkg")
    if os.path.isfile(path) and digest_of(path) == sha512:
        return path
    source = os.environ.get("BRINDLECOVE_NUGET_SOURCE") or DEFAULT_SOURCE
    url = package_url(source, package_id, version)
    handle, partial = tempfile.mkstemp(prefix=".download-", dir=folder)
    try:
        with os.fdopen(handle, "wb") as out, fetch(url) as response:
            shutil.copyfileobj(response, out, 1 << 20)
        actual = digest_of(partial)
        if actual != sha512:
            raise Refused(f"{package_id} {version} from {url} does not have the pinned SHA-512 "
                          f"(got {actual}); nothing was kept")
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    return path


def extract(package, dest):
    """Extracts into a new folder beside dest and renames it into place."""
    parent = os.path.dirname(os.path.abspath(dest))
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".extract-", dir=parent)
    try:
        with zipfile.ZipFile(package) as archive:
            for entry in archive.infolist():
                name = urllib.parse.unquote(entry.filename)
                if name.endswith("/") or name.startswith(METADATA) or name.lower().endswith(".nuspec"):
                    continue
                parts = name.replace("\\", "/").split("/")
                if name.startswith("/") or any(part in ("", ".", "..") for part in parts):
                    raise Refused(f"{package}: the entry {entry.filename!r} leaves the package folder")
                target = os.path.join(staging, *parts)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with archive.open(entry) as source, open(target, "wb") as out:
                    shutil.copyfileobj(source, out, 1 << 20)
        os.chmod(staging, 0o755)
        if os.path.isdir(dest):
            shutil.rmtree(dest)
        os.replace(staging, dest)
    finally:
        if os.path.isdir(staging):
            shutil.rmtree(staging)


def main(argv):
    if len(argv) != 5:
        print("usage: nuget_package.py ID VERSION SHA512 DEST", file=sys.stderr)
        return 2
    package_id, version, sha512, dest = argv[1:]
    try:
        extract(cached_package(package_id, version, sha512), dest)
    except (Refused, zipfile.BadZipFile) as error:
        print(f"nuget_package: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
