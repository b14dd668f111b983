#!/usr/bin/env bash
# Runs every libFuzzer target in the given folder for a short, bounded time.
set -euo pipefail
bin="$1"
seconds="${FUZZ_SECONDS:-20}"
corpus_root="$(cd "$(dirname "$0")/.." && pwd)/build/fuzz/corpus"
found=0
for target in "$bin"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name="$(basename "$target")"
  mkdir -p "$corpus_root/$name"
  echo "--- $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus_root/$name" 2>&1 | tail -n 3
done
[ "$found" = 1 ] || echo "no fuzz targets built"
