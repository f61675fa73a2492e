"""The install's main promise: an update either happens whole or not at all.

A failure injected into a late work item of an update rolls everything back: registry of
both views and files byte-equal to the snapshot before. The failure comes from the test
build's hook (installer/setup/internal/setup_test_hook.h). The companion group
cases_atomic_kill.py ends setup.exe at the hook points instead, and judges the install after
the next start of setup.exe has recovered it.
"""

import os
import re

from e2e_harness import (CLIENT_STATE, UNINSTALL_ENTRY, check, diff, file_version,
                         fresh_prefix, installed_base, registry_snapshot, tree_digest)

HOOK = "BRELTO_SETUP_TEST_HOOK"
KILLED_EXIT_CODE = 99


def not_run_output(rel):
    # The run's own histogram file is written into the install whatever the outcome.
    return "SetupMetrics" in rel.split(os.sep) and rel.endswith(".pma")


_HOOK_POINTS = {}


def hook_points(build, base):
    """The hook points of an update from `base`, in order: [(number, label)]; traced once per
    base. The traced run's prefix is named after `base`, so groups running side by side never
    share it."""
    if base.dir not in _HOOK_POINTS:
        with fresh_prefix(build, base.name + "_trace", source=base.dir) as p:
            code = p.setup(version=build.versions[1], env={HOOK: "kill:100000"})
            if code != 0:
                raise AssertionError("traced update: %d; %s" % (code, p.keep_log("traced")))
            points = re.findall(r"Test hook point (\d+): ([^\r\n]+)", p.log())
            _HOOK_POINTS[base.dir] = [(int(n), label) for n, label in points]
    return list(_HOOK_POINTS[base.dir])


def installed_version(p, registry=None):
    """The version the install is complete and consistent at, or None and an explanation.
    `registry`: a registry_snapshot of HKCU taken since the last run, read instead of asking
    the probe again.

    Complete means: vorelund.exe is there and its file version is the client state's "pv";
    no staged new_brelto.exe is left; that version's directory holds its resources, locale,
    setup copy and notification helper; the uninstall entry's DisplayVersion and the
    UninstallString name the same version. Nothing else passes: the staged in-use state is
    not produced by these cases (the browser is closed) and is not accepted here."""
    install_dir = p.install_dir()
    exe = os.path.join(install_dir, "vorelund.exe")
    if not os.path.isfile(exe):
        return None, "no vorelund.exe"
    version = file_version(exe)
    if registry is None:
        state, entry = p.values_of(("HKCU", CLIENT_STATE, 32), ("HKCU", UNINSTALL_ENTRY, 32))
    else:
        state, entry = (registry.get("32:HKCU\\" + key, {})
                        for key in (CLIENT_STATE, UNINSTALL_ENTRY))
    if state.get("pv") != "sz:" + str(version):
        return None, "vorelund.exe is %s but pv is %s" % (version, state.get("pv"))
    if os.path.exists(os.path.join(install_dir, "new_brelto.exe")):
        return None, "a staged executable is left"
    for rel in ("resources.pak", os.path.join("Locales", "en-US.pak"),
                os.path.join("Installer", "setup.exe"), "notification_helper.exe"):
        if not os.path.isfile(os.path.join(install_dir, version, rel)):
            return None, "version %s lacks %s" % (version, rel)
    if entry.get("DisplayVersion") != "sz:" + version:
        return None, "uninstall entry says %s, executable %s" % (entry.get("DisplayVersion"),
                                                                 version)
    if "\\%s\\Installer\\setup.exe" % version not in state.get("UninstallString", ""):
        return None, "UninstallString %s does not name version %s" % (
            state.get("UninstallString"), version)
    return version, ""


def failure_in_late_item_rolls_back(build):
    v2 = build.versions[1]
    base = installed_base(build)
    points = hook_points(build, base)
    items = [n for n, label in points if label == "install item"]
    check(len(items) >= 20, "only %d install items" % len(items))
    # The last item of the list, and one a few items before it.
    for point in (items[-1], items[-4]):
        with fresh_prefix(build, "atomic_fail_%d" % point, source=base.dir) as p:
            registry_before = registry_snapshot(p)
            files_before = tree_digest(os.path.dirname(p.install_dir()), not_run_output)
            code = p.setup(version=v2, env={HOOK: "fail:%d" % point})
            check(code == 7, "exit code with a failing item %d: %d" % (point, code))
            registry_after = registry_snapshot(p)
            check(registry_after == registry_before,
                  "registry differs after rollback at %d:\n%s" %
                  (point, diff(registry_before, registry_after)))
            files_after = tree_digest(os.path.dirname(p.install_dir()), not_run_output)
            check(files_after == files_before, "files differ after rollback at %d:\n%s" %
                  (point, diff(files_before, files_after)))
            log = p.log()
            check("Install failed, rolling back" in log and "Rollback complete." in log,
                  "no rollback lines in the log")


def hook_point_chosen_by_name(build):
    """A point named in the hook ends the run there, however many points come before it (the
    benchmarks stop after the unpack this way); nothing of the install list runs."""
    with fresh_prefix(build, "atomic_hook_by_name") as p:
        code = p.setup(version=build.versions[0], env={HOOK: "kill:before the install list"})
        check(code == KILLED_EXIT_CODE, "exit code %d" % code)
        points = re.findall(r"Test hook point (\d+): ([^\r\n]+)", p.log())
        check(points and points[-1][1] == "before the install list",
              "points passed: %s" % points)
        check(len(points) >= 3 and all(label != "install item" for _, label in points),
              "points passed: %s" % points)
        check(not os.path.exists(os.path.join(p.install_dir(), "vorelund.exe")),
              "the install went on past its hook point")


CASES = [failure_in_late_item_rolls_back, hook_point_chosen_by_name]
