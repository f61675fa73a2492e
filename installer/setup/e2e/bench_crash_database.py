"""Benchmark (not in CI): what the reports a database keeps cost a crash, through setup.exe's
crash-handler mode, side by side in one run.

A: crash_test_client.exe starts setup.exe as its handler on a database that keeps 10,000
   reports (each listed Pending with a complete dump of its own) and crashes.
B: the same on an empty database.
Each side gives two figures: the time from the crash (noted by the client) to the metadata
file's last write (the commit), and the client's whole run (the handler's start, its opening
of the database and the crash, until the handler ends after the commit). A and B run in turns in one prefix, after one turn that is not
counted; prints each side's minimum and median and the ratios of both
(tools/bench_turns.py). Goal: A at most 1.5 times B.

  python3 installer/setup/e2e/bench_crash_database.py --build-dir out/build [--runs 5]
"""

import argparse
import os
import shutil
import struct
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import REPO, Build, check, fresh_prefix  # noqa: E402
from cases_crash_handler import (HANDLER, install_client, read_note,  # noqa: E402
                                 run_crash_client)

sys.path.insert(0, os.path.join(REPO, "tools"))
from bench_turns import in_turns, print_ratio  # noqa: E402

REPORTS = 10000
FULL = r"C:\crashdb_full"
EMPTY = r"C:\crashdb_empty"
ACCESS_VIOLATION = 0xC0000005
# Where the Parts force work that grows with the reports kept: every commit rewrites the
# whole metadata file (header, records, string table: 98 bytes a report), through its
# journal, so a commit writes and flushes about 2 MB at 10,000 reports.
FORCED = ("each commit rewrites the whole listing (records, then the string table) and its "
          "journal: about 1 MB each at 10,000 reports")


def complete_dump():
    """A small dump as the writer leaves it: header, a directory of two streams (system info
    and a memory list), the streams, and the captured range last."""
    image = struct.pack("<8I", 0x504D444D, 0xA793, 2, 32, 0, 1700000000, 0, 0)
    image += struct.pack("<6I", 7, 56, 56, 5, 20, 112)
    image += b"s" * 56
    image += struct.pack("<IQII", 1, 0x10000, 16, 132)
    return image + b"m" * 16


def fill(folder, count):
    """A database in `folder` listing `count` Pending reports, each with its dump."""
    reports = os.path.join(folder, "reports")
    os.makedirs(reports)
    os.makedirs(os.path.join(folder, "attachments"))
    dump = complete_dump()
    now = int(time.time())
    records = b""
    table = b""
    for _ in range(count):
        report = uuid.uuid4()
        name = str(report).encode() + b".dmp"
        with open(os.path.join(reports, name.decode()), "wb") as f:
            f.write(dump)
        records += report.bytes_le + struct.pack("<IIqqiiB7x", len(table), len(table) + len(name)
                                                 + 1, now, 0, 0, 0, 0)
        table += name + b"\0" + b"\0"
    with open(os.path.join(folder, "metadata"), "wb") as f:
        f.write(struct.pack("<IIII", 0x534E4757, 1, count, 0) + records + table)


def run(p, database):
    """(crash to committed report, the whole client run: handler start, opening, crash, and
    the handler's end after its commit)."""
    note = r"C:\crash_note.txt"
    if os.path.exists(p.path(note)):
        os.remove(p.path(note))
    started = time.monotonic()
    code, output = run_crash_client(p, HANDLER, database, "access-violation", note)
    whole = time.monotonic() - started
    check(code == ACCESS_VIOLATION, "client exit code 0x%08x: %s" % (code, output[-2000:]))
    committed_ns = os.stat(p.path(database + r"\metadata")).st_mtime_ns
    return (committed_ns - int(read_note(p, note)["crash_time_ns"])) / 1e9, whole


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = Build(args.build_dir)
    with fresh_prefix(build, "bench_crash_database") as p:
        install_client(p)
        fill(p.path(FULL), REPORTS)
        full_name = "%d reports" % REPORTS

        def empty():
            shutil.rmtree(p.path(EMPTY), ignore_errors=True)
            return run(p, EMPTY)

        wholes = {}
        times = in_turns([(full_name, lambda: run(p, FULL)), ("empty", empty)],
                         turns=args.runs, pause=0.2, details=wholes)
        print_ratio("crash to a committed report with %d reports kept" % REPORTS, full_name,
                    times[full_name], "empty", times["empty"], goal=1.5, unit="ms", note=None)
        print("  forced by the format: " + FORCED)
        print_ratio("client run (handler start, database opening, crash) with %d reports kept"
                    % REPORTS, full_name, wholes[full_name], "empty", wholes["empty"], unit="ms")
        shutil.rmtree(p.path(FULL), ignore_errors=True)
        shutil.rmtree(p.path(EMPTY), ignore_errors=True)


if __name__ == "__main__":
    main()
