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
  # A gtest failure is a "file:line: Failure" line and the lines that explain it, up to
  # the next test; sanitizers end their reports with a SUMMARY line.
  awk '
    /^[0-9]+\/[0-9]+ Test: / { test = $0 }
    /: Failure$/ || /^\[  FAILED  \] [A-Za-z]/ || /SUMMARY: [A-Za-z]+Sanitizer/ ||
    /^WARNING: ThreadSanitizer/ || /FATAL ASSERT/ || /^Test time-out/ || /Timeout/ {
      if (test != "" && test != shown) { print "  -- " test; shown = test }
      print "  " $0; keep = ($0 ~ /: Failure$/) ? 6 : 0; next
    }
    keep > 0 { print "  " $0; keep-- }
  ' "$log" | head -n 150
done
