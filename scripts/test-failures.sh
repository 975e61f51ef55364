#!/usr/bin/env bash
# Prints, briefly, why the tests of a build's last ctest run failed: each failing test's
# assertion lines and sanitizer summaries, so that they stand at the end of a long log.
# Usage: scripts/test-failures.sh BUILD_DIR...
set -u
for build in "$@"; do
  log="$build/Testing/Temporary/LastTest.log"
  [[ -f "$log" ]] || continue
  failed="$build/Testing/Temporary/LastTestsFailed.log"
  [[ -s "$failed" ]] || continue
  echo "==== $build: failed tests"
  sed 's/^/  /' "$failed"
  echo "==== $build: why (first lines of each failure)"
  # Only the failed tests' output is read. A gtest failure is a "file:line: Failure" line
  # and the lines that explain it; sanitizers end their reports with a SUMMARY line.
  awk -v failed_list="$failed" '
    BEGIN {
      while ((getline line < failed_list) > 0) { sub(/^[0-9]+:/, "", line); failed[line] = 1 }
    }
    /^[0-9]+\/[0-9]+ Test: / { name = $3; test = $0; keep = 0; next }
    !(name in failed) { next }
    /: Failure$/ || /^\[  FAILED  \] [A-Za-z]/ || /SUMMARY: [A-Za-z]+Sanitizer/ ||
    /^WARNING: ThreadSanitizer/ || /^ERROR: AddressSanitizer/ {
      if (test != shown) { print "  -- " test; shown = test }
      print "  " $0; keep = ($0 ~ /: Failure$/) ? 6 : 0; next
    }
    keep > 0 { print "  " $0; keep-- }
  ' "$log" | head -n 150
done
