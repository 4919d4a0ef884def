#!/usr/bin/env bash
# The fuzz stage: builds the libFuzzer harnesses (tests/fuzz/Makefile),
# replays every committed input that once failed (regressions/<harness>/),
# then fuzzes each harness from its seed corpus (corpus/<harness>/) for its
# share of the time budget, as many harnesses at a time as there are cores.
#
#   FUZZ_BUDGET  harness-seconds shared by all harnesses (default 300, so
#                about 150 s of wall time on 2 cores); the samplers, which
#                run about five times fewer inputs per second and have the
#                larger input space, get twice the share of the linear
#                algebra
#
# New corpus entries go to build/fuzz/work/<harness>, crashes to
# build/fuzz/artifacts/<harness>/; a crash found here belongs, once
# understood, in regressions/<harness>/ under a name that says what it was.
# Writes build/results/fuzz.txt: one count per harness run and one per
# replayed regression input.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/sanitize/common.sh"

budget=${FUZZ_BUDGET:-300}
jobs=$(nproc 2>/dev/null || echo 2)
out=$build/fuzz
log=$out/logs
rm -rf "$log" "$out/artifacts"
mkdir -p "$log"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
passed=0
failed=0
pass() { passed=$((passed + $1)); }
fail() { failed=$((failed + $1)); echo "fuzz: FAILED: $2"; }

# Share of the budget, in parts.
weight() {
  case $1 in
    lu | chol | qr) echo 2 ;;
    dmnorm | wishart) echo 3 ;;
    *) echo 4 ;;
  esac
}

start=$(now)
if ! command -v clang++ >/dev/null; then
  fail 1 "clang++ is not installed (Debian: clang, libclang-rt-14-dev)"
  write_result fuzz $passed $failed
  exit 1
fi
if ! make -s -C "$here" -j"$jobs" BUILD="$out" SRC_DIR="$root/src" \
     ALLOC_SRC="$root/tools/sanitize/exact_alloc.c" > "$log/build.log" 2>&1; then
  fail 1 "the harnesses did not build (see $log/build.log)"
  tail -20 "$log/build.log"
  write_result fuzz $passed $failed
  exit 1
fi
harnesses=$(make -s -C "$here" list)
echo "fuzz: build $(( $(now) - start )) s"

# Regressions: each input once.
start=$(now)
for h in $harnesses; do
  [ -d "$here/regressions/$h" ] || continue
  for input in "$here/regressions/$h"/*; do
    [ -f "$input" ] || continue
    name=$h-$(basename "$input")
    if "$out/fuzz_$h" "$input" > "$log/regression-$name.log" 2>&1; then
      pass 1
    else
      fail 1 "regression input $h/$(basename "$input") (see $log/regression-$name.log)"
      grep -E -A20 'property violated|ERROR: AddressSanitizer|runtime error' \
        "$log/regression-$name.log" | head -30
    fi
  done
done
echo "fuzz: regressions $(( $(now) - start )) s"

# Fuzzing, in parallel.
start=$(now)
parts=0
for h in $harnesses; do parts=$((parts + $(weight "$h"))); done
pids=()
for h in $harnesses; do
  seconds=$(( budget * $(weight "$h") / parts ))
  [ "$seconds" -ge 1 ] || seconds=1
  mkdir -p "$out/work/$h" "$out/artifacts/$h"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  "$out/fuzz_$h" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$h/" \
    "$out/work/$h" "$here/corpus/$h" > "$log/fuzz-$h.log" 2>&1 &
  pids+=("$!")
done
i=0
for h in $harnesses; do
  wait "${pids[$i]}"
  status=$?
  i=$((i + 1))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log/fuzz-$h.log" | tail -1)
  if [ $status -eq 0 ]; then
    pass 1
    echo "fuzz: $h: ${runs:-?} inputs"
  else
    fail 1 "$h (status $status; input in $out/artifacts/$h/, log $log/fuzz-$h.log)"
    grep -E -A20 'property violated|ERROR: AddressSanitizer|ERROR: libFuzzer|runtime error' \
      "$log/fuzz-$h.log" | head -30
  fi
done
echo "fuzz: fuzzing $(( $(now) - start )) s"

write_result fuzz $passed $failed
[ $failed -eq 0 ]
