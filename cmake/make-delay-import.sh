#!/bin/sh
# An import library whose functions load their DLL at the first call (dlltool's delay-import
# form), made from the toolchain's ordinary import library for that DLL:
#   make-delay-import.sh NM DLLTOOL IMPORT_LIBRARY DLL_NAME OUTPUT
set -eu
nm=$1 dlltool=$2 import=$3 dll=$4 output=$5
def="$output.def"
{
  echo "LIBRARY $dll"
  echo "EXPORTS"
  "$nm" "$import" | awk '$2 == "I" && $3 ~ /^__imp_/ { print substr($3, 7) }' | sort -u
} >"$def"
"$dlltool" --input-def "$def" --dllname "$dll" --output-delaylib "$output"
