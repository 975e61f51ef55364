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
  # No leak checks: the name table's index lives in oneTBB's own allocator pools,
  # which LeakSanitizer does not scan, so retained names would read as leaks.
  ASAN_OPTIONS=detect_leaks=0 "$f" -max_total_time="$seconds" -print_final_stats=1 \
    -detect_leaks=0 "$work" "$src/$name" || status=1
done
exit $status
