#!/usr/bin/env bash
# Runs every benchmark program in the given folder, one after the other.
set -euo pipefail
dir=${1:-build/release/bench}
status=0
for b in "$dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
exit $status
