#!/usr/bin/env bash
# The valgrind stage: memcheck over the R tests that call the native library
# most directly, with the exact-size R_alloc preloaded.
#
#  1. Checks, on a throwaway copy of the sources with a one-past-the-end
#     write planted in it, that memcheck reports the write with the exact
#     allocator and misses it without.
#  2. Installs the package (ordinary flags) and the linking test package
#     into build/valgrind-lib.
#  3. Runs groups of test files, one R process per group and as many at a
#     time as there are cores, under
#     R -d "valgrind --error-exitcode=1 ...": any memcheck error fails.
#
# Under memcheck R runs some 50 times slower; the whole suite would take
# about ten minutes, so the stage runs the files whose tests call the .C
# samplers and the compiled interface directly, all on small G, K and T:
#   VALGRIND_GROUPS  space-separated testthat filters, one per R process
#                    (default: "raw-routines c-interface|wrappers").
# The files left out also hold exact comparisons with values that R
# accumulates in x87 long double (sum, mean); valgrind computes those in
# double precision, so a few such comparisons fail under it with no memory
# error at all.
#
# Writes build/results/valgrind.txt.
set -uo pipefail
source "$(dirname "$0")/common.sh"

groups=${VALGRIND_GROUPS:-"raw-routines c-interface|wrappers"}
vg_lib=$build/valgrind-lib
log=$san_dir/valgrind-logs
rm -rf "$log"
mkdir -p "$log"
export NOT_CRAN=true
export OSTRABIN_SANITIZER=1
jobs=$(nproc 2>/dev/null || echo 2)
# No leak check: R keeps much of its memory until exit by design.
valgrind="valgrind -q --error-exitcode=1 --leak-check=no"
passed=0
failed=0
pass() { passed=$((passed + $1)); }
fail() { failed=$((failed + $1)); echo "valgrind: FAILED: $2"; }

install_plain() {
  mkdir -p "$2"
  MAKEFLAGS=-j$jobs R CMD INSTALL --preclean --no-test-load -l "$2" "$1"
}

# Memcheck's own error lines, "==pid== Invalid write ..." and the like.
memcheck_errors() { grep -cE '^==[0-9]+== [A-Z]' "$1"; }

if ! command -v valgrind >/dev/null; then
  fail 1 "valgrind is not installed"
  write_result valgrind $passed $failed
  exit 1
fi

# Step 1: the allocator, and the planted write.
start=$(now)
build_exact_alloc || { fail 1 "building the exact allocator"; write_result valgrind $passed $failed; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrabin-planted.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if ! plant_overrun "$tmp/pkg"; then
  fail 1 "could not plant the write in kernels.h (the line it edits has changed)"
elif ! install_plain "$tmp/pkg" "$tmp/lib" > "$log/planted-install.log" 2>&1; then
  fail 1 "installing the planted copy (see $log/planted-install.log)"
else
  R_LIBS="$tmp/lib" R -d "$valgrind" --vanilla --no-echo -e "$planted_call" \
    > "$log/planted-plain.log" 2>&1 &
  R_LIBS="$tmp/lib" LD_PRELOAD="$san_dir/exact_alloc.so" \
    R -d "$valgrind" --vanilla --no-echo -e "$planted_call" > "$log/planted-exact.log" 2>&1
  exact=$?
  wait $!
  plain=$?
  unseen=0
  seen=0
  [ $plain -eq 0 ] && [ "$(memcheck_errors "$log/planted-plain.log")" -eq 0 ] && unseen=1
  [ $exact -ne 0 ] && grep -q 'Invalid write of size 8' "$log/planted-exact.log" &&
    grep -q 'cholesky' "$log/planted-exact.log" && seen=1
  judge_planted $unseen $seen "$log"
fi
rm -rf "$tmp"
echo "valgrind: allocator check $(( $(now) - start )) s"

# Step 2: the package and the linking test package.
start=$(now)
copy_package "$san_dir/valgrind-src"
rm -rf "$vg_lib"
installed=0
if install_plain "$san_dir/valgrind-src" "$vg_lib" > "$log/install.log" 2>&1; then
  installed=1
  if [ -d "$root/tests/consumer" ]; then
    copy_consumer "$san_dir/valgrind-consumer"
    R_LIBS="$vg_lib:$dep_lib" install_plain "$san_dir/valgrind-consumer" "$vg_lib" \
      > "$log/install-consumer.log" 2>&1 || fail 1 "install of tests/consumer"
  fi
else
  fail 1 "install (see $log/install.log)"
fi
echo "valgrind: install $(( $(now) - start )) s"

# Step 3: the test groups, in parallel.
start=$(now)
if [ $installed = 1 ]; then
  i=0
  pids=()
  for filter in $groups; do
    i=$((i + 1))
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    LD_PRELOAD="$san_dir/exact_alloc.so" R_LIBS="$vg_lib:$dep_lib" OSTRABIN_EXPECT_LIB="$vg_lib" \
      R -d "$valgrind" --vanilla --no-echo \
      -f "$root/tools/sanitize/run-testthat.R" --args "$root/tests/testthat" "$filter" \
      > "$log/group-$i.log" 2>&1 &
    pids+=("$!")
  done
  i=0
  for filter in $groups; do
    wait "${pids[$i]}"
    status=$?
    i=$((i + 1))
    group_log=$log/group-$i.log
    read_counts "$group_log"
    counted=$?
    errors=$(memcheck_errors "$group_log")
    pass "$tests_passed"
    [ "$tests_failed" -gt 0 ] && fail "$tests_failed" "tests '$filter' (see $group_log)"
    if [ "$errors" -gt 0 ]; then
      fail 1 "memcheck errors in tests '$filter' (see $group_log)"
      grep -E -A25 '^==[0-9]+== [A-Z]' "$group_log" | head -50
    elif [ $counted -ne 0 ] || { [ $status -ne 0 ] && [ "$tests_failed" -eq 0 ]; }; then
      fail 1 "tests '$filter' stopped with status $status (see $group_log)"
      tail -20 "$group_log"
    fi
  done
fi
echo "valgrind: tests $(( $(now) - start )) s"

write_result valgrind $passed $failed
[ $failed -eq 0 ]
