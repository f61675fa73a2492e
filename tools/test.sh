#!/bin/bash
# The test command: builds everything from a fresh clone (bootstrapping when needed) and runs
# every unit-test executable under Wine in the build's own prefix. Fails when any test fails,
# crashes or hangs; ends with ctest's summary line.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
t0=$(date +%s)
bash "$repo/tools/build.sh" -DBRELTO_BUILD_TESTS=ON
build=${BRELTO_BUILD_DIR:-$repo/out/build}
# The product code also builds without unity batching, where a missing include or a warning
# that a batch hides fails: the libraries and setup.exe alone (no test code), in a build
# folder of their own. Cold, that is about 2,400 CPU-seconds, so a machine of fewer than
# four cores skips it (and says so) to keep the whole run short; BRELTO_SKIP_NONUNITY=1
# skips it anywhere, BRELTO_SKIP_NONUNITY=0 forces it.
skip_nonunity=${BRELTO_SKIP_NONUNITY:-$(( $(nproc) < 4 ))}
if [[ "$skip_nonunity" == 1 ]]; then
  echo "[test.sh] SKIPPED: the build without unity batching (fewer than 4 cores)" >&2
else
  BRELTO_BUILD_DIR="$build-nonunity" bash "$repo/tools/build.sh" \
    -DCMAKE_UNITY_BUILD=OFF -DBRELTO_BUILD_TESTS=OFF
fi
export WINEPREFIX=$repo/out/wineprefix
sh "$repo/tools/wine/setup_prefix.sh" "$WINEPREFIX"
# The allocator seeds its random source from ProcessPrng on the first allocation, also in
# test executables that tests copy to other folders: the stand-in serves them from the
# prefix's system folder (a copy beside an executable still loads first).
cp "$build/bin/bcryptprimitives.dll" "$WINEPREFIX/drive_c/windows/system32/"
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
echo "[test.sh] build and prefix ready after $(( $(date +%s) - t0 ))s"
# Some tests wait more than they compute (paced readers, Wine's process start-ups): on a machine
# of fewer than four cores one job more than cores keeps them busy (on two cores the tests took
# 1,575 s with three jobs against 1,775 s with two). BRELTO_JOBS sets the jobs.
jobs=$(nproc)
if (( jobs < 4 )); then jobs=$(( jobs + 1 )); fi
ctest --test-dir "$build" -j"${BRELTO_JOBS:-$jobs}" --output-on-failure --no-tests=error "$@"
