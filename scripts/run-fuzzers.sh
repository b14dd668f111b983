#!/usr/bin/env bash
# Runs every libFuzzer target in the given folder for a short, bounded time. The working corpus
# lives beside the folder (<build>/corpus/<target>); seeds from installer/fuzz/corpus/<target>
# and a dictionary installer/fuzz/<target>.dict are used when they exist.
set -euo pipefail
bin="$(cd "$1" && pwd)"
seconds="${FUZZ_SECONDS:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
corpus_root="$(dirname "$bin")/corpus"
found=0
for target in "$bin"/fuzz_*; do
  [ -x "$target" ] || continue
  found=1
  name="$(basename "$target")"
  mkdir -p "$corpus_root/$name"
  args=(-max_total_time="$seconds" -print_final_stats=0)
  [ -f "$root/installer/fuzz/$name.dict" ] && args+=(-dict="$root/installer/fuzz/$name.dict")
  dirs=("$corpus_root/$name")
  [ -d "$root/installer/fuzz/corpus/$name" ] && dirs+=("$root/installer/fuzz/corpus/$name")
  echo "--- $name (${seconds}s)"
  "$target" "${args[@]}" "${dirs[@]}" 2>&1 | tail -n 3
done
[ "$found" = 1 ] || echo "no fuzz targets built"
