#!/bin/bash
# Builds the benchmark executables and the pieces of setup's whole-process benchmarks into
# out/bench (one build) and runs every section under Wine. Each goal's two sides run in turns,
# BRELTO_BENCH_TURNS times (7 by default) after an uncounted warm-up turn (in the benchmark
# executables: one more repetition of each benchmark, the first, not counted), and every goal
# prints the minimum and the median of each side and the ratios of both
# (tools/bench_turns.py), or says which side had no valid run; a failed run is printed with
# its error. The benchmarks without a goal print their minima and medians the same way.
# BRELTO_BENCH="json tracing_client unpack crash install" (any of the executables' names
# without "_benchmarks.exe", "json", "unpack", "crash", "install") runs only those sections;
# arguments go to every benchmark executable. "json" is the JSON reader's and writer's part
# of base_benchmarks.exe ("base" runs all of it).
# The crash and install sections need setup.exe with its test hook, the crash client, the
# e2e probe and the sample archives: built here into out/bench beside the benchmarks, or,
# with BRELTO_BENCH_PIECES_BUILD=<build dir> (a test build such as out/build), taken from
# that build as it is. The sections say which build they use.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bench=$repo/out/bench
export BRELTO_BENCH_TURNS=${BRELTO_BENCH_TURNS:-7}
turns=$BRELTO_BENCH_TURNS
pieces_build=${BRELTO_BENCH_PIECES_BUILD:-}
targets="benchmarks"
[ -n "$pieces_build" ] || targets="$targets setup crash_test_client e2e_probe sample_archives"
# The test build's dependency prefix as it is (cached, shared with tools/test.sh), and beside
# it a small one with only what the benchmarks add (the benchmark library and mimalloc).
bash "$repo/tools/bootstrap/install_packages.sh"
bench_deps=$(bash "$repo/tools/bootstrap/build_bench_deps.sh" | tail -1)
BRELTO_BUILD_DIR=$bench BRELTO_TARGETS="$targets bcryptprimitives" \
  bash "$repo/tools/build.sh" -DBRELTO_BUILD_TESTS=ON -DBRELTO_BUILD_BENCHMARKS=ON \
  -Dbenchmark_DIR="$bench_deps/lib/cmake/benchmark" -Dmimalloc_DIR="$bench_deps/lib/cmake/mimalloc"
if [ -z "$pieces_build" ]; then
  pieces_build=$bench
  pieces_note="the bench build out/bench"
else
  pieces_build=$(cd "$pieces_build" && pwd)
  pieces_note="the existing build $pieces_build (BRELTO_BENCH_PIECES_BUILD, not rebuilt)"
fi
export WINEPREFIX=$bench/wineprefix
sh "$repo/tools/wine/setup_prefix.sh" "$WINEPREFIX"
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
selected() { [ -z "${BRELTO_BENCH:-}" ] || [[ " $BRELTO_BENCH " == *" $1 "* ]]; }
echo "== turns: $turns per goal after one uncounted warm-up turn; load: $(cut -d' ' -f1-3 /proc/loadavg)"

results=$bench/results
mkdir -p "$results"
for b in "$bench"/bin/*_benchmarks.exe; do
  [ -e "$b" ] || continue
  name=$(basename "$b" _benchmarks.exe)
  filter=()
  if [ "$name" = base ] && ! selected base && selected json; then
    filter=(--benchmark_filter='^BM_(Parse|Write|HeapFloor)')
  elif ! selected "$name"; then
    continue
  fi
  # Every benchmark runs once more than the turns (its first repetition is the warm-up), in
  # random interleaving with the others, each run's time kept for the minima, medians and
  # ratios. The executable's own lines are printed; the library's table of every repetition
  # (whose aggregates count the warm-up) stays in the results folder.
  section=$name
  [ ${#filter[@]} = 0 ] || section=json
  rm -f "$results/$name.json"
  turn_args=(--benchmark_enable_random_interleaving=true --benchmark_repetitions=$((turns + 1))
             --benchmark_out="Z:$results/$name.json" --benchmark_out_format=json)
  echo "== $(basename "$b")${filter:+ (JSON only)}"
  "$repo/tools/wine/wine_run.sh" "$b" "${filter[@]}" "${turn_args[@]}" "$@" \
    >"$results/$name.txt" || echo "!! $(basename "$b") FAILED" >&2
  sed -n '/^-----/q;p' "$results/$name.txt"
  echo "(every repetition: $results/$name.txt)"
  python3 "$repo/tools/bench_turns.py" gbench "$section" "$results/$name.json"
done

# The unpack alone against native 7zz, each as a whole process: wall seconds, system seconds,
# peak resident KiB. Like with like: our process is start-up plus the unpack (no benchmark
# library in it), and neither figure includes deleting the output, which happens between the
# runs outside the timing. Ours includes Wine's process start, which 7zz has not.
archive=$bench/installer/lzma_bench_data/browser_like.7z
unpacker=$bench/bin/installer_util_benchmarks.exe
if ! selected unpack; then
  :
elif [ -e "$archive" ] && [ -e "$unpacker" ]; then
  echo "== whole-process unpack of $(basename "$archive") against 7zz"
  python3 "$repo/tools/bench_turns.py" unpack "$archive" "$repo/tools/wine/wine_run.sh" \
    "$unpacker" --unpack-alone
else
  echo "!! whole-process unpack SKIPPED: no $archive or $unpacker" >&2
fi

# setup.exe's whole-process sections, on the pieces of $pieces_build.
pieces_ready() {
  for piece in bin/setup.exe bin/crash_test_client.exe bin/e2e_probe.exe \
               bin/bcryptprimitives.dll sample_archives; do
    [ -e "$pieces_build/$piece" ] || { echo "no $pieces_build/$piece"; return 1; }
  done
}

# The crash handler, same work on both sides: a 50-thread client's crash to its dump on disk
# through setup.exe's handler mode against a handler process of the client's that calls the
# system's MiniDumpWriteDump; then, from the same runs of ours, the crash to its committed
# report against the crash to its dump on disk (the commit adds at most 20%).
if ! selected crash; then
  :
elif echo "== crash handler: crash to dump on disk vs a MiniDumpWriteDump handler (pieces" \
          "from $pieces_note)" && missing=$(pieces_ready); then
  python3 "$repo/installer/setup/e2e/bench_crash_handler.py" --build-dir "$pieces_build" \
    --runs "$turns" || echo "!! crash handler benchmark FAILED" >&2
else
  echo "!! crash handler benchmark SKIPPED: $missing" >&2
fi

# The crash handler's cost of the reports its database keeps: a crash to a committed report
# with 10,000 reports kept against an empty database, both through setup.exe's handler mode.
# Part of the crash section, apart from the block above.
crash_with_kept_reports() {
  if echo "== crash handler: crash with 10,000 reports kept vs an empty database (pieces" \
          "from $pieces_note)" && missing=$(pieces_ready); then
    python3 "$repo/installer/setup/e2e/bench_crash_database.py" --build-dir "$pieces_build" \
      --runs "$turns" || echo "!! crash database benchmark FAILED" >&2
  else
    echo "!! crash database benchmark SKIPPED: $missing" >&2
  fi
}
if selected crash; then
  crash_with_kept_reports
fi

# A whole user-level install against its unpack alone (setup.exe ended by its test hook at
# "before the install list"), each as a whole process in a fresh prefix.
if ! selected install; then
  :
elif echo "== install against its unpack alone (pieces from $pieces_note)" &&
     missing=$(pieces_ready); then
  python3 "$repo/installer/setup/e2e/bench_install.py" --build-dir "$pieces_build" \
    --runs "$turns" || echo "!! install benchmark FAILED" >&2
else
  echo "!! install benchmark SKIPPED: $missing" >&2
fi
