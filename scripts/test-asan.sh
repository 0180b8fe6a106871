#!/usr/bin/env bash
# Runs the whole JavaScript test suite against an AddressSanitizer and
# UndefinedBehaviorSanitizer build of the addon.
#
# The sanitized addon is built into build-asan/ (the normal build/ is left
# alone). The tests load the package through require('..'), that is
# build/Release/gifsmith.node, so they are run from a scratch copy of the
# package whose build/Release holds the sanitized addon. Node itself is not
# instrumented, so the sanitizer runtime is preloaded.
#
# Any report fails the run: memory errors and undefined behaviour stop the
# process at once, and LeakSanitizer checks every process at exit. Every
# report is also written under the scratch copy's sanitizer/ folder, which
# must stay empty, so a report from a process whose exit status nobody
# looks at still counts.
#
#   npm run test:asan                    the whole suite
#   npm run test:asan -- test/hostile.test.js
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

export CC=${ASAN_CC:-gcc} CXX=${ASAN_CXX:-g++}
mkdir -p build-asan
log=build-asan/cmake-js.log
npx cmake-js compile -O build-asan -B RelWithDebInfo --CDGIFSMITH_SANITIZE=ON >"$log" 2>&1 || {
  tail -40 "$log"
  echo "test:asan: the sanitized build failed ($log)"
  exit 1
}
addon=build-asan/RelWithDebInfo/gifsmith.node

runtime() {
  local path
  path=$("$CXX" -print-file-name="$1")
  if [ "$path" = "$1" ] || [ ! -e "$path" ]; then
    echo "test:asan: $CXX has no $1" >&2
    exit 1
  fi
  echo "$path"
}
preload="$(runtime libasan.so) $(runtime libubsan.so)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/gifsmith-asan.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
tar -C "$root" -c --exclude=./node_modules --exclude='./build' --exclude='./build-*' \
  --exclude=./.git --exclude=./fuzz/corpus-work . | tar -C "$scratch" -x
ln -s "$root/node_modules" "$scratch/node_modules"
mkdir -p "$scratch/build/Release" "$scratch/sanitizer"
cp "$addon" "$scratch/build/Release/gifsmith.node"

# Leak checking stays on in every process: at a normal exit Node.js frees
# its own allocations (and runs the finalisers of every object still
# alive); scripts/lsan.supp names the engine's heap memory that a process
# ending through process.exit() still holds. The quarantine is kept small,
# so the suite's memory checks mean the same here as in a normal run, and a
# single allocation above 256 MiB is reported as an error: no correct path
# through the library comes near that size with the suite's inputs, so one
# that does has escaped a limit.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:quarantine_size_mb=64:abort_on_error=0:allocator_may_return_null=0:max_allocation_size_mb=256:log_path=$scratch/sanitizer/asan"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$scratch/sanitizer/ubsan"

if [ $# -eq 0 ]; then set -- test/; fi

# LeakSanitizer stops every thread to scan memory at exit, and in some
# processes that step itself crashes ("Tracer caught signal"), which says
# nothing about the code under test. When every report of a run is such a
# tool failure, the suite runs again with leak checking off, where it must
# pass without any report; any other report fails at once.
tool_failure_only() {
  local report
  for report in "$@"; do
    grep -q 'LeakSanitizer has encountered a fatal error' "$report" || return 1
    grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error' "$report" && return 1
  done
  return 0
}

run_suite() {
  rm -rf "$scratch/sanitizer" && mkdir -p "$scratch/sanitizer"
  status=0
  (cd "$scratch" && LD_PRELOAD="$preload" node --test "$@") || status=$?
  mapfile -t reports < <(find "$scratch/sanitizer" -type f | sort)
}

run_suite "$@"
if [ ${#reports[@]} -gt 0 ] && tool_failure_only "${reports[@]}"; then
  echo "test:asan: LeakSanitizer itself failed in ${#reports[@]} process(es); running again without leak checking"
  ASAN_OPTIONS="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"
  run_suite "$@"
fi

if [ ${#reports[@]} -gt 0 ]; then
  for report in "${reports[@]}"; do
    echo "==== $(basename "$report")"
    head -80 "$report"
  done
  echo "test:asan: ${#reports[@]} sanitizer report(s)"
  exit 1
fi
if [ $status -ne 0 ]; then
  echo "test:asan: the tests failed under the sanitizers"
  exit $status
fi
