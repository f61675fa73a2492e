"""Benchmark (not in CI): a crash of a 50-thread client to a committed report, through
setup.exe's crash-handler mode, against Wine's own MiniDumpWriteDump of the same kind of
client, side by side in one run.

A: crash_test_client.exe starts setup.exe as its handler, starts 49 idle threads (64 KiB
   stacks) and crashes; the time from the crash (noted by the client) to the metadata file's
   last write (the commit) in milliseconds.
B: crash_test_client.exe idles with 50 threads; a second client process writes a minidump of
   it with the system's MiniDumpWriteDump and times that call.
Runs alternate A B A B ... in one prefix, after one pair that is printed but not counted (the
prefix's first programs pay for its first start-up); prints the medians and the median of the
pairwise ratios A/B, and the minima. Goal: A at most 300 ms.

  python3 installer/setup/e2e/bench_crash_handler.py --build-dir out/build [--runs 5]
"""

import argparse
import os
import re
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import Build, check, fresh_prefix  # noqa: E402
from cases_crash_handler import CLIENT, DATABASE, crash, install_client  # noqa: E402

THREADS = 50


def run_a(p):
    run = crash(p, "access-violation", threads=THREADS)
    check(run.code == 0xC0000005, run.describe())
    note = run.note
    committed_ns = os.stat(p.path(DATABASE + r"\metadata")).st_mtime_ns
    return (committed_ns - int(note["crash_time_ns"])) / 1e6


def run_b(p):
    note = p.path(r"C:\idle_note.txt")
    if os.path.exists(note):
        os.remove(note)
    p.start(CLIENT, "idle", str(THREADS), r"C:\idle_note.txt")
    check(p.wait_for(lambda: os.path.exists(note) and os.path.getsize(note) > 0), "idle client")
    with open(note) as f:
        pid = re.search(r"pid=(\d+)", f.read()).group(1)
    result = p.wine(CLIENT, "dump", pid, r"C:\reference.dmp")
    match = re.search(r"elapsed_ms=([\d.]+)", result.stdout)
    check(match, "MiniDumpWriteDump failed: %s %s" % (result.stdout, result.stderr))
    return float(match.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = Build(args.build_dir)
    with fresh_prefix(build, "bench_crash_handler") as p:
        install_client(p)
        print("first pair, not counted: handler %.1f ms, MiniDumpWriteDump %.1f ms" %
              (run_a(p), run_b(p)))
        a_times, b_times = [], []
        for _ in range(args.runs):
            a_times.append(run_a(p))
            b_times.append(run_b(p))
            time.sleep(0.2)
        ratios = [a / b for a, b in zip(a_times, b_times)]
        print("crash of a %d-thread client to a committed report (setup.exe handler): "
              "min %.1f ms  median %.1f ms  runs %s" %
              (THREADS, min(a_times), statistics.median(a_times), ["%.1f" % t for t in a_times]))
        print("Wine MiniDumpWriteDump of a %d-thread client: min %.1f ms  median %.1f ms  runs %s" %
              (THREADS, min(b_times), statistics.median(b_times), ["%.1f" % t for t in b_times]))
        print("ratio handler/MiniDumpWriteDump: min %.3f  median %.3f (goal: handler <= 300 ms)" %
              (min(a_times) / min(b_times), statistics.median(ratios)))
        shutil.rmtree(p.path(DATABASE), ignore_errors=True)


if __name__ == "__main__":
    main()
