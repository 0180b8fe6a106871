#!/usr/bin/env bash
# Runs the allocation-failure tests (test/faults/) against a build of the
# addon whose allocations can be made to fail one at a time
# (test/faults/allocation_faults.cpp). The build goes to build-faults/; the
# normal build/ is left alone. Without that build the tests are skipped, as
# in `npm test`.
#
#   npm run test:faults
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mkdir -p build-faults
log=build-faults/cmake-js.log
npx cmake-js compile -O build-faults --CDGIFSMITH_ALLOC_FAULTS=ON >"$log" 2>&1 || {
  tail -40 "$log"
  echo "test:faults: the allocation-failure build failed ($log)"
  exit 1
}
GIFSMITH_FAULTS_ADDON="$root/build-faults/Release/gifsmith.node" node --test test/faults/
