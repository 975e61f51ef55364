#!/usr/bin/env bash
# Soak of the whole system (not run by CI): eight launchers at once, at "GAMEINDEX="
# 0-7 in an order drawn anew each run (so the log ids they take seldom match the indexes
# they serve, and lives that end and start again mix the orders further), in one
# runtime folder of their own, each in its own scratch game folder with the demo
# children, driven for the whole time by random restart and editor requests and by
# children that fault at random; a hostile local process writes garbage and truncated
# containers into random channels; a network leg exchanges guaranteed packets between
# two processes over keyed, compressed, lossy links with threaded handlers; a churn leg
# connects and closes 500 sockets a second against a TCP listener whose owner falls
# behind on purpose, in completion mode for the first half and in event mode for the
# second. Once a run, a third of the way in, the role-lock files of one launcher's
# client channel are removed, as another process of the user may: that launcher must go
# on serving the clients it starts afterwards. At the end it checks what the system
# must hold to and prints its figures.
#
# Usage: scripts/soak.sh [minutes] [build folder]
#   minutes       default 30 (SOAK_MINUTES); 2 is a quick check
#   build folder  default build/release (built beforehand); an asan build folder runs
#                 the same soak under AddressSanitizer, its quarantine limited so that
#                 the memory bound still means something
# Exit code 0 when every check passed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-${SOAK_MINUTES:-30}}
build=${2:-$root/build/release}
build=$(cd "$build" && pwd)
launchers=8
seconds=$((minutes * 60))

for program in hearthgate/hearthgate demo/RudadoZ.exe demo/InstanceServerG.exe \
               demo/Public_KWTerrainEditor.exe kwlib/testing/KWNet/kw_net_soak_peer \
               kwlib/testing/KWNet/kw_tcp_churn_peer; do
  if [ ! -x "$build/$program" ]; then
    echo "soak: $build/$program is missing (build that preset first)" >&2
    exit 1
  fi
done

sanitized=0
if grep -q "KW_SANITIZE:BOOL=ON" "$build/CMakeCache.txt" 2>/dev/null; then sanitized=1; fi
# Bounds on a launcher's growth from its first minute to its end.
if [ $sanitized = 1 ]; then
  rss_bound_kb=$((64 * 1024))
  churn_bound_kb=$((96 * 1024))
  export ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1
  export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp
else
  rss_bound_kb=$((16 * 1024))
  churn_bound_kb=$((32 * 1024))
fi
fd_bound=8

scratch=$(mktemp -d /tmp/kw-soak.XXXXXX)
run=$scratch/run
mkdir -p "$run"
chmod 700 "$run"
deadline=$(($(date +%s) + seconds))
# Slot n's launchers run at GAMEINDEX=${indexes[n]}: 0-7 shuffled.
read -r -a indexes <<< "$(shuf -i 0-$((launchers - 1)) | tr '\n' ' ')"
echo "soak: $launchers launchers for $minutes min from $build in $scratch (load $(cut -d' ' -f1-3 /proc/loadavg)); GAMEINDEX= by slot: ${indexes[*]}"

# One launcher's script: a random run of the children's actions. Every script ends the
# launcher by itself (the client's exit, the editor's exit, a child's fault); restarts
# keep it alive in between, and a long script lives for minutes.
random_script() {
  local restarts=$((RANDOM % 40 + 1))
  [ $((RANDOM % 4)) = 0 ] && restarts=$((RANDOM % 200 + 100))
  local client="" server="" i
  for ((i = 0; i < restarts; i++)); do
    client+="restart@$((RANDOM % 1500 + 200)),"
    # The server is started again with the client: most runs do nothing, some fault and
    # handle it themselves (no crash).
    if [ $((RANDOM % 10)) = 0 ]; then server+="segv_handled@$((RANDOM % 500)),"; else server+="none,"; fi
  done
  case $((RANDOM % 5)) in
    0) echo "DEMO_CLIENT=${client}editor@$((RANDOM % 1000 + 200)) DEMO_SERVER=${server}none DEMO_EDITOR=exit@$((RANDOM % 1500 + 200)) ending=editor" ;;
    1) echo "DEMO_CLIENT=${client}none DEMO_SERVER=${server}crash@$((RANDOM % 1500 + 200)) ending=server-fault" ;;
    2) echo "DEMO_CLIENT=${client}crash@$((RANDOM % 1500 + 200)) DEMO_SERVER=${server}none ending=client-fault" ;;
    *) echo "DEMO_CLIENT=${client}exit@$((RANDOM % 1500 + 200)) DEMO_SERVER=${server}none ending=client-exit" ;;
  esac
}

# Resident kB and open descriptors of a process; empty when it is gone.
sample() {
  local rss fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return
  fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
  [ -n "$rss" ] && echo "$rss $fds"
}

# One slot: launchers back to back until the deadline, each from a fresh script.
slot() {
  local n=$1 game=$scratch/game$n
  mkdir -p "$game/DATA" "$scratch/data$n" "$scratch/registry$n"
  cp "$build/hearthgate/hearthgate" "$build/demo/RudadoZ.exe" "$build/demo/InstanceServerG.exe" \
     "$build/demo/Public_KWTerrainEditor.exe" "$root/hearthgate/Hearthgate.logger.properties" "$game/"
  local life=0
  while [ "$(date +%s)" -lt "$deadline" ]; do
    life=$((life + 1))
    rm -f "$game"/demo-state-*.txt
    local script ending
    script=$(random_script)
    ending=${script##*ending=}
    script=${script% ending=*}
    local started now pid status samples=$game/samples-$life
    started=$(date +%s)
    # shellcheck disable=SC2086
    (cd "$game" && exec env XDG_RUNTIME_DIR="$run" KW_REGISTRY_ROOT="$scratch/registry$n" \
       XDG_DATA_HOME="$scratch/data$n" KW_DIALOG_ANSWER=IGNORE \
       ./hearthgate GAMEINDEX="${indexes[$n]}" $script CRASHSERVER= > "$game/launcher-$life.out" 2>&1) &
    pid=$!
    echo "$pid" > "$game/launcher.pid"
    local stopped=0
    while kill -0 "$pid" 2>/dev/null; do
      now=$(date +%s)
      # At the deadline a launcher still up is ended as a user would end the game: its
      # children are killed and it cleans up after them.
      if [ "$now" -ge "$deadline" ] && [ $stopped = 0 ]; then
        stopped=1
        ending=deadline
        pkill -KILL -P "$pid"
      fi
      local sampled
      sampled=$(sample "$pid")
      [ -n "$sampled" ] && echo "$((now - started)) $sampled" >> "$samples"
      sleep 2
    done
    wait "$pid"
    status=$?
    echo "$n $life $ending $status $(( $(date +%s) - started )) $samples" >> "$scratch/lives"
  done
}

# The hostile local process: every 0.1-0.5 s it picks a ring file of the runtime folder
# and writes, as a writer would (bytes at the write offset, then used, then the offset),
# either random bytes or the start of a container whose announced body never comes.
hostile() {
  python3 - "$run" "$deadline" <<'EOF'
import os, random, struct, sys, time
run, deadline = sys.argv[1], int(sys.argv[2])
folder = os.path.join(run, "kw")
writes = 0
while time.time() < deadline:
    time.sleep(random.uniform(0.1, 0.5))
    try:
        rings = [f for f in os.listdir(folder) if f.endswith(".shm")]
    except OSError:
        continue
    if not rings:
        continue
    path = os.path.join(folder, random.choice(rings))
    try:
        with open(path, "r+b") as f:
            header = f.read(24)
            if len(header) < 24:
                continue
            capacity, _, _, read, write, used = struct.unpack("<6I", header)
            if capacity == 0 or os.fstat(f.fileno()).st_size < 24 + capacity:
                continue
            if random.random() < 0.5:
                data = os.urandom(random.randint(1, 64))
            else:
                # Flags announcing a 4-byte body length, a large length, then a few bytes.
                data = bytes([0x60 | 0x03]) + struct.pack("<I", random.randint(1000, 4000000)) + os.urandom(3)
            data = data[: max(0, capacity - used)]
            for i, b in enumerate(data):
                f.seek(24 + (write + i) % capacity)
                f.write(bytes([b]))
            f.seek(20); f.write(struct.pack("<I", used + len(data)))
            f.seek(16); f.write(struct.pack("<I", (write + len(data)) % capacity))
            writes += 1
    except OSError:
        continue
print(writes)
EOF
}

# The network leg: one process listens with a keyed, threaded handler and echoes; the
# other connects, and each sends through a lossy link (10 % loss) with compression; the
# connecting side checks every echo. Rounds of 2000 packets until the deadline.
network() {
  local peer=$build/kwlib/testing/KWNet/kw_net_soak_peer key=0f1e2d3c4b5a69788796a5b4c3d2e1f0
  local rounds=0 failed=0 port round=$scratch/net-round
  while [ "$(date +%s)" -lt "$deadline" ]; do
    port=$((20000 + RANDOM % 20000))
    "$peer" listen "$port" "$key" > "$round.listener" 2>&1 &
    local listener=$! waited=0
    until grep -qE "^(listening|failed)" "$round.listener" 2>/dev/null || [ $waited -ge 600 ]; do
      sleep 0.1; waited=$((waited + 1))
    done
    if grep -q "^listening" "$round.listener"; then
      rounds=$((rounds + 1))
      "$peer" exchange "$port" "$key" 2000 > "$round.client" 2>&1
      if ! grep -q "^exchanged 2000 2000" "$round.client"; then
        failed=$((failed + 1))
        { echo "round $rounds:"; tail -3 "$round.client"; } >> "$scratch/network-failures"
      fi
    fi
    # The sign-off travels the lossy link too: a listener that missed it is ended.
    local grace=0
    while kill -0 "$listener" 2>/dev/null && [ $grace -lt 150 ]; do sleep 0.1; grace=$((grace + 1)); done
    kill "$listener" 2>/dev/null
    wait "$listener" 2>/dev/null
  done
  echo "$rounds $failed" > "$scratch/network"
}

# The churn leg: rounds of 5 s of churn (the owner's passes delayed by 20 ms, once a
# round by 2 s), each followed by a sound client that must be served within 5 s; the
# listener's resident memory must stay within a bound of its level after the first round.
churn() {
  local peer=$build/kwlib/testing/KWNet/kw_tcp_churn_peer half=$(((seconds + 1) / 2)) mode
  for mode in iocp event; do
    "$peer" "$half" "$mode" > "$scratch/churn-$mode" 2>&1
  done
}

# The role-lock removal: a third of the way in, both role-lock files of one slot's client
# channel go (whichever role its launcher holds), in a slot whose launcher connected a
# client in the last 5 s (a random one when none did). Its launcher must serve the
# clients it starts afterwards: the check weighs its restarts after that moment against
# its "connected" lines.
remove_role_locks() {
  sleep $((seconds / 3))
  local n=$((RANDOM % launchers)) candidate recent since
  since=$(date -d "-5 sec" '+%Y-%m-%d %H:%M:%S')
  for candidate in $(shuf -i 0-$((launchers - 1))); do
    recent=$(cat "$scratch/game$candidate"/Hearthgate_*.log 2>/dev/null |
      awk -v since="$since" 'substr($0, 1, 19) >= since && /connected on MireHGClient/' | wc -l)
    if [ "$recent" -gt 0 ]; then n=$candidate; break; fi
  done
  local index=${indexes[$n]} at
  # As the log stamps its lines, to the millisecond.
  at=$(date '+%Y-%m-%d %H:%M:%S,%3N')
  rm -f "$run/kw/MIREHGCLIENT${index}_ULock0.mutex" "$run/kw/MIREHGCLIENT${index}_ULock1.mutex"
  echo "$n $index $at" > "$scratch/removal"
}

for ((n = 0; n < launchers; n++)); do slot "$n" & done
remove_role_locks &
churn &
hostile > "$scratch/hostile" 2>&1 &
network &
wait

# ---- checks ----
status=0
check() {  # check <ok 0|1> <text>
  if [ "$1" = 0 ]; then echo "  ok    $2"; else echo "  FAIL  $2"; status=1; fi
}
echo "soak: finished (load $(cut -d' ' -f1-3 /proc/loadavg))"

lives=$(wc -l < "$scratch/lives")
bad_exits=$(awk '$4 != 0' "$scratch/lives" | wc -l)
check $((bad_exits > 0)) "$lives launcher runs, $bad_exits ended with a code other than 0"
awk '$4 != 0 {print "        slot " $1 " run " $2 " (" $3 "): exit " $4}' "$scratch/lives"

# Growth from the second minute to the last minute of each run that lived past two:
# resident memory and descriptors as the median of each window (descriptors rise and
# fall for a moment while children are replaced; a leak raises the level they return to).
growth() {  # growth <samples file> -> "<rss kB> <descriptors>", nothing for a short run
  awk '$2 > 0 && $3 > 0 {t[NR] = $1; r[NR] = $2; f[NR] = $3; n = NR; end = $1}
    function median(a, lo, hi,   k, m, v, i, j, tmp) {
      m = 0; for (i = lo; i <= hi; i++) if (i in a) v[++m] = a[i]
      for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) {tmp = v[i]; v[i] = v[j]; v[j] = tmp}
      return m ? v[int((m + 1) / 2)] : -1 }
    END {
      if (end < 180) exit
      lo = 0; hi = 0; llo = 0
      for (i = 1; i <= n; i++) {
        if (!(i in t)) continue
        if (t[i] >= 60 && t[i] < 120) { if (!lo) lo = i; hi = i }
        if (t[i] >= end - 60) { if (!llo) llo = i }
      }
      if (!lo || !llo) exit
      print median(r, llo, n) - median(r, lo, hi), median(f, llo, n) - median(f, lo, hi) }' "$1"
}
long=0; grown=0; worst_rss=0; worst_fds=0
while read -r _ _ _ _ _ samples; do
  g=$(growth "$samples")
  [ -z "$g" ] && continue
  read -r rss fds <<< "$g"
  long=$((long + 1))
  [ "$rss" -gt "$worst_rss" ] && worst_rss=$rss
  [ "$fds" -gt "$worst_fds" ] && worst_fds=$fds
  if [ "$rss" -gt "$rss_bound_kb" ] || [ "$fds" -gt "$fd_bound" ]; then grown=$((grown + 1)); fi
done < "$scratch/lives"
check $((grown > 0)) "$long runs lived past three minutes; $grown grew by more than $((rss_bound_kb / 1024)) MB or $fd_bound descriptors from the second minute to the last (largest growth $worst_rss kB, $worst_fds descriptors)"

# Every launcher ran a game at its index: a refusal (exit 3) would be a claim that
# read another's log id as its index. The slot whose role locks were removed went on
# serving clients: every restart it made after the removal (but in the last 15 s) had
# its new client connected; a deaf launcher serves the restart asked by the client of
# the moment, and never hears the next one.
refused=$(awk '$4 == 3' "$scratch/lives" | wc -l)
check $((refused > 0)) "$refused launcher runs refused for an index in use (GAMEINDEX= 0-7, one launcher each)"
if read -r removed_slot removed_index removed_day removed_time < "$scratch/removal" 2>/dev/null; then
  removed_at="$removed_day $removed_time"
  late=$(date -d "@$((deadline - 15))" '+%Y-%m-%d %H:%M:%S,000')
  after() {  # after <pattern> [until]: lines of the slot's logs from the removal on
    cat "$scratch/game$removed_slot"/Hearthgate_*.log 2>/dev/null |
      awk -v from="$removed_at" -v until="${2:-9999}" -v pattern="$1" \
        'substr($0, 1, 23) >= from && substr($0, 1, 23) < until && $0 ~ pattern' | wc -l
  }
  restarts_after=$(after "Hearthgate -- Restarting Client" "$late")
  connected_after=$(after "Hearthgate -- Client [0-9]+ connected on MireHGClient")
  check $((connected_after < restarts_after)) "role locks of MireHGClient$removed_index (slot $removed_slot) removed at $removed_at: $restarts_after restarts afterwards, $connected_after clients connected"
else
  check 1 "the role locks were not removed (the run was too short)"
fi

faults=0; reports=0; dumps=0
for ((n = 0; n < launchers; n++)); do
  faults=$((faults + $(cat "$scratch/game$n"/Hearthgate_*.log 2>/dev/null | grep -c "crashed: exception")))
  reports=$((reports + $(find "$scratch/data$n" -name '_Except_*.txt' | wc -l)))
  dumps=$((dumps + $(find "$scratch/data$n" -name '*.dmp' | wc -l)))
done
expected_faults=$(awk '$3 ~ /fault/' "$scratch/lives" | wc -l)
check $((faults != expected_faults || reports != faults || dumps != faults)) \
  "$expected_faults children faulted by script, $faults crashes logged, $reports reports, $dumps dumps"

sleep 2
orphans=0; zombies=0
for p in /proc/[0-9]*; do
  cwd=$(readlink "$p/cwd" 2>/dev/null) || cwd=""
  case $cwd in "$scratch"/*) orphans=$((orphans + 1)) ;; esac
  state=$(awk '/^State:/ {print $2}' "$p/status" 2>/dev/null)
  comm=$(cat "$p/comm" 2>/dev/null)
  if [ "$state" = Z ]; then
    case $comm in hearthgate|RudadoZ.exe|InstanceServerG|Public_KWTerra*|kw_net_peer) zombies=$((zombies + 1)) ;; esac
  fi
done
check $((orphans + zombies > 0)) "$orphans processes left in the game folders, $zombies zombies"
# Rings and channel mutexes are removed by their last user; instance-lock mutexes stay
# open until their process ends, so theirs are left (the next taker removes them). Any
# file left must be free: nobody may hold it once every process has ended.
stale=$(find "$run" -type f ! -name '*_ULock[0-9]*.mutex' | wc -l)
held=$(python3 - "$run" <<'EOF2'
import fcntl, os, sys
held = 0
for folder, _, files in os.walk(sys.argv[1]):
    for name in files:
        try:
            with open(os.path.join(folder, name), "rb") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            held += 1
print(held)
EOF2
)
check $((stale + held > 0)) "$stale files left in the runtime folder besides instance locks ($(find "$run" -name '*_ULock[0-9]*.mutex' | wc -l)), $held still held"
find "$run" -type f ! -name '*_ULock[0-9]*.mutex' | sed 's/^/        /' | head -20

# Asserts in the logs: only those the hostile writer can cause, each by its text.
allowed_asserts=()
asserts=$(cat "$scratch"/game*/*.log "$scratch"/game*/launcher-*.out 2>/dev/null | grep -E "ASSERT|Assert ID:" | sed -E 's/^[0-9-]+ [0-9:,]+ \[0x[0-9a-f]+\] //' | sort | uniq -c)
unexpected=0
if [ -n "$asserts" ]; then
  while read -r line; do
    known=0
    for text in "${allowed_asserts[@]}"; do [[ $line == *"$text"* ]] && known=1; done
    [ $known = 0 ] && unexpected=$((unexpected + 1)) && echo "        $line"
  done <<< "$asserts"
fi
check $((unexpected > 0)) "$unexpected kinds of assert in the logs besides those listed"

read -r rounds failed < "$scratch/network" || { rounds=0; failed=0; }
check $((rounds == 0 || failed > 0)) "network leg: $rounds exchanges of 2000 packets, $failed incomplete"
for mode in iocp event; do
  summary=$(grep "^churn $mode " "$scratch/churn-$mode" 2>/dev/null)
  read -r _ _ _ churn_rounds _ churn_served _ churn_growth <<< "${summary:-churn $mode rounds 0 served 0 peak-growth 0}"
  check $((churn_rounds == 0 || churn_served != churn_rounds || churn_growth > churn_bound_kb)) \
    "churn leg ($mode): $churn_served of $churn_rounds sound clients served after the churn, resident growth $churn_growth kB (bound $((churn_bound_kb / 1024)) MB)"
  grep "not served" "$scratch/churn-$mode" 2>/dev/null | sed 's/^/        /' | head -5
done
echo "  info  hostile writes: $(cat "$scratch/hostile")"
closes=$(cat "$scratch"/game*/Hearthgate_*.log 2>/dev/null | grep -ci "channel.*clos")
echo "  info  channel closes logged: $closes"

if [ $status = 0 ]; then rm -rf "$scratch"; else echo "soak: kept $scratch for inspection"; fi
exit $status
