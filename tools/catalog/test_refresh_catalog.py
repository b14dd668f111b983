"""Tests of refresh_catalog.py against a loopback copy of the vendors' checksum files and
archives."""

import hashlib
import http.server
import io
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import refresh_catalog  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CATALOG = os.path.join(HERE, "../../setup/src/windows/payloads.json")


def digest(name, algorithm: str = "sha256") -> str:
    data = name if isinstance(name, bytes) else name.encode()
    return hashlib.new(algorithm, data).hexdigest()


def archive(*names: str) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as opened:
        for name in names:
            opened.writestr(name, "" if name.endswith("/") else name)
    return buffer.getvalue()


TELEGRAF = "/telegraf/releases/telegraf-1.40.2_windows_{}.zip"
ELASTIC = "/downloads/beats/elastic-agent/elastic-agent-9.5.5-windows-{}.zip"
VECTOR_FOLDER = "/vectordotdev/vector/releases/download/v0.60.0/"
ALLOY_FOLDER = "/grafana/alloy/releases/download/v1.21.3/"
# The deepest entry of the stand-in Elastic Agent archive.
ELASTIC_DEEP = "elastic-agent-9.5.5-windows-x86_64/data/elastic-agent-1a2b3c/components/agentbeat.spec.yml"


# Paths on the vendors' servers -> archives and checksum file contents, as the vendors publish them.
def vendor_files() -> dict:
    archives = {
        TELEGRAF.format("amd64"): archive("telegraf-1.40.2/", "telegraf-1.40.2/telegraf.exe"),
        TELEGRAF.format("arm64"): archive("telegraf-1.40.2/telegraf.exe", "telegraf-1.40.2/LICENSE"),
        ELASTIC.format("x86_64"): archive("elastic-agent-9.5.5-windows-x86_64/elastic-agent.exe", ELASTIC_DEEP),
        ELASTIC.format("arm64"): archive("elastic-agent-9.5.5-windows-arm64/elastic-agent.exe"),
        VECTOR_FOLDER + "vector-0.60.0-x86_64-pc-windows-msvc.zip": archive("bin/vector.exe"),
        ALLOY_FOLDER + "alloy-installer-windows-amd64.exe.zip": archive("alloy-installer-windows-amd64.exe"),
    }
    files = dict(archives)
    files.update(checksum_files(archives))
    return files


def checksum_files(archives: dict) -> dict:
    sums = {path: digest(data) for path, data in archives.items()}
    sha512 = {path: digest(data, "sha512") for path, data in archives.items()}
    return {
        TELEGRAF.format("amd64") + ".sha256": f"{sums[TELEGRAF.format('amd64')]}  telegraf-1.40.2_windows_amd64.zip\n",
        TELEGRAF.format("arm64") + ".sha256": sums[TELEGRAF.format("arm64")].upper() + "\n",
        ELASTIC.format("x86_64") + ".sha512": f"{sha512[ELASTIC.format('x86_64')]}  elastic-agent-9.5.5-windows-x86_64.zip\n",
        ELASTIC.format("arm64") + ".sha512": f"{sha512[ELASTIC.format('arm64')]} *elastic-agent-9.5.5-windows-arm64.zip\n",
        VECTOR_FOLDER + "vector-0.60.0-SHA256SUMS": (
            f"{digest('v-linux')}  vector-0.60.0-x86_64-unknown-linux-gnu.tar.gz\n"
            f"{sums[VECTOR_FOLDER + 'vector-0.60.0-x86_64-pc-windows-msvc.zip']}  vector-0.60.0-x86_64-pc-windows-msvc.zip\n"),
        ALLOY_FOLDER + "SHA256SUMS": (
            f"{sums[ALLOY_FOLDER + 'alloy-installer-windows-amd64.exe.zip']}  alloy-installer-windows-amd64.exe.zip\n"
            f"{digest('a-linux')}  alloy-linux-amd64.zip\n"),
    }


class RefreshCatalogTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.catalog = os.path.join(self.work, "payloads.json")
        shutil.copyfile(CATALOG, self.catalog)
        self.files = vendor_files()
        files = self.files

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = body if isinstance(body, bytes) else body.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.mirror = f"http://127.0.0.1:{self.server.server_address[1]}"

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.work)

    def read(self):
        with open(self.catalog, encoding="utf-8") as handle:
            return handle.read()

    def test_writes_every_digest_in_lower_case_and_keeps_the_rest(self):
        before = json.loads(self.read())
        report = refresh_catalog.refresh(self.catalog, self.mirror, timeout=10)
        after = json.loads(self.read())
        expected = {
            ("telegraf", "amd64"): digest(self.files[TELEGRAF.format("amd64")]),
            ("telegraf", "arm64"): digest(self.files[TELEGRAF.format("arm64")]),
            ("vector", "amd64"): digest(self.files[VECTOR_FOLDER + "vector-0.60.0-x86_64-pc-windows-msvc.zip"]),
            ("elastic-agent", "amd64"): digest(self.files[ELASTIC.format("x86_64")], "sha512"),
            ("elastic-agent", "arm64"): digest(self.files[ELASTIC.format("arm64")], "sha512"),
            ("alloy", "amd64"): digest(self.files[ALLOY_FOLDER + "alloy-installer-windows-amd64.exe.zip"]),
        }
        self.assertIn(f"elastic-agent 9.5.5 amd64: {expected[('elastic-agent', 'amd64')]} (longest entry {len(ELASTIC_DEEP)} characters)", report)
        for (kind, arch), value in expected.items():
            with self.subTest(kind=kind, arch=arch):
                self.assertEqual(after[kind][arch]["hash"], value)
                self.assertEqual(after[kind][arch]["url"], before[kind][arch]["url"])
                self.assertEqual(after[kind][arch]["algorithm"], before[kind][arch]["algorithm"])
        self.assertEqual(list(after), ["telegraf", "vector", "elastic-agent", "alloy"])
        self.assertNotIn("'", self.read())

    def test_leaves_the_catalog_unchanged_when_a_checksum_is_unusable(self):
        sums = "/vectordotdev/vector/releases/download/v0.60.0/vector-0.60.0-SHA256SUMS"
        telegraf = "/telegraf/releases/telegraf-1.40.2_windows_amd64.zip.sha256"
        elastic = "/downloads/beats/elastic-agent/elastic-agent-9.5.5-windows-x86_64.zip.sha512"
        cases = {
            "archive missing from the sums file": (sums, f"{digest('x')}  vector-0.60.0-x86_64-unknown-linux-gnu.tar.gz\n"),
            "archive twice in the sums file": (sums, f"{digest('x')}  vector-0.60.0-x86_64-pc-windows-msvc.zip\n" * 2),
            "digest too short": (telegraf, digest("x")[:63] + "  telegraf-1.40.2_windows_amd64.zip\n"),
            "not hexadecimal": (telegraf, "z" * 64 + "\n"),
            "checksum of another file": (telegraf, f"{digest('x')}  telegraf-1.40.2_windows_arm64.zip\n"),
            "SHA-256 where SHA-512 is pinned": (elastic, f"{digest('x')}  elastic-agent-9.5.5-windows-x86_64.zip\n"),
            "empty file": (telegraf, ""),
            "not published": (telegraf, None),
        }
        original = self.read()
        for name, (path, content) in cases.items():
            with self.subTest(name):
                self.files.clear()
                self.files.update(vendor_files())
                if content is None:
                    del self.files[path]
                else:
                    self.files[path] = content
                with self.assertRaises((ValueError, OSError)):
                    refresh_catalog.refresh(self.catalog, self.mirror, timeout=10)
                self.assertEqual(self.read(), original)

    def test_leaves_the_catalog_unchanged_when_an_archive_does_not_fit_or_match(self):
        telegraf = TELEGRAF.format("amd64")
        # 259 characters below the staging folder, over the limit less its reserve.
        staging = "C:\\ProgramData\\Brindlecove\\telegraf\\extract\\"
        long_file = "telegraf-1.40.2/" + "f" * (refresh_catalog.FILE_LIMIT - len(staging) - len("telegraf-1.40.2/"))
        long_folder = "telegraf-1.40.2/" + "d" * (refresh_catalog.FOLDER_LIMIT - len(staging) - len("telegraf-1.40.2/")) + "/x.txt"
        cases = {
            "an entry as long as the limit allows": archive("telegraf-1.40.2/telegraf.exe", long_file),
            "a folder as long as the limit allows": archive("telegraf-1.40.2/telegraf.exe", long_folder),
        }
        original = self.read()
        for name, data in cases.items():
            with self.subTest(name):
                self.files.clear()
                self.files.update(vendor_files())
                self.files[telegraf] = data
                self.files.update(checksum_files({k: v for k, v in self.files.items() if isinstance(v, bytes)}))
                with self.assertRaisesRegex(ValueError, "Windows PowerShell allows 259 \\(247 for a folder\\)"):
                    refresh_catalog.refresh(self.catalog, self.mirror, timeout=10)
                self.assertEqual(self.read(), original)
        with self.subTest("an archive other than the published digest's"):
            self.files.clear()
            self.files.update(vendor_files())
            self.files[telegraf] = archive("telegraf-1.40.2/telegraf.exe", "extra")
            with self.assertRaisesRegex(ValueError, "does not match its published SHA256 digest"):
                refresh_catalog.refresh(self.catalog, self.mirror, timeout=10)
            self.assertEqual(self.read(), original)

    def test_reads_only_https_without_a_mirror(self):
        with self.assertRaises(ValueError):
            refresh_catalog.fetch("http://dl.example/x.sha256", None, timeout=1)

    def test_the_committed_catalog_is_unverified_or_verified_but_never_malformed(self):
        catalog = json.loads(self.read())
        for kind, item in catalog.items():
            for arch in ("amd64", "arm64"):
                if arch in item:
                    with self.subTest(kind=kind, arch=arch):
                        entry = item[arch]
                        self.assertTrue(entry["url"].startswith("https://"))
                        length = refresh_catalog.DIGEST_LENGTHS[entry["algorithm"]]
                        self.assertTrue(entry["hash"] == "unverified"
                                        or (len(entry["hash"]) == length and entry["hash"] == entry["hash"].lower()))


if __name__ == "__main__":
    unittest.main()
