#!/usr/bin/env bash
# Fails if either compiler emits a fused multiply-add for any source file at
# -O3 -march=haswell, the flags most eager to contract a*b+c.  The objects
# are only disassembled, never run.  Writes "passed N failed M" (one count
# per compiler and file) to build/results/fma.txt.
set -uo pipefail
cd "$(dirname "$0")/.."
results=$PWD/build/results
work=$PWD/build/fma
mkdir -p "$results" "$work"
out=$results/fma.txt

cppflags=$(R CMD config --cppflags)
passed=0
failed=0
for cxx in g++ clang++; do
  if ! command -v "$cxx" >/dev/null; then
    echo "fma: $cxx is not installed"
    failed=$((failed + 1))
    continue
  fi
  for src in src/*.cpp; do
    obj=$work/$cxx-$(basename "$src" .cpp).o
    if ! "$cxx" -std=gnu++17 -O3 -march=haswell -fpic $cppflags -Isrc \
        -c "$src" -o "$obj"; then
      echo "fma: $cxx cannot compile $src"
      failed=$((failed + 1))
      continue
    fi
    fused=$(objdump -d "$obj" | grep -cE 'vfmadd|vfnmadd|vfmsub|vfnmsub')
    if [ "$fused" -gt 0 ]; then
      echo "fma: $cxx emits $fused fused multiply-add instructions in $src"
      failed=$((failed + 1))
    else
      passed=$((passed + 1))
    fi
  done
done
echo "passed $passed failed $failed" >"$out"
echo "fma: passed $passed failed $failed"
[ "$failed" -eq 0 ]
