# Shared pieces of the memory-checking stages (asan.sh, valgrind.sh and
# tests/fuzz/run.sh).  Sourced, not run.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build
san_dir=$build/sanitize
results=$build/results
mkdir -p "$san_dir" "$results"

# Every stage looks for testthat and friends in the private library first.
dep_lib=${OSTRABIN_LIB:-$root/.lib}

# Compiles the exact-size R_alloc twice: as a library to preload into R and as
# an object to link into test binaries.  No sanitizer flags: the runtime that
# is loaded first intercepts its malloc and free either way.
build_exact_alloc() {
  local cc=${CC:-gcc}
  "$cc" -std=c99 -O1 -g -fPIC -Wall -Wextra -shared \
    -o "$san_dir/exact_alloc.so" "$root/tools/sanitize/exact_alloc.c" -ldl
  "$cc" -std=c99 -O1 -g -fPIC -Wall -Wextra -c \
    -o "$san_dir/exact_alloc.o" "$root/tools/sanitize/exact_alloc.c"
}

# Copies the package sources to $1 (emptied first), without build products,
# so that an instrumented build never mixes objects with the ordinary one.
copy_package() {
  local dest=$1
  rm -rf "$dest"
  mkdir -p "$dest"
  (cd "$root" && cp -R DESCRIPTION NAMESPACE R src "$dest"/)
  for d in inst man; do
    [ -d "$root/$d" ] && cp -R "$root/$d" "$dest"/
  done
  rm -f "$dest"/src/*.o "$dest"/src/*.so
}

# The "passed N failed M" line of a stage.
write_result() {
  local stage=$1 passed=$2 failed=$3
  echo "passed $passed failed $failed" > "$results/$stage.txt"
  echo "$stage: passed $passed failed $failed"
}

# Seconds since the epoch, for the timing lines of the stages.
now() { date +%s; }

# A throwaway copy of the package in $1 with one write past the end of an
# R_alloc block planted in it: the Cholesky diagonal, diag[i + 1] for
# i = n - 1.  Fails when the line it edits is no longer there.
plant_overrun() {
  copy_package "$1"
  sed -i 's|diag\[i\] = std::sqrt(s);|{ diag[i] = std::sqrt(s); diag[i + 1] = 0.0; }|' \
    "$1/src/kernels.h"
  grep -q 'diag\[i + 1\] = 0.0' "$1/src/kernels.h"
}

# R code that reaches the planted write through a sampler whose Cholesky
# diagonal is an R_alloc block of two doubles, small enough to come from R's
# shared pages.
planted_call='library(Ostrabin)
x <- .C("conditionalBeta", 1L, 2L, 1L, c(1L, 0L), 1, c(0.5, 1), c(1, 2),
        c(0, 0), c(2, 0.5, 0.5, 1), beta = double(2), PACKAGE = "Ostrabin")
cat("beta", x$beta, "\n")'

# Copies tests/consumer (the linking test package) to $1, without objects.
copy_consumer() {
  rm -rf "$1"
  cp -R "$root/tests/consumer" "$1"
  rm -f "$1"/src/*.o "$1"/src/*.so
}

# Reads the closing "passed N failed M" line of a run-testthat.R log $1 into
# $tests_passed and $tests_failed; both 0 and a status of 1 when there is none.
read_counts() {
  local line
  line=$(grep -E '^passed [0-9]+ failed [0-9]+$' "$1" | tail -1)
  tests_passed=0 tests_failed=0
  [ -n "$line" ] || return 1
  read -r _ tests_passed _ tests_failed <<< "$line"
}

# Verdict of the planted-write check, through the calling stage's pass and
# fail: the write must go unseen with R's own R_alloc ($1 = 1) and be
# reported with the exact allocator ($2 = 1); $3 is the folder of the logs.
judge_planted() {
  if [ "$1" = 1 ]; then
    pass 1
  else
    fail 1 "the planted write was expected to go unseen with R's own R_alloc (see $3/planted-plain.log)"
  fi
  if [ "$2" = 1 ]; then
    pass 1
  else
    fail 1 "the exact allocator did not expose the planted write (see $3/planted-exact.log)"
  fi
}
