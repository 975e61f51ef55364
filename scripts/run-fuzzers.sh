#!/usr/bin/env bash
# Fuzzes every libFuzzer target in the given folder for a set time, starting from
# its checked-in seed corpus. New inputs go to a scratch corpus beside the build.
set -euo pipefail
dir=${1:-build/fuzz/fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
src=$root/fuzz/corpus
# Text formats fuzz with a dictionary of their tokens (fuzz/dict/); a format built on
# another (a settings file on XML) takes both, joined into one file.
dictionary_of() {
  case $1 in
    XMLParser|ParameterListLoad) echo xml ;;
    XMLReaders) echo xml xmlreaders ;;
    TextureSettings) echo xml texturesettings ;;
    EnumFile) echo xml enumfile ;;
    JSONParse) echo json ;;
    HttpHeaders|DownloadHeaders|RESTHeaderLines) echo http ;;
    UPnPDescription|UPnPAnswer) echo upnp ;;
    CommandLine|SlashCommandLine) echo commandline ;;
    KeyValueFile|RegistryValueFile) echo keyvalue ;;
    ExpressionEngine) echo expression ;;
    GameTextOverride) echo gametext ;;
    ODBCFields) echo odbc ;;
    CrashIndex) echo crashindex ;;
    Base64) echo base64 ;;
    SavedAsserts) echo savedasserts ;;
  esac
}
status=0
for f in "$dir"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  work="$dir/work/$name"; mkdir -p "$work"
  dict_args=()
  dict=$(dictionary_of "$name")
  if [ -n "$dict" ]; then
    : > "$work.dict"
    for part in $dict; do cat "$root/fuzz/dict/$part.dict" >> "$work.dict"; done
    dict_args=(-dict="$work.dict")
  fi
  echo "=== $name ($seconds s)${dict:+, dictionary $dict}"
  # Leaks fail a run; lsan.supp names what is held on purpose until exit.
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
    "$f" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=1 "${dict_args[@]}" "$work" "$src/$name" \
    || status=1
done
exit $status
