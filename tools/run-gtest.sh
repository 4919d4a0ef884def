#!/usr/bin/env bash
# Builds and runs the GoogleTest suite (tests/cpp) and writes
# "passed N failed M" to build/results/gtest.txt.  A binary that does not
# build, or a run that ends without a report, counts as one failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
results=$root/build/results
mkdir -p "$results"
out=$results/gtest.txt
report=$results/gtest.json
rm -f "$report"

record() {
  echo "passed $1 failed $2" >"$out"
  echo "gtest: passed $1 failed $2"
  [ "$2" -eq 0 ]
}

jobs=$(nproc 2>/dev/null || echo 2)
if ! make --no-print-directory -s -C tests/cpp -j"$jobs" \
    BUILD="$root/build/gtest" SRC_DIR="$root/src" R="${R:-R}"; then
  echo "gtest: the test binary did not build"
  record 0 1
  exit
fi

"$root/build/gtest/ostrabin-gtest" --gtest_brief=1 --gtest_output="json:$report"
status=$?

if [ ! -s "$report" ]; then
  echo "gtest: no report (exit status $status)"
  record 0 1
  exit
fi
# Every test that ran and was not skipped either passed or has failures.
counts=$(Rscript --vanilla -e '
  r <- jsonlite::fromJSON(commandArgs(TRUE)[1], simplifyVector = FALSE)
  tests <- unlist(lapply(r$testsuites, `[[`, "testsuite"), recursive = FALSE)
  ran <- Filter(function(t) identical(t$status, "RUN") &&
                  !identical(t$result, "SKIPPED"), tests)
  failed <- sum(vapply(ran, function(t) length(t$failures) > 0, logical(1)))
  cat(length(ran) - failed, failed)' "$report") || counts=""
read -r passed failed <<<"$counts"
if [ -z "${failed:-}" ]; then
  echo "gtest: unreadable report"
  record 0 1
  exit
fi
# A crash after the report was written still fails the stage.
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
record "$passed" "$failed"
