#!/usr/bin/env bash
# The AddressSanitizer + UndefinedBehaviorSanitizer stage.
#
#  1. Builds the exact-size R_alloc and checks, on a throwaway copy of the
#     sources with a one-past-the-end write planted in it, that ASan reports
#     the write with the allocator and misses it without (so a pass below
#     means something).
#  2. Installs the package, instrumented, into build/asan-lib and checks that
#     the installed library really carries the instrumentation.
#  3. Runs the testthat suite against it under gcc's libasan and the exact
#     allocator; any report aborts R and fails the stage.
#  4. Builds the GoogleTest binary of tests/cpp with the same sanitizers,
#     linked with the allocator, and runs it.
#
# Writes build/results/asan.txt.
set -uo pipefail
source "$(dirname "$0")/common.sh"

san_flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
makevars=$root/tools/sanitize/Makevars.asan  # absolute: R ignores a relative one
libasan=$(g++ -print-file-name=libasan.so)
asan_lib=$build/asan-lib
log=$san_dir/asan-logs
rm -rf "$log"
mkdir -p "$log"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export NOT_CRAN=true
export OSTRABIN_SANITIZER=1
jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0
pass() { passed=$((passed + $1)); }
fail() { failed=$((failed + $1)); echo "asan: FAILED: $2"; }

# Installs the package sources in $1 instrumented into the library $2.
install_instrumented() {
  mkdir -p "$2"
  R_MAKEVARS_USER=$makevars MAKEFLAGS=-j$jobs \
    R CMD INSTALL --preclean --no-test-load -l "$2" "$1"
}

# Step 1: the allocator, and the planted write.
start=$(now)
build_exact_alloc || { fail 1 "building the exact allocator"; write_result asan $passed $failed; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrabin-planted.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if ! plant_overrun "$tmp/pkg"; then
  fail 1 "could not plant the write in kernels.h (the line it edits has changed)"
elif ! install_instrumented "$tmp/pkg" "$tmp/lib" > "$log/planted-install.log" 2>&1; then
  fail 1 "installing the planted copy (see $log/planted-install.log)"
else
  LD_PRELOAD="$libasan" R_LIBS="$tmp/lib" Rscript --vanilla -e "$planted_call" \
    > "$log/planted-plain.log" 2>&1
  plain=$?
  LD_PRELOAD="$libasan $san_dir/exact_alloc.so" R_LIBS="$tmp/lib" Rscript --vanilla -e "$planted_call" \
    > "$log/planted-exact.log" 2>&1
  exact=$?
  unseen=0
  seen=0
  [ $plain -eq 0 ] && ! grep -q AddressSanitizer "$log/planted-plain.log" && unseen=1
  [ $exact -ne 0 ] && grep -q 'heap-buffer-overflow' "$log/planted-exact.log" &&
    grep -q 'cholesky' "$log/planted-exact.log" && seen=1
  judge_planted $unseen $seen "$log"
fi
rm -rf "$tmp"
echo "asan: allocator check $(( $(now) - start )) s"

# Step 2: the instrumented package.
start=$(now)
copy_package "$san_dir/asan-src"
rm -rf "$asan_lib"
# The symbols are read whole before they are searched: under pipefail,
# `nm | grep -q` fails whenever grep stops reading before nm has written all.
instrumented() {
  local symbols
  symbols=$(nm -D "$1") || return 1
  grep -q __asan_report <<< "$symbols" && grep -q __ubsan_handle <<< "$symbols"
}
if install_instrumented "$san_dir/asan-src" "$asan_lib" > "$log/install.log" 2>&1 &&
   instrumented "$asan_lib/Ostrabin/libs/Ostrabin.so"; then
  pass 1
  installed=1
else
  fail 1 "instrumented install (see $log/install.log)"
  installed=0
fi
# The linking test package, so that its tests call the instrumented library.
if [ $installed = 1 ] && [ -d "$root/tests/consumer" ]; then
  copy_consumer "$san_dir/consumer-src"
  # Installing loads the instrumented Ostrabin, so R needs the runtime too.
  LD_PRELOAD="$libasan" R_LIBS="$asan_lib:$dep_lib" \
    install_instrumented "$san_dir/consumer-src" "$asan_lib" \
    > "$log/install-consumer.log" 2>&1 || fail 1 "instrumented install of tests/consumer"
fi
echo "asan: install $(( $(now) - start )) s"

# Step 3: the R tests.
start=$(now)
if [ $installed = 1 ]; then
  LD_PRELOAD="$libasan $san_dir/exact_alloc.so" R_LIBS="$asan_lib:$dep_lib" \
    OSTRABIN_EXPECT_LIB="$asan_lib" \
    Rscript --vanilla "$root/tools/sanitize/run-testthat.R" "$root/tests/testthat" \
    > "$log/testthat.log" 2>&1
  status=$?
  read_counts "$log/testthat.log"
  counted=$?
  pass "$tests_passed"
  [ "$tests_failed" -gt 0 ] && fail "$tests_failed" "testthat under ASan (see $log/testthat.log)"
  if [ $counted -ne 0 ] || { [ $status -ne 0 ] && [ "$tests_failed" -eq 0 ]; }; then
    fail 1 "testthat under ASan stopped with status $status (see $log/testthat.log)"
    grep -E -A40 'ERROR: AddressSanitizer|runtime error' "$log/testthat.log" | head -60
  fi
fi
echo "asan: testthat $(( $(now) - start )) s"

# Step 4: the C++ tests, when tests/cpp is there.
start=$(now)
if [ -f "$root/tests/cpp/Makefile" ]; then
  # -O0: these sources are template-heavy and the binary runs for well under
  # a second, so compile time is what matters.
  if make -s -j"$jobs" -C "$root/tests/cpp" BUILD="$build/gtest-asan" SRC_DIR="$root/src" \
       CXXFLAGS="-g -O0 -std=gnu++17 $san_flags" \
       LDLIBS="-lgtest -pthread $san_dir/exact_alloc.o -ldl" > "$log/gtest-build.log" 2>&1; then
    "$build/gtest-asan/ostrabin-gtest" > "$log/gtest.log" 2>&1
    status=$?
    p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log/gtest.log" | tail -1)
    f=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$log/gtest.log" | tail -1)
    p=${p:-0} f=${f:-0}
    pass "$p"
    [ "$f" -gt 0 ] && fail "$f" "GoogleTest under ASan (see $log/gtest.log)"
    if [ $status -ne 0 ] && [ "$f" -eq 0 ]; then
      fail 1 "GoogleTest binary under ASan stopped with status $status"
      grep -E -A30 'ERROR: AddressSanitizer|runtime error' "$log/gtest.log" | head -60
    fi
  else
    fail 1 "building the GoogleTest binary with sanitizers (see $log/gtest-build.log)"
  fi
fi
echo "asan: gtest $(( $(now) - start )) s"

write_result asan $passed $failed
[ $failed -eq 0 ]
