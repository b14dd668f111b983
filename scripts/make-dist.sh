#!/usr/bin/env bash
# Fills dist/ from the two builds: the signed template of the setup, the operator's tool, their
# SHA-256 sums and a short README for operators. Replaces dist/ only when everything is ready.
#   make-dist.sh [WINDOWS_BIN TAG_TOOL DIST]   (default: build/windows/bin build/native/bin/brindlecove-tag dist)
set -euo pipefail
caller="$PWD"
from_caller() { if [[ "$1" == /* ]]; then echo "$1"; else echo "$caller/$1"; fi; }
cd "$(dirname "$0")/.."
windows_bin=build/windows/bin tool=build/native/bin/brindlecove-tag dist=dist
if (($# == 3)); then
  windows_bin="$(from_caller "$1")" tool="$(from_caller "$2")" dist="$(from_caller "$3")"
fi
next="$dist.next"
rm -rf "$next"
mkdir -p "$next"
trap 'rm -rf "$next"' EXIT

"$tool" make-template "$windows_bin/brindlecove-setup.exe" "$next/brindlecove-setup.exe"
strip -o "$next/brindlecove-tag" "$tool"  # without the debug information

# Who signed it and whether it is timestamped, as the signature says (the chains are checked
# when the build signs, not here).
report="$(osslsigncode verify -in "$next/brindlecove-setup.exe" 2>/dev/null || true)"
signer="$(sed -n 's/^[[:space:]]*Subject: //p' <<<"$report" | head -n 1)"
expires="$(sed -n 's/^[[:space:]]*notAfter : //p' <<<"$report" | head -n 1)"
timestamp="$(sed -n 's/^[[:space:]]*Timestamp time: //p' <<<"$report" | head -n 1)"
if [[ -n "$timestamp" ]]; then
  timestamped="Timestamped at $timestamp: the signature stays
                       valid after the certificate expires."
else
  timestamped="Not timestamped: the signature stops verifying when the certificate
                       expires (${expires:-unknown}); copies show an unknown publisher then."
fi
# Which payload catalog the template embeds: one whose archives come from loopback (the test
# catalog of every build that is not a release template) installs nothing on a real machine.
catalog="$(python3 scripts/embedded_catalog.py "$next/brindlecove-setup.exe")" ||
  { echo "make-dist: brindlecove-setup.exe names no payload archive" >&2; exit 1; }
case "$catalog" in
  loopback\ *)
    catalog_text="Payload catalog: the loopback test catalog (payloads.local.json).
                       NOT FOR PUBLISHING: its agents' archives come from
                       ${catalog#loopback }, which only the test bench serves.
                       Build a release template (project README, \"Building a release\")." ;;
  plain\ *)
    catalog_text="Payload catalog: not all over HTTPS (${catalog#plain }).
                       NOT FOR PUBLISHING: build a release template (project README,
                       \"Building a release\")." ;;
  *)
    catalog_text="Payload catalog: the vendors' archives, over HTTPS, pinned digests.
                       Archives from: ${catalog#vendors }." ;;
esac
development=""
if [[ "$signer" == *"development code signing"* ]]; then
  development="
This is a development build: it is signed with a throwaway certificate made on the build
machine, which Windows does not trust. Build a release with your own certificate (see the
project README, \"Building a release\") before you publish a template."
fi

cat >"$next/README.txt" <<TEXT
Brindlecove setup: distribution folder

brindlecove-setup.exe  The published template of the Windows setup (x86-64). Signed with
                       SHA-256 Authenticode by: ${signer:-unknown}
                       ${timestamped}
                       It carries an empty installer tag; it installs nothing until a
                       profile is stamped into a copy of it.
                       ${catalog_text}
brindlecove-tag        The operator's tool (Linux x86-64, statically linked).
SHA256SUMS             SHA-256 of both files: sha256sum -c SHA256SUMS
${development}
Prepare a copy for one enrollment (the signature stays valid; nothing is signed again):

  brindlecove-tag stamp brindlecove-setup.exe profile.json prepared.exe
  brindlecove-tag stamp brindlecove-setup.exe - - <profile.json >prepared.exe   (streaming)
  brindlecove-tag show prepared.exe        (the token is shown masked)
  brindlecove-tag verify prepared.exe      (digest, tag and profile; --ca roots.pem for the chain)
  brindlecove-tag clear prepared.exe template-again.exe

profile.json: {"format":1,"agent":"telegraf","agent_url":"https://your.server:8443/agent",
               "enrollment_token":"bce_..."}
agents: telegraf, vector, elastic-agent, brindlecove-agent, alloy; "mode":"class" for telegraf.

Exit codes of brindlecove-tag: 0 done, 1 the file or profile was refused (a template changed
after signing included) or the output could not be written completely (reason on standard
error, no output file left behind), 2 usage, 3 show or verify of a template (no profile).

A prepared copy holds the enrollment token in plain text: keep it where only the enrolling
machine's user can read it. stamp writes every copy owner-only (0600), whatever the umask.

Every file the tool writes carries a correct PE CheckSum (for a stamped or cleared copy derived
from its input's), so osslsigncode and scanners that check it accept it.
TEXT

(cd "$next" && sha256sum brindlecove-setup.exe brindlecove-tag >SHA256SUMS)
rm -rf "$dist"
mv "$next" "$dist"
trap - EXIT
