"""An uninstall ended from outside (TerminateProcess, or SIGKILL to Wine's process) at a hook
point it passes (before its files, before each entry of the install it deletes, before its
installer files, after moving setup out, around its record), or stopped short by another
process holding a file or the current directory of the installed version folder, leaves a
state that the next uninstall finishes, and the browser installs again afterwards.

Layouts: the install in the program's own folder ("default"), moved to C:\\Apps\\Brelto
("moved"), and moved into C:\\Data, a folder that also holds the user's files ("shared"), the
record following the moves. The uninstall runs from a copy of setup.exe: the install's own
Installer copy ("installer"), the version folder's root ("version"), the install's root
("root"), the Desktop ("desktop"), a user's folder inside the install ("inside"), an older
version's Installer folder inside the install ("older"), or the downloaded C:\\installer
("downloaded").

What is accepted, exactly, for each run:
- Right after the end (or, for a held run, while the holder still holds): while any file of
  the install is left, its record (the client state's "pv" and uninstall command, and the
  uninstall entry) is there whole; a held run that answers 19 has left neither.
- A run from the copy in the version folder keeps that copy, and so the folder; nothing
  else of it counts as left.
- Once the holder has gone: an uninstall from a fresh copy (C:\\installer\\setup.exe) answers
  19 with the install (its version folder too, also when a stopped run emptied it) and its
  record gone (15 only when the ended run had removed both).
- Then an install of the same version answers 0.
- Every user file planted in and beside the install is there as it was, and so are the
  copies of setup.exe outside the install and those in a user's folder of a moved install.

CI (ctest setup_e2e_uninstall_kill) runs, for the default and the moved install uninstalled
from their Installer copy, every named point and an even spread of the "uninstall entry"
points, each ended one way; and a handful of other combinations, which cover every layout,
every copy, both ways of ending and both kinds of hold. Every point of those two both ways:
  BRELTO_E2E_ALL_POINTS=1 python3 installer/setup/e2e/e2e_harness.py --build-dir out/build \\
      --group uninstall_kill
The whole matrix (every layout x copy x point x way of ending, and every hold), with its
counts printed; BRELTO_E2E_JOBS=<n> runs n prefixes side by side:
  BRELTO_E2E_UNINSTALL_MATRIX=1 BRELTO_E2E_JOBS=3 python3 installer/setup/e2e/e2e_harness.py \\
      --build-dir out/build --group uninstall_kill
"""

import collections
import concurrent.futures
import os
import re

from cases_atomic import HOOK, KILLED_EXIT_CODE
from cases_uninstall import installed_setup, run_installed
from cases_update import move_install
from e2e_harness import CLIENT_STATE, UNINSTALL_ENTRY, check, fresh_prefix, prepared_base

MOVED = r"C:\Apps\Brelto"
SHARED = r"C:\Data"
DOWNLOADED = r"C:\installer\setup.exe"
# A version below every sample version: names the folder of an older version's Installer.
OLDER = "1.0.41.0"
LAYOUTS = ("default", "moved", "shared")
COPIES = ("installer", "version", "root", "desktop", "inside", "older", "downloaded")
# How a run is ended: by the hook's own TerminateProcess, or by SIGKILL to Wine's process of
# it while the hook holds it at the point.
METHODS = ("TerminateProcess", "SIGKILL")
# What another process holds: (kind, path inside the installed version folder).
HOLDS = (("file", "resources.pak"), ("file", r"Locales\en-US.pak"), ("cwd", ""))
HANG_LINE = "Test hook: hanging at point"
NAMED_POINTS = ("before the install files", "uninstall entry", "before the installer files",
                "after moving setup", "before the install record", "after the install record")
# "uninstall entry" points run in CI besides every named point.
CI_ENTRY_POINTS = 3
# The CI's other combinations: (layout, copy, named point, way of ending) or
# (layout, copy, "hold", (kind, path)).
CI_OTHERS = (
    ("shared", "version", "before the installer files", "TerminateProcess"),
    ("shared", "desktop", "hold", HOLDS[0]),
    ("moved", "older", "uninstall entry", "SIGKILL"),
    ("shared", "root", "hold", HOLDS[2]),
    ("default", "desktop", "hold", HOLDS[1]),
    ("moved", "inside", "hold", HOLDS[1]),
    ("shared", "downloaded", "before the install record", "SIGKILL"),
    ("moved", "downloaded", "hold", HOLDS[0]),
    ("shared", "installer", "after moving setup", "TerminateProcess"),
)


def desktop(p):
    return p.windows_path(os.path.join(p.user_dir(), "Desktop"))


def install_of(p, layout):
    """The Windows path of the layout's install folder."""
    return {"default": p.windows_path(p.install_dir()), "moved": MOVED,
            "shared": SHARED}[layout]


def planted(p, layout):
    """The user's files in and beside the layout's install: {Windows path: text}."""
    files = {desktop(p) + r"\notes.txt": "on the desktop"}
    if layout == "default":
        files[p.windows_path(os.path.dirname(p.install_dir())) + r"\notes.txt"] = "beside"
    elif layout == "moved":
        files.update({r"C:\Apps\readme.txt": "beside", MOVED + r"\notes.txt": "mine",
                      MOVED + r"\Downloads\tax_2023.pdf": "my taxes"})
    else:
        files.update({r"C:\beside.txt": "beside", SHARED + r"\tax_2023.pdf": "my taxes",
                      SHARED + r"\photos\beach.jpg": "beach",
                      SHARED + r"\Downloads\letter.txt": "a letter"})
    return files


def layout_base(build, layout):
    """The group's prefix with the first sample version installed in the layout and the
    user's files planted (prepared_base)."""
    def prepare(base):
        code = base.setup(version=build.versions[0])
        check(code == 0, "first install: %d; %s" % (code, base.keep_log("install")))
        if layout != "default":
            move_install(base, install_of(base, layout), build.versions[0])
        for path, text in planted(base, layout).items():
            os.makedirs(os.path.dirname(base.path(path)), exist_ok=True)
            with open(base.path(path), "w") as f:
                f.write(text)
    return prepared_base(build, "layout_" + layout, prepare)


def place_copy(p, layout, copy, version):
    """Puts the copy of setup.exe that the uninstall runs from in place; its Windows path."""
    install = install_of(p, layout)
    own = "%s\\%s\\Installer\\setup.exe" % (install, version)
    path = {"installer": own, "version": "%s\\%s\\setup.exe" % (install, version),
            "root": install + r"\setup.exe", "desktop": desktop(p) + r"\setup.exe",
            "inside": install + r"\Downloads\setup.exe",
            "older": "%s\\%s\\Installer\\setup.exe" % (install, OLDER),
            "downloaded": DOWNLOADED}[copy]
    check(installed_setup(p, "HKCU").lower() == own.lower(), "the record names %s" %
          installed_setup(p, "HKCU"))
    if not os.path.isfile(p.path(path)):
        with open(p.path(own), "rb") as f:
            data = f.read()
        os.makedirs(os.path.dirname(p.path(path)), exist_ok=True)
        with open(p.path(path), "wb") as f:
            f.write(data)
    return path


def kept_copy(layout, copy):
    """Whether the copy is a user's file that stays: outside the install, or in a user's
    folder or at the root of a moved install."""
    return copy in ("desktop", "downloaded") or (layout != "default" and
                                                 copy in ("root", "inside"))


def record(p):
    """What of the install's record is there: (version, uninstall command, entry)."""
    state, entry = p.values_of(("HKCU", CLIENT_STATE, 32), ("HKCU", UNINSTALL_ENTRY, 32))
    return state.get("pv"), state.get("UninstallString"), bool(entry)


def install_files(p, install, version, running):
    """The install's own files that are left: the browser, and its version folder unless all
    it holds is `running`, the copy of setup that ran from it (which stays, with the
    folders it lies in)."""
    left = [] if not os.path.lexists(os.path.join(p.path(install), "vorelund.exe")) else [
        "vorelund.exe"]
    folder = os.path.join(p.path(install), version)
    if os.path.lexists(folder):
        files = [os.path.join(base, name) for base, _, names in os.walk(folder)
                 for name in names]
        if files != [p.path(running)]:
            left.append(version)
    return left


def traced_points(build, layout, copy):
    """The hook points of a whole uninstall of the layout from the copy: [(number, label)]."""
    with fresh_prefix(build, "uninstall_trace_%s_%s" % (layout, copy),
                      source=layout_base(build, layout).dir) as p:
        setup = place_copy(p, layout, copy, build.versions[0])
        code = run_installed(p, setup, "--uninstall", env={HOOK: "kill:100000"})
        check(code == 19, "%s from %s: traced uninstall: %d; %s" % (
            layout, copy, code, p.keep_log("traced")))
        check(not install_files(p, install_of(p, layout), build.versions[0], setup),
              "%s from %s: the traced uninstall left the install" % (layout, copy))
        return [(int(n), label) for n, label in
                re.findall(r"Test hook point (\d+): ([^\r\n]+)", p.log())]


def chosen(points):
    """Every point when asked; else every named point and CI_ENTRY_POINTS of the entries,
    spread evenly, the first and the last among them."""
    entries = [point for point in points if point[1] == "uninstall entry"]
    if os.environ.get("BRELTO_E2E_ALL_POINTS") or len(entries) <= CI_ENTRY_POINTS:
        return points
    step = (len(entries) - 1) / (CI_ENTRY_POINTS - 1)
    keep = {entries[round(i * step)] for i in range(CI_ENTRY_POINTS)}
    return [point for point in points if point[1] != "uninstall entry" or point in keep]


def one_run(build, layout, copy, point, label, how):
    """Ends (or holds) one uninstall of the layout from the copy, finishes it with a fresh
    copy and installs again: the broken promises (empty when all held)."""
    held = how if isinstance(how, tuple) else None
    way = ("held %s %s" % (held[0], held[1])).strip() if held else "point %s (%s) by %s" % (
        point, label, how)
    where = "%s from %s, %s" % (layout, copy, way)
    try:
        return judged_run(build, layout, copy, point, how, held, where,
                          "uninstall_kill_%s_%s_%s" % (layout, copy, re.sub(r"\W+", "_", way)))
    except AssertionError as error:
        return ["%s: %s" % (where, error)]


def judged_run(build, layout, copy, point, how, held, where, name):
    v1 = build.versions[0]
    with fresh_prefix(build, name, source=layout_base(build, layout).dir) as p:
        install = install_of(p, layout)
        setup = place_copy(p, layout, copy, v1)
        files = planted(p, layout)
        whole = record(p)
        if held:
            target = "%s\\%s" % (install, v1) + ("\\" + held[1] if held[1] else "")
            with p.holding(target, held[0]):
                code = run_installed(p, setup, "--uninstall")
                left, now = install_files(p, install, v1, setup), record(p)
            if code == 19 and (left or any(now)):
                return ["%s: answered 19 with %s left and the record %s" % (where, left, now)]
        else:
            if how == "TerminateProcess":
                code = run_installed(p, setup, "--uninstall", env={HOOK: "kill:%s" % point})
                ended = code == KILLED_EXIT_CODE
            else:
                ended = p.run_and_sigkill(HANG_LINE, setup, "--verbose-logging", "--uninstall",
                                          env={HOOK: "hang:%s" % point})
            if not ended:
                return ["%s: the run was not ended there; %s" % (where, p.keep_log("ended"))]
            left, now = install_files(p, install, v1, setup), record(p)
        if left and now != whole:
            return ["%s: stopped with %s left and the record %s" % (where, left, now)]

        before = now
        code = p.run(DOWNLOADED, "--verbose-logging", "--uninstall")
        left, now = install_files(p, install, v1, setup), record(p)
        if left or any(now) or not (code == 19 or (code == 15 and not any(before))):
            return ["%s: the next uninstall answered %d with %s left and the record %s; %s" %
                    (where, code, left, now, p.keep_log("again"))]
        code = p.setup(version=v1)
        if code != 0:
            return ["%s: the install afterwards answered %d; %s" % (where, code,
                                                                   p.keep_log("install"))]
        lost = []
        for path, text in files.items():
            if not os.path.isfile(p.path(path)):
                lost.append(path)
                continue
            with open(p.path(path)) as f:
                if f.read() != text:
                    lost.append(path + " (changed)")
        if kept_copy(layout, copy) and not os.path.isfile(p.path(setup)):
            lost.append(setup)
        if lost:
            return ["%s: the user's files went: %s" % (where, lost)]
        return []


def run_all(build, runs):
    """Runs each (layout, copy, point, label, how) of `runs`, BRELTO_E2E_JOBS at a time;
    {(layout, copy, label, how): [runs, failed]} and the broken promises."""
    counts = collections.OrderedDict()
    failures = []
    jobs = max(1, int(os.environ.get("BRELTO_E2E_JOBS", "1")))
    for layout in sorted({run[0] for run in runs}):
        layout_base(build, layout)  # Made once, before the runs that copy it.
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = pool.map(lambda run: one_run(build, *run), runs)
        for done, ((layout, copy, _, label, how), broken) in enumerate(zip(runs, results), 1):
            if len(runs) > 50:  # The matrix: its progress, for a run that is cut short.
                print("  [%d/%d] %s from %s, %s: %s" % (
                    done, len(runs), layout, copy, described(label, how),
                    "failed" if broken else "ok"), flush=True)
            count = counts.setdefault((layout, copy, label, how), [0, 0])
            count[0] += 1
            count[1] += bool(broken)
            failures += broken
    return counts, failures


def described(label, how):
    """A run's way of ending, for its line: "<point> by <method>" or "held <kind> <path>"."""
    return ("held %s %s" % how).strip() if isinstance(how, tuple) else "%s by %s" % (label,
                                                                                     how)


def print_counts(counts):
    for (layout, copy, label, how), (runs, failed) in counts.items():
        print("  %-8s %-10s %-48s %3d run, %3d failed" % (layout, copy, described(label, how),
                                                         runs, failed), flush=True)
    total = [sum(c[i] for c in counts.values()) for i in (0, 1)]
    print("  all: %d run, %d failed" % tuple(total), flush=True)


def matrix_runs(build):
    """Every layout x copy x traced point x way of ending, and every hold; and the
    combinations whose whole uninstall failed, which have no points."""
    runs, failures = [], []
    for layout in LAYOUTS:
        for copy in COPIES:
            try:
                points = traced_points(build, layout, copy)
            except AssertionError as error:
                failures.append(str(error))
                points = []
            runs += [(layout, copy, point, label, method) for point, label in points
                     for method in METHODS]
            runs += [(layout, copy, None, "hold", hold) for hold in HOLDS]
    return runs, failures


def ci_runs(build):
    """For the default and the moved install from their Installer copy, the chosen points,
    each ended one way in turn (both with BRELTO_E2E_ALL_POINTS); and CI_OTHERS."""
    every = bool(os.environ.get("BRELTO_E2E_ALL_POINTS"))
    runs = []
    for layout in ("default", "moved"):
        points = traced_points(build, layout, "installer")
        labels = {label for _, label in points}
        missing = [label for label in NAMED_POINTS if label not in labels]
        check(not missing, "%s: the uninstall passed no point %s: %s" % (layout, missing,
                                                                         points))
        runs += [(layout, "installer", point, label, method)
                 for index, (point, label) in enumerate(chosen(points))
                 for method in (METHODS if every else (METHODS[index % 2],))]
    for layout, copy, label, how in CI_OTHERS:
        runs.append((layout, copy, None if label == "hold" else label, label, how))
    return runs


def killed_or_held_uninstall_is_finished_by_the_next(build):
    matrix = bool(os.environ.get("BRELTO_E2E_UNINSTALL_MATRIX"))
    runs, failures = matrix_runs(build) if matrix else (ci_runs(build), [])
    counts, broken = run_all(build, runs)
    print_counts(counts)
    failures += broken
    check(not failures, "\n  ".join(["broken promises:"] + failures))


CASES = [killed_or_held_uninstall_is_finished_by_the_next]
