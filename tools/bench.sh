#!/bin/bash
# Builds the benchmark executables (with the benchmark library in the dependency prefix) into
# out/bench and runs each under Wine.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
export WITH_BENCHMARK=1 BRELTO_BUILD_DIR=$repo/out/bench
bash "$repo/tools/build.sh" -DBRELTO_BUILD_TESTS=OFF -DBRELTO_BUILD_BENCHMARKS=ON
export WINEPREFIX=$repo/out/wineprefix
sh "$repo/tools/wine/setup_prefix.sh" "$WINEPREFIX"
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
cp "$repo/out/bench/bin/bcryptprimitives.dll" "$repo/out/bench/bin/" 2>/dev/null || true
for b in "$repo"/out/bench/bin/*_benchmarks.exe; do
  [ -e "$b" ] || continue
  echo "== $(basename "$b")"
  "$repo/tools/wine/wine_run.sh" "$b" "$@"
done
