#!/usr/bin/env bash
# Builds the agent runner for Windows twice, from two copies of the tree in different folders,
# and fails unless the two executables, without their Authenticode signatures, are byte for byte
# the same. (Each build signs with a development certificate of its own, so the signatures differ
# by design; a release signs the compared bytes.)
#   check-reproducible.sh [TARGET...]   (default: brindlecove-agent)
# BRINDLECOVE_REPRO_REFERENCE may name this tree's own windows-preset build folder: when it was
# configured as the copies are, its targets are brought up to date and stand in for the first copy.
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

# A build folder of this tree that was configured as the copies are, with the targets built.
usable_reference() {
  local build="$1" cache="$1/CMakeCache.txt"
  [ -f "$cache" ] || return 1
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || return 1
  grep -qx 'BRINDLECOVE_TESTS:BOOL=OFF' "$cache" || return 1
  grep -qx "CMAKE_TOOLCHAIN_FILE:FILEPATH=$root/cmake/toolchain-mingw-w64-x86_64.cmake" "$cache" || return 1
  ! grep -q '^BRINDLECOVE_RELEASE_TEMPLATE:BOOL=ON' "$cache" || return 1
  cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null 2>&1
}

# Different depths and names, so that no path of either tree can hide in the output unnoticed.
trees=("$work/one" "$work/second/tree")
reference="${BRINDLECOVE_REPRO_REFERENCE:-}"
if [ -n "$reference" ] && usable_reference "$reference"; then
  echo "first build: $reference"
  mkdir -p "${trees[0]}/build"
  ln -s "$(cd "$reference" && pwd)/bin" "${trees[0]}/build/bin"
  trees_to_build=("${trees[1]}")
else
  trees_to_build=("${trees[@]}")
fi
for tree in "${trees_to_build[@]}"; do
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
