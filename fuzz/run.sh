#!/usr/bin/env bash
# Builds the fuzz targets with AFL++ under AddressSanitizer and UndefinedBehaviorSanitizer
# and fuzzes the three (decode, round_trip, container) for the given number of
# seconds, INSTANCES processes each.
#   fuzz/run.sh [SECONDS] [INSTANCES]      (defaults: 600 seconds, 2 instances)
# Findings land in build-fuzz/findings-<target>/*/crashes and */hangs; keep each one as a
# regression fixture under tests/fixtures/fuzz_decode/ (decoder findings) or
# tests/fixtures/fuzz_container/ (container findings): the test suite runs each target
# over its seeds and that folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
instances=${2:-2}
command -v afl-fuzz >/dev/null || { echo "afl-fuzz not found (Debian package afl++)"; exit 2; }

export AFL_USE_ASAN=1 AFL_USE_UBSAN=1
CXX=afl-clang-fast++ cmake -S . -B build-fuzz -DTARVIK_FUZZ=ON -DTARVIK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-fuzz -j4 >/dev/null

export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_QUIET=1 AFL_AUTORESUME=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
pids=()
for target in decode round_trip container; do
  for i in $(seq 1 "$instances"); do
    role=-S; [ "$i" = 1 ] && role=-M
    afl-fuzz -i "fuzz/seeds/$target" -o "build-fuzz/findings-$target" $role "f$i" -m none -t 10000 -V "$seconds" \
      -- "build-fuzz/${target}_target" >"build-fuzz/afl-$target-$i.log" 2>&1 &
    pids+=($!)
  done
done
wait "${pids[@]}" || true
for target in decode round_trip container; do
  echo "== $target"
  for stats in build-fuzz/findings-$target/*/fuzzer_stats; do
    grep -E '^(execs_done|saved_crashes|saved_hangs|corpus_count)' "$stats" | tr '\n' ' '; echo
  done
done
