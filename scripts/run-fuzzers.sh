#!/usr/bin/env bash
# Fuzzes every libFuzzer target in the given folder for a set time, starting from
# its checked-in seed corpus. New inputs go to a scratch corpus beside the build.
set -euo pipefail
dir=${1:-build/fuzz/fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/fuzz/corpus
status=0
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  work="$dir/work/$name"; mkdir -p "$work"
  echo "=== $name ($seconds s)"
  # Leaks fail a run; lsan.supp names what is held on purpose until exit.
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
    "$f" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=1 "$work" "$src/$name" \
    || status=1
done
exit $status
