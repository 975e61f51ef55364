#!/usr/bin/env bash
# Runs every benchmark program in the given folder, one after the other.
#
# Each program runs in a session of its own with TMPDIR and XDG_RUNTIME_DIR (where the
# library keeps named objects: rings, mutexes) in a scratch folder of this run, so
# whatever it starts (servers, children) and writes (scratch files) goes when it ends:
# the programs stop and remove their own, and when one fails or the run is interrupted,
# what is left of its process group is killed and the scratch folder removed.
set -euo pipefail
dir=${1:-build/release/bench}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kwbench-XXXXXX")
current=""

# Kills the process group of the running program, if any is left.
stop_group() {
  [ -n "$current" ] || return 0
  kill -TERM -- "-$current" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 -- "-$current" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$current" 2>/dev/null || true
  current=""
}

cleanup() {
  stop_group
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

status=0
for b in "$dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  TMPDIR="$scratch" XDG_RUNTIME_DIR="$scratch" setsid "$b" --benchmark_counters_tabular=true &
  current=$!
  if ! wait "$current"; then status=1; fi
  stop_group
  rm -rf "${scratch:?}"/* "${scratch:?}"/.[!.]* 2>/dev/null || true
done
exit $status
