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

# The unpack alone against native 7zz, each as a whole process (our figure includes Wine's
# start): wall seconds, system seconds, peak resident KiB.
archive=$repo/out/bench/installer/lzma_bench_data/browser_like.7z
unpacker=$repo/out/bench/bin/installer_util_benchmarks.exe
if [ -e "$archive" ] && [ -e "$unpacker" ]; then
  echo "== whole-process unpack of $(basename "$archive"): wall s, system s, peak KiB"
  out=$(mktemp -d "$repo/out/bench/unpack.XXXXXX")
  for run in ours 7zz-mmtf=off 7zz-mmt1; do
    case $run in
      ours) cmd=("$repo/tools/wine/wine_run.sh" "$unpacker" --benchmark_filter=Alone) ;;
      7zz-mmtf=off) cmd=(/usr/bin/7zz x -mmtf=off -y -o"$out/x" "$archive") ;;
      7zz-mmt1) cmd=(/usr/bin/7zz x -mmt1 -y -o"$out/x" "$archive") ;;
    esac
    /usr/bin/time -o "$out/time" -f "$run %e %S %M" "${cmd[@]}" >/dev/null 2>&1 || true
    cat "$out/time"
    rm -rf "$out/x"
  done
  rm -rf "$out"
fi

# The crash handler: a 50-thread client's crash to a committed report through setup.exe's
# handler mode against the system's MiniDumpWriteDump of a 50-thread client. Needs the test
# build (its client program and sample archives): bash tools/test.sh first.
if [ -e "$repo/out/build/bin/crash_test_client.exe" ]; then
  echo "== crash handler: crash to committed report vs MiniDumpWriteDump"
  python3 "$repo/installer/setup/e2e/bench_crash_handler.py" --build-dir "$repo/out/build" \
    --runs 5 || true
fi
