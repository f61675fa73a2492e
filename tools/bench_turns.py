"""Turns, minima and medians for tools/bench.sh: the one way every section measures a goal.

A goal compares our side with its reference. Both sides run in turns, several times (a change
of the machine's load touches both alike), and a ratio is given twice: from the fastest run of
each side and from their medians. A side with no valid run gets no ratio and says so. Where
one run gives two figures (the crash to its dump on disk and to its committed report), the
goal compares them over the same counted runs: a goal is always a ratio measured in one run,
never a fixed time, which a slower machine would miss whatever the code does.

As a library (the whole-process sections: bench_install.py, bench_crash_handler.py):
  times = in_turns([("ours", run_a), ("reference", run_b)], turns=5)
  print_ratio("what", "ours", times["ours"], "reference", times["reference"], goal=1.3)

Every section discards one warm-up: the first turn of the whole-process sections, the first
repetition of each benchmark in the benchmark-library sections. A run that fails is printed
with its error (and counts as not valid).

From the command line:
  python3 tools/bench_turns.py gbench <section> <results.json>
      a benchmark executable's results (--benchmark_out, its runs in random interleaving and
      repeated one more time than counted: --benchmark_enable_random_interleaving=true
      --benchmark_repetitions=N+1): the goals of the sections allocator, ipc, json (base
      has them too) and tracing_service, then every other benchmark's minimum and median
  python3 tools/bench_turns.py unpack <archive> <unpack command...> [--turns N]
      the unpack alone as a whole process against native 7zz (-mmtf=off and -mmt1)
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TURNS = int(os.environ.get("BRELTO_BENCH_TURNS", "7"))


# ---- Turns --------------------------------------------------------------------------------


def in_turns(sides, turns=TURNS, warmup=1, pause=0.0, details=None):
    """Runs every side once per turn, `warmup` uncounted turns first. The order of the sides
    rotates from turn to turn, so no side always runs first (or right after the same one).
    `sides` is a list of (name, run); run() returns seconds (or any unit, alike for every
    side), or (value, detail) to keep something else of the run, or None for a run that was
    not valid; an exception counts as not valid too and is printed with its turn. Returns
    {name: [values of the valid counted runs]}; with a `details` dict, fills it with {name:
    [details of those same runs]}, so that nothing of a warm-up turn reaches a figure."""
    times = {name: [] for name, _ in sides}
    if details is not None:
        details.update((name, []) for name, _ in sides)
    for turn in range(warmup + turns):
        shift = turn % len(sides)
        for name, run in sides[shift:] + sides[:shift]:
            try:
                value = run()
            except Exception as error:  # noqa: BLE001 - one failed run must not end the rest
                print("!! %s: %s failed: %s" % (
                    name, "warm-up turn" if turn < warmup else "turn %d" % (turn - warmup + 1),
                    error), flush=True)
                value = None
            detail = None
            if isinstance(value, tuple):
                value, detail = value
            if value is not None and turn >= warmup:
                times[name].append(value)
                if details is not None:
                    details[name].append(detail)
            if pause:
                time.sleep(pause)
    return times


def describe(values, unit):
    if not values:
        return "no valid run"
    return "min %s median %s (%d runs)" % (fmt(min(values), unit),
                                           fmt(statistics.median(values), unit), len(values))


def fmt(value, unit):
    if unit == "s":
        return "%.3f s" % value
    if unit == "ms":
        return "%.2f ms" % (value * 1e3)
    if unit == "us":
        return "%.3f us" % (value * 1e6)
    if unit == "ns":
        return "%.2f ns" % (value * 1e9)
    if unit == "KiB":
        return "%d KiB" % value
    return "%.4g %s" % (value, unit)


def print_ratio(what, ours_name, ours, theirs_name, theirs, goal=None, speed=False,
                unit="s", note=None):
    """One goal's line: both sides' minimum and median and the ratios of the minima and of
    the medians. The ratio is ours/theirs in time, or with `speed` theirs/ours (a throughput
    ratio, above 1 when ours is faster). `goal` is the highest time ratio or, with `speed`,
    the lowest throughput ratio that meets it. `note` follows on its own line: what Wine's
    primitives cost where they dominate a side."""
    head = "%s: %s %s; %s %s" % (what, ours_name, describe(ours, unit), theirs_name,
                                 describe(theirs, unit))
    missing = [name for name, values in ((ours_name, ours), (theirs_name, theirs))
               if not values]
    if missing:
        print("%s; NO RATIO: no valid run of %s" % (head, " and ".join(missing)))
    else:
        def ratio(a, b):
            return b / a if speed else a / b
        by_min = ratio(min(ours), min(theirs))
        by_median = ratio(statistics.median(ours), statistics.median(theirs))
        name = "%s/%s %s" % (ours_name, theirs_name, "throughput" if speed else "time")
        line = "%s; %s ratio min %.3gx median %.3gx" % (head, name, by_min, by_median)
        if goal is not None:
            def meets(r):
                return r >= goal if speed else r <= goal
            verdict = ("met" if meets(by_median) else
                       "met by the fastest runs" if meets(by_min) else "missed")
            line += " (goal %s %gx): %s" % (">=" if speed else "<=", goal, verdict)
        print(line)
    if note:
        print("  Wine: " + note)


# ---- Benchmark-library results ------------------------------------------------------------

# Per section: (what, ours, reference, reference's name, goal, speed, note). Names are run
# names without "/repeats:N". A goal of None prints the ratio only.
_ALLOCATOR_PAGES = ("page commits cost about 4.8 us and decommits 11.6 us a page (Wine's "
                    "virtual-memory calls, alike for every heap; not chased)")
GOALS = {
    "allocator": [
        ("churn, one thread", "BM_Churn/0/real_time/threads:1", "BM_Churn/1/real_time/threads:1",
         "wine", 2.0, True, None),
        ("churn, one thread", "BM_Churn/0/real_time/threads:1", "BM_Churn/2/real_time/threads:1",
         "mimalloc", 0.9, True, None),
        ("churn, two threads", "BM_Churn/0/real_time/threads:2", "BM_Churn/1/real_time/threads:2",
         "wine", 2.0, True, None),
        ("churn, two threads", "BM_Churn/0/real_time/threads:2", "BM_Churn/2/real_time/threads:2",
         "mimalloc", 0.9, True, None),
        ("realloc ladder", "BM_ReallocLadder/0/real_time", "BM_ReallocLadder/1/real_time", "wine",
         2.0, True, "the ladder's large steps commit and decommit: " + _ALLOCATOR_PAGES),
        ("realloc ladder", "BM_ReallocLadder/0/real_time", "BM_ReallocLadder/2/real_time",
         "mimalloc", 0.9, True, "the ladder's large steps commit and decommit: " + _ALLOCATOR_PAGES),
        ("fragmentation", "BM_Fragmentation/0/real_time", "BM_Fragmentation/1/real_time", "wine",
         2.0, True, None),
        ("fragmentation", "BM_Fragmentation/0/real_time", "BM_Fragmentation/2/real_time",
         "mimalloc", 0.9, True, None),
        ("churn, one thread, root with thread cache", "BM_Churn/3/real_time/threads:1",
         "BM_Churn/4/real_time/threads:1", "root without", None, True, None),
        ("churn, two threads, root with thread cache", "BM_Churn/3/real_time/threads:2",
         "BM_Churn/4/real_time/threads:2", "root without", None, True, None),
    ] + [
        ("large pair %d KiB%s" % (size >> 10, what), "BM_LargePair/%d/%d/real_time" % (ours, size),
         "BM_LargePair/%d/%d/real_time" % (heap, size), name, None, True,
         _ALLOCATOR_PAGES if heap == 1 and size >= 256 << 10 else None)
        for size in (16 << 10, 32 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20)
        for ours, what, heap, name in ((0, "", 1, "wine"), (0, "", 2, "mimalloc"),
                                       (5, ", lone root", 1, "wine"))
    ],
    "json": [
        ("parse records", "BM_ParseBase/0", "BM_ParseRapidJson/0", "RapidJSON", 2.0, False, None),
        ("parse text", "BM_ParseBase/1", "BM_ParseRapidJson/1", "RapidJSON", 2.0, False, None),
        ("parse records, the heap keeping its empty spans", "BM_ParseBaseKeepingSpans/0",
         "BM_ParseRapidJsonKeepingSpans/0", "RapidJSON", 2.0, False, None),
        ("write records", "BM_WriteBase/0", "BM_WriteRapidJson/0", "RapidJSON", 1.5, False, None),
        ("write text", "BM_WriteBase/1", "BM_WriteRapidJson/1", "RapidJSON", 1.5, False, None),
    ],
    # Pexa's parcels between processes against a plain named pipe, size by size: shared
    # memory is to be no slower than the pipe at any size.
    "ipc": [
        ("%s between processes, %s" % (what.lower().replace("roundtrip", "round trip"), label),
         "BM_PexaParcel%sBetweenProcesses/%d" % (what, size),
         "BM_NamedPipe%sBetweenProcesses/%d" % (what, size), "named pipe", 1.0, False, None)
        for what, sizes in (("RoundTrip", (64, 1024, 16 << 10, 1 << 20, 8 << 20)),
                            ("Throughput", (1024, 1 << 20, 8 << 20)))
        for size in sizes
        for label in ("%d B" % size if size < 1024 else
                      "%d KiB" % (size >> 10) if size < 1 << 20 else "%d MiB" % (size >> 20),)
    ],
    "tracing_service": [
        ("enabled track event begin/end pair", "BM_EnabledBeginEndPair",
         "BM_EnabledBeginEndPair_RawWriter", "hand-written", None, False, None),
        ("disabled trace site", "BM_DisabledSite", "BM_DisabledSite_EmptyLoop", "empty loop", None,
         False, None),
    ],
}

# base_benchmarks.exe as a whole: the JSON goals, then the rest.
GOALS["base"] = GOALS["json"]

_UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


# The fields of a run in the library's JSON results that are not its own counters.
_RUN_FIELDS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
               "repetitions", "repetition_index", "threads", "iterations", "real_time",
               "cpu_time", "time_unit", "error_occurred", "error_message", "skipped",
               "skip_message", "aggregate_name", "aggregate_unit", "label"}


def benchmark_times(results, section="", counters=None):
    """{run name: [seconds per iteration of each valid counted repetition]} from a benchmark
    library's JSON results (the parsed document). The first repetition of each run is its
    warm-up (it also sizes the iterations) and is left out; so are aggregates. A repetition
    that reported an error is printed with its message and left out. With a `counters` dict,
    fills it with {run name: {counter: [value of each of those same repetitions]}} (a
    benchmark's own figures, such as its reference's time, and the library's rates)."""
    times = {}
    seen = set()
    order = {}
    for run in results.get("benchmarks", []):
        if run.get("run_type", "iteration") != "iteration":
            continue
        name = re.sub(r"/repeats:\d+", "", run.get("run_name") or run["name"])
        times.setdefault(name, [])
        # Listed as they finished (interleaved); printed in the executable's own order.
        order.setdefault(name, (run.get("family_index", 0),
                                run.get("per_family_instance_index", 0), len(order)))
        # The repetitions are numbered in the order they ran; results without the numbers
        # list each run's repetitions in that order.
        index = run.get("repetition_index")
        warmup = index == 0 if index is not None else name not in seen
        seen.add(name)
        if run.get("error_occurred") or run.get("skipped"):
            print("!! %s: %s repetition %s%s failed: %s" % (
                section, name, index if index is not None else "?",
                " (the warm-up)" if warmup else "",
                run.get("error_message") or run.get("skip_message") or "no message"))
            continue
        if warmup or not run.get("iterations"):
            continue
        times[name].append(run["real_time"] * _UNITS[run.get("time_unit", "ns")])
        if counters is not None:
            for key, value in run.items():
                if key not in _RUN_FIELDS and isinstance(value, (int, float)):
                    counters.setdefault(name, {}).setdefault(key, []).append(value)
    return {name: times[name] for name in sorted(times, key=order.get)}


def time_unit(values):
    biggest = max(values, default=0)
    return "ns" if biggest < 1e-6 else "us" if biggest < 1e-3 else "ms" if biggest < 1 else "s"


def print_benchmark_section(section, path):
    """The goals of `section` (if it has any), then each other benchmark's minimum and
    median, all without the warm-up repetitions."""
    counters = {}
    try:
        with open(path) as f:
            times = benchmark_times(json.load(f), section, counters)
    except (OSError, ValueError) as error:
        times = {}
        print("!! %s: no results read from %s: %s" % (section, path, error))
    used = set()
    if section in GOALS:
        print("-- %s goals, runs in turns after a warm-up (ratios of the minima and of the "
              "medians)" % section)
        for what, ours, theirs, theirs_name, goal, speed, note in GOALS[section]:
            a, b = times.get(ours, []), times.get(theirs, [])
            used.update((ours, theirs))
            unit = "us" if max(a + b, default=0) < 1e-3 else "ms"
            if max(a + b, default=1) < 1e-6:
                unit = "ns"
            print_ratio(what, "ours", a, theirs_name, b, goal=goal, speed=speed, unit=unit,
                        note=note)
    rest = [name for name in times if name not in used]
    if rest:
        print("-- %s%s benchmarks, runs in turns after a warm-up (time per iteration)" % (
            section, " other" if used else ""))
        for name in rest:
            line = "%s: %s" % (name, describe(times[name], time_unit(times[name])))
            for key, values in counters.get(name, {}).items():
                line += "; %s min %.6g median %.6g" % (key, min(values),
                                                       statistics.median(values))
            print(line)


# ---- The unpack alone as a whole process ------------------------------------------------------


def timed_process(command, cleanup, label):
    """Runs `command` under /usr/bin/time; (wall s, system s, peak KiB). A run that failed
    raises with its exit code and the end of what it wrote to its standard error. `cleanup`
    (outside the timing) removes the output before and after."""
    cleanup()
    with tempfile.NamedTemporaryFile("r") as report, tempfile.TemporaryFile("w+") as errors:
        # Output through a file, never a pipe: a Wine process may leave a descendant holding it.
        completed = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%e %S %M"] +
                                   command, stdout=subprocess.DEVNULL, stderr=errors)
        fields = report.read().split()
        errors.seek(0)
        said = " ".join(errors.read().split())[-300:]
    cleanup()
    if completed.returncode != 0 or len(fields) < 3:
        raise RuntimeError("%s exited with %d%s" % (label, completed.returncode,
                                                    ": " + said if said else ""))
    return float(fields[-3]), float(fields[-2]), int(fields[-1])


def unpack_section(archive, ours_command, turns):
    """`ours_command` unpacks `archive` to `archive`.alone; with "--benchmark_list_tests"
    in place of its last argument it only starts and ends (Wine's process start-up, which
    7zz has not)."""
    out = tempfile.mkdtemp(prefix="unpack.", dir=os.path.dirname(archive))
    target = os.path.join(out, "x")

    def side(label, command, output):
        def run():
            result = timed_process(command, lambda: shutil.rmtree(output, ignore_errors=True),
                                   label)
            return (result[0], result) if result else None
        return (label, run)

    labels = ("ours", "7zz -mmtf=off", "7zz -mmt1", "start-up only")
    sides = [side(labels[0], ours_command, archive + ".alone"),
             side(labels[1], ["/usr/bin/7zz", "x", "-mmtf=off", "-y", "-o" + target, archive],
                  target),
             side(labels[2], ["/usr/bin/7zz", "x", "-mmt1", "-y", "-o" + target, archive],
                  target),
             side(labels[3], ours_command[:-1] + ["--benchmark_list_tests"], target)]
    runs = {}
    try:
        walls = in_turns(sides, turns=turns, details=runs)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    for label in labels:
        counted = runs[label]
        print("%-14s wall %s; system %s; peak %s" % (
            label, describe(walls[label], "s"), describe([r[1] for r in counted], "s"),
            describe([r[2] for r in counted], "KiB")))
    start = ("ours includes Wine's process start-up, which 7zz has not: %s" %
             describe(walls[labels[3]], "s"))
    for reference in labels[1:3]:
        print_ratio("whole-process unpack, wall", "ours", walls["ours"], reference,
                    walls[reference], note=start)


def main(argv):
    if len(argv) == 3 and argv[0] == "gbench":
        print_benchmark_section(argv[1], argv[2])
        return 0
    if len(argv) >= 3 and argv[0] == "unpack":
        turns = TURNS
        if "--turns" in argv:
            at = argv.index("--turns")
            turns = int(argv[at + 1])
            argv = argv[:at] + argv[at + 2:]
        unpack_section(argv[1], argv[2:], turns)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
