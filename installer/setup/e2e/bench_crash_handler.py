"""Benchmark (not in CI): a crash of a 50-thread client to its dump on disk, through setup.exe's
crash-handler mode, against the same crash to a dump on disk through a handler process that
writes it with Wine's own MiniDumpWriteDump, side by side in one run. Both sides do the same
work: a client that started its handler process crashes, its exception filter signals the
handler, the handler captures the client from outside into a dump file and ends the client.

A: crash_test_client.exe starts setup.exe as its handler, starts 49 idle threads (64 KiB
   stacks) and crashes; from the crash (noted by the client) to the dump file's last write.
   Its report is then committed to the database: from the crash to the metadata file's last
   write (listing the new report), against the same run's crash to its dump on disk; the
   commit adds at most 20% (goal: a ratio of at most 1.2).
B: crash_test_client.exe reference-crash does the same with a handler process of its own
   (crash_test_client.exe reference-handler) that writes the dump with MiniDumpWriteDump
   (exception, threads and stacks, modules, unloaded modules, handles, memory map); from the
   crash to the dump file's last write (the MiniDumpWriteDump call alone, timed by that
   handler, is printed in the Wine note). Both dumps are read back with dbghelp: the crash's
   exception code and thread in each, or the run does not count.
A and B run in turns in one prefix, after one turn that is not counted (the prefix's first
programs pay for its first start-up); prints each side's minimum and median and the ratios of
both (tools/bench_turns.py), and each side's median dump size; then, from A's counted runs,
the crash to its committed report against the crash to its dump on disk, the same way.

  python3 installer/setup/e2e/bench_crash_handler.py --build-dir out/build [--runs 5]
"""

import argparse
import os
import shutil
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import REPO, Build, check, fresh_prefix  # noqa: E402
from cases_crash_handler import (ACCESS_VIOLATION, CLIENT, DATABASE, crash,  # noqa: E402
                                 install_client, read_dump, read_metadata, read_note, reports)

sys.path.insert(0, os.path.join(REPO, "tools"))
from bench_turns import in_turns, print_ratio  # noqa: E402

THREADS = 50
# The commit's goal: the crash to the committed report at most this many times the same crash
# to its dump on disk.
COMMIT_GOAL = 1.2
# Where Wine's primitives dominate the handler's side (profiled; not chased): the capture's
# queries of the client's memory map and its reads of the 50 thread stacks.
WINE_COSTS = ("the capture's 561 memory-map queries and 53 MB of stack reads took about 238 ms "
              "of a 300 ms capture when profiled")
REFERENCE_DUMP = r"C:\reference.dmp"
REFERENCE_NOTE = r"C:\reference_note.txt"


def check_dump(p, dump, code, thread_id):
    dump_code, dump_thread = read_dump(p, dump)
    check(dump_code == code and dump_thread == int(thread_id),
          "%s: exception 0x%08x in thread %d, the client crashed with 0x%08x in thread %s" %
          (dump, dump_code, dump_thread, code, thread_id))


def since_crash(note, path):
    return (os.stat(path).st_mtime_ns - int(note["crash_time_ns"])) / 1e9


def run_a(p):
    """(crash to dump on disk, (crash to committed report, dump bytes)). crash() returns once
    the handler the client started has ended, after the commit, so a report not listed by
    then is a failed run (the metadata file's time would be an earlier commit's)."""
    before = reports(p)
    run = crash(p, "access-violation", threads=THREADS)
    check(run.code == ACCESS_VIOLATION, run.describe())
    new = reports(p) - before
    check(len(new) == 1, "new report files %s" % sorted(new))
    name = new.pop()
    metadata = p.path(DATABASE + r"\metadata")
    committed = since_crash(run.note, metadata)
    listed = dict(read_metadata(metadata))
    check(name[:-len(".dmp")] in listed, "%s is not listed in the database once its handler "
          "ended: %s" % (name, sorted(listed)))
    dump = DATABASE + "\\reports\\" + name
    on_disk = since_crash(run.note, p.path(dump))
    size = os.path.getsize(p.path(dump))
    check_dump(p, dump, run.code, run.note["thread_id"])
    return on_disk, (committed, size)


def run_b(p):
    """(crash to dump on disk, (dump bytes, seconds of the MiniDumpWriteDump call))."""
    for path in (REFERENCE_DUMP, REFERENCE_DUMP + ".ms", REFERENCE_NOTE):
        if os.path.exists(p.path(path)):
            os.remove(p.path(path))
    code, output = p.run_with_output(CLIENT, "reference-crash", REFERENCE_DUMP, REFERENCE_NOTE,
                                     str(THREADS))
    check(code == ACCESS_VIOLATION and os.path.exists(p.path(REFERENCE_DUMP)),
          "reference client exit code 0x%08x%s" % (code, "; it wrote: " + output.strip()[-500:]
                                                  if output.strip() else ""))
    note = read_note(p, REFERENCE_NOTE)
    on_disk = since_crash(note, p.path(REFERENCE_DUMP))
    size = os.path.getsize(p.path(REFERENCE_DUMP))
    call = float(read_note(p, REFERENCE_DUMP + ".ms")["call_ms"]) / 1e3
    check_dump(p, REFERENCE_DUMP, code, note["thread_id"])
    return on_disk, (size, call)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = Build(args.build_dir)
    with fresh_prefix(build, "bench_crash_handler") as p:
        install_client(p)
        details = {}
        times = in_turns([("handler", lambda: run_a(p)),
                          ("MiniDumpWriteDump handler", lambda: run_b(p))],
                         turns=args.runs, pause=0.2, details=details)
        ours, theirs = details["handler"], details["MiniDumpWriteDump handler"]
        sizes = "dump sizes: handler %s, MiniDumpWriteDump handler %s" % tuple(
            "median %d KiB" % (statistics.median(sizes) // 1024) if sizes else "no valid run"
            for sizes in ([size for _, size in ours], [size for size, _ in theirs]))
        wine = WINE_COSTS
        if theirs:
            wine += ("; on the reference side, Wine's MiniDumpWriteDump call alone took median "
                     "%.0f ms" % (statistics.median(call for _, call in theirs) * 1e3))
        print_ratio("crash of a %d-thread client to its dump on disk, each through a handler "
                    "process (same work)" % THREADS, "handler", times["handler"],
                    "MiniDumpWriteDump handler", times["MiniDumpWriteDump handler"], unit="ms",
                    note=wine)
        print("  " + sizes)
        # Both figures of each counted run of the handler's side: what the commit adds to the
        # same crash's dump.
        print_ratio("crash of a %d-thread client to its committed report, against its dump on "
                    "disk (the handler's same runs)" % THREADS, "committed report",
                    [committed for committed, _ in ours], "dump on disk", times["handler"],
                    goal=COMMIT_GOAL, unit="ms")
        shutil.rmtree(p.path(DATABASE), ignore_errors=True)


if __name__ == "__main__":
    main()
