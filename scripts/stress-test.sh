#!/usr/bin/env bash
# Runs the test suite of the three presets the way a busy or small machine would: three
# times while stress-ng runs four workers per core (a load of four times the cores,
# ctest -j twice the cores), then once confined to two cores under eight workers on
# those two. Not run by CI; its summary (with each run's time and the load average at
# its end) is the evidence that the suite decides by events, not by an idle machine.
#
#   scripts/stress-test.sh [loaded runs (3)] [exchange rounds (20)]
#
# STRESS_TWO_CORES picks the two cores of the last run (default 0,1; "none" leaves that
# run out); with 0 loaded runs only that run is made, so it can share the machine with
# other work on other cores.
#
# Each run's ctest output goes to build/stress/<run>-<preset>.log.
#
# Under the same load it then runs the keyed, compressed, lossy exchange of the soak's
# network leg (kw_net_soak_peer: two processes on 127.0.0.1, 10 % drops, reordering,
# duplicates and corruption, 2000 guaranteed packets a round) round after round in both
# presets, with the library's link-end traces on; a failed round keeps both sides'
# output as build/stress/exchange-<preset>-<round>.{listener,client}.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
exchange_rounds=${2:-20}
cores=$(nproc)
out=build/stress
mkdir -p "$out"

bash scripts/install-deps.sh || exit 1
if ! command -v stress-ng >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stress-ng || exit 1
fi

presets="release asan tsan"
two_cores=${STRESS_TWO_CORES:-0,1}
for preset in $presets; do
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
  local load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  summary+=("$label $preset: ${line:-no summary} ($((SECONDS - start)) s, load $load, exit $status)")
  if [ $status -ne 0 ]; then
    failed=1
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" |
      sed 's/^/    /' >>"$out/failures.txt"
    summary+=("$(grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" | sed 's/^/    /')")
    # A shard runs many tests: name the ones that failed inside it.
    summary+=("$(grep -E '^\[  FAILED  \] [A-Za-z_0-9]+\.' "$log" | sort -u | sed 's/^/      /')")
  fi
}

# exchange_loop <preset> <rounds>: rounds of the lossy keyed exchange, each on a fresh
# port; a round passes when every echo came back whole and in order.
exchange_loop() {
  local preset=$1 rounds=$2
  local peer=build/$preset/kwlib/testing/KWNet/kw_net_soak_peer key=0f1e2d3c4b5a69788796a5b4c3d2e1f0
  local passed=0 round port listener base waited
  for round in $(seq 1 "$rounds"); do
    base="$out/exchange-$preset-$round"
    port=$((20000 + RANDOM % 20000))
    KW_SOAK_TRACE=1 "$peer" listen "$port" "$key" >"$base.listener" 2>&1 &
    listener=$!
    waited=0
    until grep -qE "^(listening|failed)" "$base.listener" 2>/dev/null || [ $waited -ge 600 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if grep -q "^listening" "$base.listener" &&
      KW_SOAK_TRACE=1 timeout 600 "$peer" exchange "$port" "$key" 2000 >"$base.client" 2>&1 &&
      grep -q "^exchanged 2000 2000" "$base.client"; then
      passed=$((passed + 1))
    else
      failed=1
      echo "    exchange $preset round $round: $(tail -n 1 "$base.client" 2>/dev/null)" >>"$out/failures.txt"
      # The listener's trace says which side ended the link and why.
      grep -hE "Ending the link|Timed out|nreachable" "$base.listener" 2>/dev/null | head -n 3 |
        sed 's/^/      /' >>"$out/failures.txt"
    fi
    kill "$listener" 2>/dev/null
    wait "$listener" 2>/dev/null
    if grep -q "^exchanged 2000 2000" "$base.client" 2>/dev/null; then rm -f "$base.listener" "$base.client"; fi
  done
  summary+=("exchange $preset: $passed of $rounds rounds passed")
  [ $passed -eq "$rounds" ] || summary+=("$(grep -A3 "exchange $preset round" "$out/failures.txt")")
}

: >"$out/failures.txt"
if [ "$runs" -gt 0 ]; then
  stress-ng --cpu $((4 * cores)) --quiet &
  stress_pid=$!
  for run in $(seq 1 "$runs"); do
    for preset in $presets; do
      run_suite "loaded$run" "$preset" $((2 * cores))
    done
  done
  for preset in release asan; do
    [ "$exchange_rounds" -gt 0 ] && exchange_loop "$preset" "$exchange_rounds"
  done
  stop_stress
fi

# Four times two cores of load on the two cores the suite gets.
if [ "$two_cores" != "none" ]; then
  stress-ng --cpu 8 --taskset "$two_cores" --quiet &
  stress_pid=$!
  for preset in $presets; do
    run_suite "two-cores" "$preset" 4 taskset -c "$two_cores"
  done
  stop_stress
fi

echo "=== stress-test summary ($cores cores)"
printf '%s\n' "${summary[@]}"
exit $failed
