#!/usr/bin/env bash
# Builds the agent runner for Windows twice, from two copies of the tree in different folders,
# and fails unless the two executables, without their Authenticode signatures, are byte for byte
# the same. (Each build signs with a development certificate of its own, so the signatures differ
# by design; a release signs the compared bytes.)
#   check-reproducible.sh [TARGET...]   (default: brindlecove-agent)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets=("${@:-brindlecove-agent}")
jobs="${BRINDLECOVE_JOBS:-$(nproc)}"
work="$(mktemp -d "${TMPDIR:-/tmp}/brindlecove-repro.XXXXXX")"
trap 'rm -rf "$work"' EXIT

copy_tree() {
  mkdir -p "$2"
  if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$1" && git ls-files -z | xargs -0 cp --parents -t "$2")
  else
    (cd "$1" && tar --exclude=./build -cf - .) | (cd "$2" && tar -xf -)
  fi
}

# Different depths and names, so that no path of either tree can hide in the output unnoticed.
trees=("$work/one" "$work/second/tree")
for tree in "${trees[@]}"; do
  copy_tree "$root" "$tree"
  cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/toolchain-mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBRINDLECOVE_TESTS=OFF >/dev/null
  cmake --build "$tree/build" -j "$jobs" --target "${targets[@]}" >/dev/null
done

unsigned() {
  rm -f "$2"
  osslsigncode remove-signature -in "$1" -out "$2" >/dev/null 2>&1 || cp "$1" "$2"
}

status=0
for target in "${targets[@]}"; do
  a="$work/$target.one.exe"
  b="$work/$target.second.exe"
  unsigned "${trees[0]}/build/bin/$target.exe" "$a"
  unsigned "${trees[1]}/build/bin/$target.exe" "$b"
  if cmp -s "$a" "$b"; then
    echo "$target.exe without its signature: identical ($(stat -c %s "$a") bytes, sha256 $(sha256sum "$a" | cut -c1-16))"
  else
    echo "$target.exe: the two builds differ in $(cmp -l "$a" "$b" | wc -l) bytes:" >&2
    cmp -l "$a" "$b" | head -n 20 >&2
    status=1
  fi
done
exit "$status"
