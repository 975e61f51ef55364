#!/usr/bin/env bash
# Runs the test suite of both presets the way a busy or small machine would: three
# times while stress-ng keeps every core busy (ctest -j twice the cores), then once
# confined to two cores. Not run by CI; its summary is the evidence that the suite
# decides by events, not by an idle machine.
#
#   scripts/stress-test.sh [loaded runs (3)]
#
# Each run's ctest output goes to build/stress/<run>-<preset>.log.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
cores=$(nproc)
out=build/stress
mkdir -p "$out"

bash scripts/install-deps.sh || exit 1
if ! command -v stress-ng >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stress-ng || exit 1
fi

for preset in release asan; do
  cmake --preset "$preset" >/dev/null || exit 1
  cmake --build --preset "$preset" -j "$cores" || exit 1
done

stress_pid=""
stop_stress() {
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null
    wait "$stress_pid" 2>/dev/null
    stress_pid=""
  fi
}
trap stop_stress EXIT INT TERM

summary=()
failed=0
# run_suite <label> <preset> <jobs> [command prefix...]
run_suite() {
  local label=$1 preset=$2 jobs=$3
  shift 3
  local log="$out/$label-$preset.log"
  local start=$SECONDS
  "$@" ctest --preset "$preset" -j "$jobs" >"$log" 2>&1
  local status=$?
  local line
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  summary+=("$label $preset: ${line:-no summary} ($((SECONDS - start)) s, exit $status)")
  if [ $status -ne 0 ]; then
    failed=1
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" |
      sed 's/^/    /' >>"$out/failures.txt"
    summary+=("$(grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" | sed 's/^/    /')")
    # A shard runs many tests: name the ones that failed inside it.
    summary+=("$(grep -E '^\[  FAILED  \] [A-Za-z_0-9]+\.' "$log" | sort -u | sed 's/^/      /')")
  fi
}

: >"$out/failures.txt"
stress-ng --cpu "$cores" --quiet &
stress_pid=$!
for run in $(seq 1 "$runs"); do
  for preset in release asan; do
    run_suite "loaded$run" "$preset" $((2 * cores))
  done
done
stop_stress

for preset in release asan; do
  run_suite "two-cores" "$preset" 4 taskset -c 0,1
done

echo "=== stress-test summary ($cores cores)"
printf '%s\n' "${summary[@]}"
exit $failed
