#!/usr/bin/env bash
# Makes the generated seeds of every fuzz corpus again: builds the seed generators
# (fuzz/seedgen/, release preset unless a build folder is given), removes every
# fuzz/corpus/*/gen-* file and runs each generator into fuzz/corpus. Other corpus
# files (fixtures found by tests and reviews) stay as they are.
#   scripts/make-seeds.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}
cd "$root"
if [ -z "$build" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target fuzz_seedgen
  build=build/release
else
  cmake --build "$build" --target fuzz_seedgen
fi
find fuzz/corpus -type f -name 'gen-*' -delete
status=0
for generator in "$build"/fuzz/seedgen/*SeedGen; do
  [ -x "$generator" ] || continue
  "$generator" fuzz/corpus || status=1
done
exit $status
