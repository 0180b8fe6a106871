#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (the whole core
# instrumented, with AddressSanitizer and UBSan) and runs each one for a
# bounded time on its seed corpus. Any crash, sanitizer report, leak, slow
# unit or oversized allocation fails the run; the input that caused it is
# kept under build-fuzz/artifacts/.
#
#   scripts/fuzz.sh                 every target, FUZZ_SECONDS (30) each
#   FUZZ_SECONDS=600 FUZZ_JOBS=4 scripts/fuzz.sh decoder_fuzz
#
# Without clang and its libFuzzer runtime the run is skipped (exit 0).
# Units found to add coverage go to fuzz/corpus-work/<target> (not kept in
# the repository); the committed seeds in fuzz/corpus/<target> are only read.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-1}
build=build-fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

if ! command -v clang++ >/dev/null 2>&1 ||
   ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1; then
  echo "fuzz: clang++ with libFuzzer not available, fuzzing skipped"
  exit 0
fi

CXX=clang++ cmake -S . -B "$build" -DGIFSMITH_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS=$flags" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  seeds="fuzz/corpus/${target%_fuzz}"
  work="fuzz/corpus-work/${target%_fuzz}"
  mkdir -p "$work"
  corpora=("$work")
  [ -d "$seeds" ] && corpora+=("$seeds")
  log="$build/$target.log"
  # -malloc_limit_mb: the targets keep every decode within small memory
  # limits, so no single allocation may come near this; -timeout: a unit
  # that takes seconds is a hang.
  args=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -malloc_limit_mb=128
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-")
  if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs" -ignore_crashes=0); fi
  if "$build/$target" "${args[@]}" "${corpora[@]}" >"$log" 2>&1; then
    runs=$(awk '/^stat::number_of_executed_units/ {n = $2} /^#[0-9]+/ {sub(/^#/, "", $1); sub(/:$/, "", $1); m = $1} END {print n ? n : m}' "$log")
    echo "fuzz: $target: ${runs:-?} runs in ${seconds}s, no crash"
  else
    echo "fuzz: $target FAILED (log $log)"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20 || true
    status=1
  fi
done
exit $status
