#!/usr/bin/env bash
# Fuzzes every libFuzzer target in the given folder for a set time, starting from
# its checked-in seed corpus. New inputs go to a scratch corpus beside the build.
set -euo pipefail
dir=${1:-build/fuzz/fuzz}
seconds=${2:-60}
src=$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus
status=0
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  work="$dir/work/$name"; mkdir -p "$work"
  echo "=== $name ($seconds s)"
  "$f" -max_total_time="$seconds" -print_final_stats=1 "$work" "$src/$name" || status=1
done
exit $status
