#!/usr/bin/env bash
# Fuzzes every libFuzzer target in the given folder for a set time, starting from
# its checked-in seed corpus. New inputs go to a scratch corpus beside the build.
# Each target runs under its per-input limits from fuzz/limits.txt (the asan replay
# holds the seeds to the same): inputs up to max_len bytes, and an input that runs past
# its time-out, past the RSS limit or makes one allocation past the malloc limit is a
# finding, written to the working folder as a crash is (timeout-..., oom-...).
# Inputs may take max_len from the start (-len_control=0): an amplification needs its
# whole layout, and libFuzzer's slow growth of the length would not reach it in a run.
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
# "<max_len> <timeout s> <rss MiB> <malloc MiB>" of a target ("*": the default row).
limits_file=$root/fuzz/limits.txt
limits_of() {
  local row
  row=$(awk -v t="$1" '$1 == t && NF == 5 { print $2, $3, $4, $5; exit }' "$limits_file")
  [ -n "$row" ] || row=$(awk '$1 == "*" && NF == 5 { print $2, $3, $4, $5; exit }' "$limits_file")
  echo "$row"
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
  read -r max_len timeout rss_mb malloc_mb <<< "$(limits_of "$name")"
  echo "=== $name ($seconds s; max_len $max_len, $timeout s, rss $rss_mb MiB, malloc $malloc_mb MiB)${dict:+, dictionary $dict}"
  # Leaks fail a run; lsan.supp names what is held on purpose until exit.
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$root/scripts/lsan.supp" \
    "$f" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=1 \
    -max_len="$max_len" -len_control=0 -timeout="$timeout" -rss_limit_mb="$rss_mb" -malloc_limit_mb="$malloc_mb" \
    "${dict_args[@]}" "$work" "$src/$name" \
    || status=1
done
exit $status
