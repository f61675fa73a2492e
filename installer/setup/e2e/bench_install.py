"""Benchmark (not in CI): a whole user-level install of the browser-like archive against the
unpack alone, side by side in one run, as whole setup.exe processes under Wine.

A: setup.exe installs the archive (unpack, install list, the steps after it).
B: the same run ended by the test hook right after the unpack (the point named "before the
   install list", chosen by name so that points added earlier in the run do not move it), so
   B is start-up plus unpack.
A and B run in turns, each in a fresh prefix, after one turn that is not counted (it warms the
caches); prints each side's minimum and median and the ratios of both (tools/bench_turns.py).
Goal: A/B at most 1.3. Needs a build with tests (the hook) and the browser-like archive made by
installer/util/lzma_util/testdata/make_test_archives.py --browser-like.

  python3 installer/setup/e2e/bench_install.py --build-dir out/build [--mib 256] [--runs 3]
"""

import argparse
import itertools
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_harness import REPO, Build, check, fresh_prefix  # noqa: E402

sys.path.insert(0, os.path.join(REPO, "tools"))
from bench_turns import in_turns, print_ratio  # noqa: E402


# Ends setup.exe right after the unpack.
UNPACK_DONE_HOOK = "kill:before the install list"


def make_archive(build, mib):
    out = os.path.join(build.work, "bench")
    archive = os.path.join(out, "browser_like.7z")
    if not os.path.exists(archive):
        os.makedirs(out, exist_ok=True)
        subprocess.run(["python3", os.path.join(REPO, "installer/util/lzma_util/testdata/"
                                                "make_test_archives.py"),
                        "--browser-like", out, str(mib)], check=True)
        # The generator's tree has the version directory's bulk only; an install also needs
        # the browser executable and proxy beside it and the helpers it registers.
        stage = os.path.join(out, "stage")
        version_dir = os.path.join(stage, "Brelto-bin", "1.0.42.7")
        os.makedirs(version_dir, exist_ok=True)
        shutil.copy2(os.path.join(build.dir, "sample_browser", build.versions[0], "vorelund.exe"),
                     os.path.join(stage, "Brelto-bin"))
        helper = os.path.join(build.dir, "sample_browser", "brelto_sample_helper.exe")
        shutil.copy2(helper, os.path.join(stage, "Brelto-bin", "brelto_proxy.exe"))
        for name in ("notification_helper.exe", "elevation_service.exe",
                     "elevated_tracing_service.exe", "brelto_wer.dll", "eventlog_provider.dll"):
            shutil.copy2(helper, os.path.join(version_dir, name))
        subprocess.run(["7zz", "a", "-t7z", archive, "Brelto-bin"], cwd=stage, check=True,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(stage)
    return archive


# What an install adds that Wine's primitives dominate, read from each install's log: the undo
# journal's writes (each a flushed file written and renamed through Wine's file calls) and the
# start of the shortcut child (a second setup.exe process).
JOURNAL = re.compile(r"Install journal: (\d+) records, (\d+) writes taking (\d+) ms")
STAMP = r"\[\d+/(\d\d)(\d\d)(\d\d)\.(\d\d\d):[^\]]*\] "
CHILD_LAUNCH = re.compile(STAMP + r"Launching .* to create shortcuts")
CHILD_START = re.compile(STAMP + r"Command Line: .*--create-shortcuts")


def wine_costs_of(log):
    """(journal writes, their ms) or None, (seconds of the shortcut child's start) or None."""
    def seconds(match):
        h, m, s, ms = (int(g) for g in match.groups()[:4])
        return h * 3600 + m * 60 + s + ms / 1000
    journal = JOURNAL.search(log)
    launch, start = CHILD_LAUNCH.search(log), CHILD_START.search(log)
    return ((int(journal.group(2)), int(journal.group(3))) if journal else None,
            seconds(start) - seconds(launch) if launch and start else None)


def wine_costs(costs):
    """The note on Wine's share, from the counted installs' `costs` (wine_costs_of each)."""
    journal_ms = [journal for journal, _ in costs if journal]
    child_start_s = [child for _, child in costs if child is not None]
    parts = []
    if journal_ms:
        parts.append("the undo journal's writes (%d per install) took median %.0f ms" % (
            statistics.median(w for w, _ in journal_ms),
            statistics.median(t for _, t in journal_ms)))
    if child_start_s:
        parts.append("the shortcut child's process start median %.2f s" %
                     statistics.median(child_start_s))
    return ("; ".join(parts) + " of each counted install (%d)" % len(costs)) if parts else None


def timed_run(build, archive, hook, index):
    with fresh_prefix(build, "bench_%d" % index) as p:
        shutil.copy2(archive, p.path(r"C:\installer\brelto.7z"))
        env = {"BRELTO_SETUP_TEST_HOOK": hook} if hook else None
        started = time.perf_counter()
        code = p.setup(r"--uncompressed-archive=C:\installer\brelto.7z", env=env)
        elapsed = time.perf_counter() - started
        check(code == (99 if hook else 0), "unexpected exit code %d" % code)
        return elapsed if hook else (elapsed, wine_costs_of(p.log()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    build = Build(options.build_dir)
    archive = make_archive(build, options.mib)
    runs = itertools.count()
    details = {}
    times = in_turns([("install", lambda: timed_run(build, archive, None, next(runs))),
                      ("unpack", lambda: timed_run(build, archive, UNPACK_DONE_HOOK,
                                                   next(runs)))],
                     turns=options.runs, details=details)
    print_ratio("install of %d MiB against its unpack alone" % options.mib, "install",
                times["install"], "unpack", times["unpack"], goal=1.3,
                note=wine_costs(details["install"]))


if __name__ == "__main__":
    main()
