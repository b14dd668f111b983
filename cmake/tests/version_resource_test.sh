#!/usr/bin/env bash
# The version resources of the setup, of a template made from it and of the agent runner, read
# back under Wine through GetFileVersionInfo and VerQueryValue (version-probe.exe): the
# project's version, the product, the file's own name and description, and as the company the
# publisher that the installation script writes into the removal entry.
# CTest passes BIN (the windows preset's executables), TAG_TOOL, SOURCE_DIR, VERSION (the
# project's) and WORK; WINEPREFIX names a prefix that is already set up.
set -uo pipefail
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
for needed in brindlecove-setup.exe brindlecove-agent.exe version-probe.exe; do
  [[ -f "$BIN/$needed" ]] || { echo "SKIP: $BIN/$needed is missing (build the windows preset)"; exit 77; }
done
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1

# The removal entry's publisher, as the script (or its parts) writes it.
publisher="$(grep -rhoE "'Publisher', 'String', '[^']+'" "$SOURCE_DIR/setup/src/windows" | sed "s/.*, '//; s/'$//" | sort -u)"
[[ -n "$publisher" && "$publisher" != *$'\n'* ]] || { fail "the script's Publisher [$publisher]"; exit 1; }
IFS=. read -r major minor patch tweak <<<"$VERSION"
fixed="${major:-0}.${minor:-0}.${patch:-0}.${tweak:-0}"

"$TAG_TOOL" make-template "$BIN/brindlecove-setup.exe" template.exe >template.log 2>&1 || { cat template.log; fail "make-template"; }
# file | its name | description
cases=(
  "$BIN/brindlecove-setup.exe|brindlecove-setup|Brindlecove Setup"
  "$WORK/template.exe|brindlecove-setup|Brindlecove Setup"
  "$BIN/brindlecove-agent.exe|brindlecove-agent|Brindlecove Agent"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file name description <<<"$case"
  cat >expected <<TEXT
(fixed) FileVersion=$fixed
(fixed) ProductVersion=$fixed
(fixed) FileType=1
Translation=040904b0
CompanyName=$publisher
FileDescription=$description
FileVersion=$VERSION
InternalName=$name
LegalCopyright=Copyright (c) $publisher
OriginalFilename=$name.exe
ProductName=Brindlecove
ProductVersion=$VERSION
TEXT
  timeout 120 wine "$BIN/version-probe.exe" "$file" 2>probe.err | tr -d '\r' >actual
  diff expected actual >difference || fail "$(basename "$file"): the version resource differs:
$(cat difference probe.err)"
done

((failures)) && exit 1
echo "ok"
