#!/bin/bash
# Builds the benchmark executables (with the benchmark library in the dependency prefix) into
# out/bench and runs each under Wine, then the whole-process unpack and the crash handler.
# BRELTO_BENCH="json tracing_client unpack crash" (any of the executables' names without
# "_benchmarks.exe", "json", "unpack", "crash") runs only those sections; arguments go to every
# benchmark executable. "json" is the JSON reader's and writer's part of base_benchmarks.exe
# ("base" runs all of it).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
export WITH_BENCHMARK=1 BRELTO_BUILD_DIR=$repo/out/bench
bash "$repo/tools/build.sh" -DBRELTO_BUILD_TESTS=OFF -DBRELTO_BUILD_BENCHMARKS=ON
export WINEPREFIX=$repo/out/wineprefix
sh "$repo/tools/wine/setup_prefix.sh" "$WINEPREFIX"
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
cp "$repo/out/bench/bin/bcryptprimitives.dll" "$repo/out/bench/bin/" 2>/dev/null || true
selected() { [ -z "${BRELTO_BENCH:-}" ] || [[ " $BRELTO_BENCH " == *" $1 "* ]]; }
for b in "$repo"/out/bench/bin/*_benchmarks.exe; do
  [ -e "$b" ] || continue
  name=$(basename "$b" _benchmarks.exe)
  filter=()
  if [ "$name" = base ] && ! selected base && selected json; then
    filter=(--benchmark_filter='^BM_(Parse|Write|HeapFloor)')
  elif ! selected "$name"; then
    continue
  fi
  echo "== $(basename "$b")${filter:+ (JSON only)}"
  if [ "$name" = ipc ]; then
    # The messaging section ends with Pexa against the named pipe, size by size, of this run.
    pairs=$(mktemp "$repo/out/bench/ipc.XXXXXX.json")
    "$repo/tools/wine/wine_run.sh" "$b" "${filter[@]}" "$@" \
      --benchmark_out="Z:$pairs" --benchmark_out_format=json
    echo "== Pexa against the named pipe, this run (time ratio; below 1 Pexa is faster)"
    python3 "$repo/tools/bench_pairs.py" "$pairs" || true
    rm -f "$pairs"
  else
    "$repo/tools/wine/wine_run.sh" "$b" "${filter[@]}" "$@"
  fi
done

# The unpack alone against native 7zz, each as a whole process: wall seconds, system seconds,
# peak resident KiB. Like with like: our process is start-up plus the unpack (no benchmark
# library in it), and neither figure includes deleting the output, which happens between the
# runs outside the timing. Ours includes Wine's process start, which 7zz has not.
archive=$repo/out/bench/installer/lzma_bench_data/browser_like.7z
unpacker=$repo/out/bench/bin/installer_util_benchmarks.exe
if ! selected unpack; then
  :
elif [ -e "$archive" ] && [ -e "$unpacker" ]; then
  echo "== whole-process unpack of $(basename "$archive"): wall s, system s, peak KiB"
  out=$(mktemp -d "$repo/out/bench/unpack.XXXXXX")
  for run in ours 7zz-mmtf=off 7zz-mmt1; do
    case $run in
      ours) cmd=("$repo/tools/wine/wine_run.sh" "$unpacker" --unpack-alone)
            target=$archive.alone ;;
      7zz-mmtf=off) cmd=(/usr/bin/7zz x -mmtf=off -y -o"$out/x" "$archive"); target=$out/x ;;
      7zz-mmt1) cmd=(/usr/bin/7zz x -mmt1 -y -o"$out/x" "$archive"); target=$out/x ;;
    esac
    rm -rf "$target"
    /usr/bin/time -o "$out/time" -f "$run %e %S %M" "${cmd[@]}" >/dev/null 2>&1 ||
      echo "!! $run failed" >&2
    cat "$out/time"
    rm -rf "$target"
  done
  rm -rf "$out"
else
  echo "!! whole-process unpack SKIPPED: no $archive or $unpacker" >&2
fi

# The crash handler: a 50-thread client's crash to a committed report through setup.exe's
# handler mode against the system's MiniDumpWriteDump of a 50-thread client. It needs pieces
# of the test build (the client program, setup.exe, the sample archives): built here into
# out/build when missing.
if ! selected crash; then
  :
elif echo "== crash handler: crash to committed report vs MiniDumpWriteDump" &&
   BRELTO_BUILD_DIR=$repo/out/build \
   BRELTO_TARGETS="setup crash_test_client sample_archives bcryptprimitives" \
   bash "$repo/tools/build.sh" -DBRELTO_BUILD_TESTS=ON >/dev/null; then
  python3 "$repo/installer/setup/e2e/bench_crash_handler.py" --build-dir "$repo/out/build" \
    --runs 5 || echo "!! crash handler benchmark FAILED" >&2
else
  echo "!! crash handler benchmark SKIPPED: the test build's pieces did not build" >&2
fi
