#!/usr/bin/env bash
# The launcher demo: lays out a scratch game folder under build/demo with the launcher,
# the three stand-in children, the logging properties and a small configuration
# archive, runs the launcher with a client script that asks for one restart and then
# for the terrain editor, and prints the launcher's log lines and the stand-ins' events.
#
# Usage: scripts/demo.sh [build folder]   (default build/release, built beforehand)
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
exit $status
