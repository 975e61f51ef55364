#!/usr/bin/env bash
# The launcher demo: lays out a scratch game folder under build/demo with the launcher,
# the three stand-in children, the crash collector, the logging properties and a small
# configuration archive, runs the launcher with a client script that asks for one
# restart and then for the terrain editor, and prints the launcher's log lines and the
# stand-ins' events. Then the crash road (skipped with DEMO_CRASH=0): the instance
# server faults, the launcher reports, dumps, zips and uploads the crash to a peer on
# 127.0.0.1, and the demo prints what the peer received and the dump's back-trace.
#
# Usage: [DEMO_CRASH=0] scripts/demo.sh [build folder]   (default build/release, built beforehand)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
demo=$root/build/demo
game=$demo/game

for program in hearthgate/hearthgate demo/RudadoZ.exe demo/InstanceServerG.exe \
               demo/Public_KWTerrainEditor.exe demo/KWCrashCollector.exe; do
  if [ ! -x "$build/$program" ]; then
    echo "demo: $build/$program is missing (build the release preset first)" >&2
    exit 1
  fi
done

rm -rf "$demo"
mkdir -p "$game/DATA" "$demo/run" "$demo/registry" "$demo/data"
chmod 700 "$demo/run"
cp "$build/hearthgate/hearthgate" "$game/"
cp "$build/demo/RudadoZ.exe" "$build/demo/InstanceServerG.exe" "$build/demo/KWCrashCollector.exe" \
   "$build/demo/Public_KWTerrainEditor.exe" "$game/"
cp "$root/hearthgate/Hearthgate.logger.properties" "$game/"

# DATA/CONFIG.TRV: a plain archive (magic 0xFFFFFFFF, version 2.5) holding one small
# text file. All numbers are little-endian; the name's CRC-32 is taken from gzip's
# trailer.
u32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
u16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
name='Config\Launcher.ini'
body=$'[Launcher]\nVersion=1\n'
name_crc=$(printf '%s' "$name" | gzip -c | tail -c 8 | head -c 4 | od -An -tu4 | tr -d ' ')
name_table=$((2 + ${#name}))
header=$((24 + name_table + 20))
{
  u32 0xFFFFFFFF; u32 0x40200000; u32 $header
  u32 1; u32 1; u32 $name_table
  u16 ${#name}; printf '%s' "$name"
  u16 0; u32 "$name_crc"; u32 0; u32 ${#body}; u32 $header; u16 0
  printf '%s' "$body"
} > "$game/DATA/CONFIG.TRV"

echo "== hearthgate DEMO_CLIENT=restart@1500,editor@1500 DEMO_EDITOR=exit@1500"
status=0
(
  cd "$game"
  XDG_RUNTIME_DIR=$demo/run KW_REGISTRY_ROOT=$demo/registry XDG_DATA_HOME=$demo/data \
    ./hearthgate DEMO_CLIENT=restart@1500,editor@1500 DEMO_EDITOR=exit@1500 \
    > "$demo/launcher.out" 2>&1
) || status=$?

echo "== launcher log ($game/Hearthgate_0.log)"
grep -E "Hearthgate -- |DebugProcessLauncherClass::(Thread_Function|Write_Dump)" "$game/Hearthgate_0.log" || true
echo "== stand-ins ($game/demo-events.log)"
cat "$game/demo-events.log"
echo "== launcher exit code: $status"
if [ "$status" -ne 0 ] || [ "${DEMO_CRASH:-1}" = 0 ]; then
  exit $status
fi

# The crash road: the instance server faults (a null write) under the launcher's
# debugger; the launcher writes the exception report and the dump, zips them and
# uploads them to a crash peer on 127.0.0.1 (the project's HTTP test peer).
echo
peer=$demo/crash-peer
mkdir -p "$peer/record"
printf '%s' '{"/ZADEROCrashUpload/Client": ["4321\r\n*.dmp\r\n"], "/ZADEROCrashUpload/CrashFiles": ["success"]}' \
  > "$peer/replies.json"
/usr/bin/python3 "$root/kwlib/testing/http_test_peer.py" --record "$peer/record" \
  --replies "$peer/replies.json" > "$peer/peer.out" 2>&1 &
peer_pid=$!
trap 'kill $peer_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 500); do
  grep -q '^PORT ' "$peer/peer.out" 2>/dev/null && break
  sleep 0.02
done
port=$(sed -n 's/^PORT //p' "$peer/peer.out")
if [ -z "$port" ]; then
  echo "demo: the crash peer did not start" >&2
  exit 1
fi
rm -f "$game"/demo-state-*.txt "$game/demo-events.log"
log_lines=$(wc -l < "$game/Hearthgate_0.log")
echo "== hearthgate DEMO_SERVER=fault_null_write@1500 CRASHSERVER=http://127.0.0.1:$port/"
crash_status=0
(
  cd "$game"
  XDG_RUNTIME_DIR=$demo/run KW_REGISTRY_ROOT=$demo/registry XDG_DATA_HOME=$demo/data \
    ./hearthgate DEMO_SERVER=fault_null_write@1500 "CRASHSERVER=http://127.0.0.1:$port/" \
    > "$demo/launcher-crash.out" 2>&1
) || crash_status=$?
echo "== launcher log ($game/Hearthgate_0.log, this run)"
tail -n +$((log_lines + 1)) "$game/Hearthgate_0.log" |
  grep -E "Hearthgate -- |DebugProcessLauncherClass::(Thread_Function|Write_Dump)" || true
echo "== stand-ins ($game/demo-events.log)"
cat "$game/demo-events.log"
echo "== crash status window (headless: the launcher's output)"
grep -E "Contacting|Packaging|Sending|sent\.|Crash Link|ZADEROCrashViewer|Done\.|failed|Unable" \
  "$demo/launcher-crash.out" || true
echo "== the crash peer on 127.0.0.1:$port received"
received=$demo/crash-received
/usr/bin/python3 "$root/scripts/crash-demo-received.py" "$peer/record" "$received" || crash_status=1
echo "== the report and the dump"
echo "written to $demo/data/Kettlewick/TarrowHosts (removed there once uploaded); as received:"
ls -l "$received" | sed 1d
dump=$(ls "$received"/*.dmp 2>/dev/null | head -n 1)
if [ -n "$dump" ] && command -v lldb > /dev/null; then
  echo "== lldb: the dump's back-trace"
  env -u DEBUGINFOD_URLS lldb --no-lldbinit --batch -c "$dump" -o 'thread list' -o 'bt 12' 2>/dev/null \
    | grep -E "^\(lldb\)|thread #|frame #|stop reason" || true
fi
echo "== launcher exit code: $crash_status"
exit $crash_status
