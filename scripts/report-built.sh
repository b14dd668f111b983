#!/usr/bin/env bash
# The closing lines of ./build.sh: what dist/ holds, who signed the template, and whether it may
# be published.
#   report-built.sh [DIST]   (default: dist)
set -euo pipefail
dist="${1:-dist}"
readme="$dist/README.txt"
echo "=== Built"
awk -v dist="$dist" '{ printf "  %s/%-24s sha256 %s\n", dist, $2, $1 }' "$dist/SHA256SUMS"
echo "  the setup is signed by: $(sed -n 's/.*Authenticode by: //p' "$readme")"
echo "  its payload catalog: $(sed -n 's/.*Payload catalog: //p' "$readme")"
if grep -q "development code signing" "$readme"; then
  echo "  NOT FOR PUBLISHING: signed with the development certificate (README, \"Building a release\")"
fi
if grep -q "^ *NOT FOR PUBLISHING: its agents' archives" "$readme"; then
  echo "  NOT FOR PUBLISHING: the template embeds the loopback test catalog; configure the release template"
  echo "    (cmake --preset windows -DBRINDLECOVE_RELEASE_TEMPLATE=ON, README \"Building a release\")"
elif grep -q "^ *NOT FOR PUBLISHING" "$readme"; then
  echo "  NOT FOR PUBLISHING: the payload catalog is not all over HTTPS (README, \"Building a release\")"
fi
echo "  operators start with $dist/README.txt; logs of every step are in build/logs/"
