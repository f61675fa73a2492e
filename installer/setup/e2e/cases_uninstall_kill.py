"""An uninstall ended from outside (TerminateProcess, or SIGKILL to Wine's process) at every
hook point it passes (before its files, before each entry of the install it deletes, before
its installer files, after moving setup out, around its record) is finished by running it
again, or the run again reports a failure and keeps the record; the browser is never left
without a record naming it.

What is accepted, exactly, for an install in the program's own directory and for one moved
to C:\\Apps\\Brelto with its record following:
- Right after the end: while any file of the install is left, its record (the client
  state's "pv" and uninstall command, and the uninstall entry) is there whole.
- The uninstall run again (the same setup.exe when it is still there, else the setup.exe
  the install came from): it answers 19 with the install and its record gone, or it answers
  a failure and the record is there whole.

CI (ctest setup_e2e_uninstall_kill) runs every named point and an even spread of the
"uninstall entry" points, each ended one way; all of them, each both ways:
  BRELTO_E2E_ALL_POINTS=1 python3 installer/setup/e2e/e2e_harness.py --build-dir out/build \\
      --group uninstall_kill
"""

import os
import re

from cases_atomic import HOOK, KILLED_EXIT_CODE
from cases_uninstall import installed_setup, run_installed
from cases_update import move_install
from e2e_harness import (CLIENT_STATE, UNINSTALL_ENTRY, check, fresh_prefix, installed_base,
                         prepared_base)

MOVED = r"C:\Apps\Brelto"
# How a run is ended: by the hook's own TerminateProcess, or by SIGKILL to Wine's process of
# it while the hook holds it at the point. CI ends each point one way, taking turns.
METHODS = ("TerminateProcess", "SIGKILL")
HANG_LINE = "Test hook: hanging at point"
# "uninstall entry" points run in CI besides every named point.
CI_ENTRY_POINTS = 3


def moved_base(build):
    """The group's prefix with the first sample version installed and moved to MOVED, its
    record following (prepared_base)."""
    def install_and_move(base):
        code = base.setup(version=build.versions[0])
        check(code == 0, "first install: %d; %s" % (code, base.keep_log("install")))
        move_install(base, MOVED, build.versions[0])
    return prepared_base(build, "moved_v1", install_and_move)


def record(p):
    """What of the install's record is there: (version, uninstall command, entry)."""
    state, entry = p.values_of(("HKCU", CLIENT_STATE, 32), ("HKCU", UNINSTALL_ENTRY, 32))
    return state.get("pv"), state.get("UninstallString"), bool(entry)


def install_files(install, version):
    """The install's own files that are left: the browser and its version folder."""
    return [name for name in ("vorelund.exe", version)
            if os.path.lexists(os.path.join(install, name))]


def traced_points(build, base, install):
    """The hook points of a whole uninstall from `base`: [(number, label)]."""
    with fresh_prefix(build, base.name + "_trace", source=base.dir) as p:
        code = run_installed(p, installed_setup(p, "HKCU"), "--uninstall",
                             env={HOOK: "kill:100000"})
        check(code == 19, "traced uninstall: %d; %s" % (code, p.keep_log("traced")))
        check(not install_files(install(p), build.versions[0]), "the traced uninstall left "
              "the install")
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


def sweep(build, base, install, name):
    """Ends the uninstall of `base`'s install at each chosen point, runs it again, and
    judges both states; the broken promises."""
    v1 = build.versions[0]
    points = traced_points(build, base, install)
    labels = {label for _, label in points}
    for label in ("before the install files", "uninstall entry", "before the installer files",
                  "after moving setup", "before the install record", "after the install record"):
        check(label in labels, "%s: the uninstall passed no point %r: %s" % (name, label, points))
    failures = []
    every = bool(os.environ.get("BRELTO_E2E_ALL_POINTS"))
    runs = [(point, label, method) for index, (point, label) in enumerate(chosen(points))
            for method in (METHODS if every else (METHODS[index % 2],))]
    for point, label, method in runs:
        where = "%s, point %d (%s) by %s" % (name, point, label, method)
        with fresh_prefix(build, "uninstall_kill_%s_%d_%s" % (name, point, method),
                          source=base.dir) as p:
            whole = record(p)
            setup = installed_setup(p, "HKCU")
            if method == "TerminateProcess":
                code = run_installed(p, setup, "--uninstall", env={HOOK: "kill:%d" % point})
                check(code == KILLED_EXIT_CODE, "%s: the run was not ended: %d" % (where, code))
            else:
                check(p.run_and_sigkill(HANG_LINE, setup, "--verbose-logging", "--uninstall",
                                        env={HOOK: "hang:%d" % point}),
                      "%s: the run did not reach the point; %s" % (where, p.keep_log("hang")))
            left = install_files(install(p), v1)
            if left and record(p) != whole:
                failures.append("%s: ended with %s left and the record %s" %
                                (where, left, record(p)))
                continue

            # Run again: the same setup.exe while it is there, else the one it came from.
            again = setup if os.path.isfile(p.path(setup)) else r"C:\installer\setup.exe"
            code = run_installed(p, again, "--uninstall")
            left = install_files(install(p), v1)
            now = record(p)
            if code == 19 or not any(now):
                # Finished, by this run or by the ended one (then this one finds nothing).
                if left or any(now) or code not in (15, 19):
                    failures.append("%s: run again, %d with %s left and the record %s; %s" %
                                    (where, code, left, now, p.keep_log("again")))
            elif now != whole:
                failures.append("%s: run again, %d with the record %s (was %s); %s" %
                                (where, code, now, whole, p.keep_log("again")))
    return failures


def killed_uninstall_is_finished_by_the_next(build):
    failures = sweep(build, installed_base(build), lambda p: p.install_dir(), "default")
    failures += sweep(build, moved_base(build), lambda p: p.path(MOVED), "moved")
    check(not failures, "\n  ".join(["broken promises:"] + failures))


CASES = [killed_uninstall_is_finished_by_the_next]
