#!/usr/bin/env bash
# Test support lives under kwlib/testing/. A header in a library folder is part of the
# library and is installed with it, so some library source includes it (the library's
# own files, the launcher or the demo programs); one that only tests, benchmarks or fuzz
# targets include is test support in the wrong place. Interface headers that no library
# source includes are named in interface_only.
#   Usage: scripts/check-test-support.sh [source root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
interface_only=(KWFile/BitStreamContainers.h)

# Every name the library's sources include.
declare -A included
while read -r name; do
  included[$name]=1
done < <(find kwlib hearthgate demo -path kwlib/testing -prune -o \
           \( -name '*.cpp' -o -name '*.h' \) ! -name '*_test.cpp' -print0 |
         xargs -0 sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' | sort -u)
for name in "${interface_only[@]}"; do
  included[$name]=1
done

status=0
while read -r header; do
  name=${header#kwlib/}
  if [ -z "${included[$name]:-}" ]; then
    echo "no library source includes $header: test support belongs under kwlib/testing/"
    status=1
  fi
done < <(find kwlib -path kwlib/testing -prune -o -name '*.h' -print)
exit $status
