"""setup.exe ended from outside at every hook point of an update (before unpacking, before
the install list, before every top-level item of the list, before the journal's commit,
between the steps after it) never leaves a torn install behind.

What is accepted, exactly:
- Right after the end, the install is complete at the old or the new version
  (cases_atomic.installed_version), or the list was interrupted and its undo journal
  ("Temp\\setup_journal" beside the install directory) is on disk. A torn state without the
  journal fails.
- The next start of setup.exe (here an update again, ended by the hook right after its
  recovery, before it touches anything else) undoes an interrupted list: the install is then
  byte-equal, files and registry of both views, to the snapshot before the update, and the
  old version is complete. Without a journal, the next start changes nothing but removing the
  temporary folder the ended run left.
- After that start no temporary folder or journal is left.

CI (ctest setup_e2e_atomic_kill) runs an even spread of at least 20 points; all of them:
  BRELTO_E2E_ALL_POINTS=1 python3 installer/setup/e2e/e2e_harness.py --build-dir out/build \\
      --group atomic_kill
"""

import ctypes
import os
import re
import struct

from cases_atomic import (KILLED_EXIT_CODE, HOOK, hook_points, installed_base,
                          installed_version, not_run_output)
from cases_uninstall import installed_setup, run_installed
from cases_update import move_install
from e2e_harness import (check, diff, file_version, fresh_prefix, registry_snapshot,
                         tree_digest)

CI_POINTS = 20
# A user-level install writes only below HKEY_CURRENT_USER (both views are compared); the
# machine hive is compared by cases_atomic.py, and dumping it costs seconds per snapshot.
ROOTS = ("HKCU",)


def spread(points):
    """All points when asked, else an even spread of CI_POINTS that keeps the first and the
    last."""
    if os.environ.get("BRELTO_E2E_ALL_POINTS") or len(points) <= CI_POINTS:
        return points
    step = (len(points) - 1) / (CI_POINTS - 1)
    return [points[round(i * step)] for i in range(CI_POINTS)]


def install_parent(p):
    return os.path.dirname(p.install_dir())


def killed_update_leaves_one_version(build):
    v1, v2 = build.versions[0], build.versions[1]
    base = installed_base(build)
    points = hook_points(build, base)
    check(len(points) >= 20, "only %d hook points" % len(points))
    chosen = spread(points)
    check(len(chosen) >= 20, "only %d points chosen" % len(chosen))
    failures = []
    interrupted = 0
    registry_before = files_before = None
    for point, label in chosen:
        where = "point %d (%s)" % (point, label)
        with fresh_prefix(build, "atomic_kill_%d" % point, source=base.dir) as p:
            if registry_before is None:  # Every prefix starts as a copy of the base.
                registry_before = registry_snapshot(p, ROOTS)
                files_before = tree_digest(p.install_dir(), not_run_output)
            code = p.setup(version=v2, env={HOOK: "kill:%d" % point})
            check(code == KILLED_EXIT_CODE, "the run was not ended at %d: %d" %
                  (point, code))
            temp = os.path.join(install_parent(p), "Temp")
            journal = os.path.isfile(os.path.join(temp, "setup_journal"))
            registry_killed = registry_snapshot(p, ROOTS)
            version, why = installed_version(p, registry_killed)
            if not journal and version not in (v1, v2):
                failures.append("%s: torn without a journal: %s" % (where, why))
                continue
            interrupted += journal
            files_killed = tree_digest(p.install_dir(), not_run_output)

            # The next start: it recovers, and the hook ends it right after.
            code = p.setup(version=v2, env={HOOK: "kill:1"})
            check(code == KILLED_EXIT_CODE, "the next start was not ended: %d" % code)
            registry_after = registry_snapshot(p, ROOTS)
            version, why = installed_version(p, registry_after)
            if version not in (v1, v2):
                failures.append("%s: torn after recovery: %s" % (where, why))
                continue
            if os.path.exists(temp):
                failures.append("%s: left %s" % (where, os.listdir(temp)))
            expected = ((registry_before, files_before) if journal else
                        (registry_killed, files_killed))
            files_after = tree_digest(p.install_dir(), not_run_output)
            if registry_after != expected[0]:
                failures.append("%s: registry after recovery:\n%s" %
                                (where, diff(expected[0], registry_after)))
            if files_after != expected[1]:
                failures.append("%s: files after recovery:\n%s" %
                                (where, diff(expected[1], files_after)))
            if journal and "undoing its" not in p.log():
                failures.append("%s: no recovery line in the log" % where)
    check(interrupted > 0, "no point ended inside the install list")
    check(not failures, "\n  ".join(["broken promises:"] + failures))


def update_after_recovery_completes(build):
    """The updater's retry after a run ended in the middle of the list updates for real: the
    state it starts from is the recovered old version (status 2, not a repair)."""
    v2 = build.versions[1]
    base = installed_base(build)
    points = [n for n, label in hook_points(build, base) if label == "install item"]
    point = points[len(points) // 2]
    with fresh_prefix(build, "atomic_retry", source=base.dir) as p:
        check(p.setup(version=v2, env={HOOK: "kill:%d" % point}) == KILLED_EXIT_CODE,
              "the run was not ended")
        check(p.setup(version=v2) == 0, "the retried update failed")
        check(p.values("HKCU", r"Software\Vorelund").get("InstallerError") == "dword:2",
              "the retry was no update from the old version")
        version, why = installed_version(p)
        check(version == v2, "after the retry: " + why)


def damaged_journal_is_kept_aside(build):
    """A journal that cannot be trusted is refused with a clear log line and kept aside, with
    the temporary folder it lay in, byte for byte; it never stops the update that follows. A
    file where that folder goes is kept aside as well, and the uninstall removes only the
    folder setup kept aside."""
    v2, v3 = build.versions[1], build.versions[2]
    base = installed_base(build)
    with fresh_prefix(build, "atomic_damaged", source=base.dir) as p:
        temp = os.path.join(install_parent(p), "Temp")
        os.makedirs(temp, exist_ok=True)
        with open(os.path.join(temp, "setup_journal"), "wb") as f:
            f.write(b"BRJ1 not a whole journal")
        code = p.setup(version=v2)
        check(code == 0, "exit code of the update after a damaged journal: %d" % code)
        log = p.log()
        check("Refusing the install journal" in log, "no refusal line in the log")
        check("Kept the damaged install journal aside" in log, "no keep-aside line in the log")
        kept = os.path.join(install_parent(p), "Temp.damaged.0", "setup_journal")
        with open(kept, "rb") as f:
            check(f.read() == b"BRJ1 not a whole journal", "the kept journal was changed")
        version, why = installed_version(p)
        check(version == v2, "after the update: " + why)

        # A file named "Temp" where the working folder goes is kept aside too, and the
        # update goes on (it used to end every update with status 11).
        parent = install_parent(p)
        users = os.path.join(parent, "Temp.damaged.5")
        os.makedirs(users)
        with open(os.path.join(users, "notes.txt"), "w") as f:
            f.write("mine")
        with open(os.path.join(parent, "Temp"), "w") as f:
            f.write("a file of the user's")
        code = p.setup(version=v3)
        check(code == 0, "update beside a file named Temp: %d; %s" % (code, p.keep_log("v3")))
        check("was a file, not a folder: kept it aside" in p.log(), "no line for the file")
        with open(os.path.join(parent, "Temp.damaged.1")) as f:
            check(f.read() == "a file of the user's", "the file named Temp was changed")

        # The uninstall takes the folder setup kept aside, proven by its record, and leaves
        # what is merely named like one.
        code = run_installed(p, installed_setup(p, "HKCU"), "--uninstall")
        check(code == 19, "uninstall exit code %d" % code)
        check(not os.path.exists(os.path.join(parent, "Temp.damaged.0")),
              "the uninstall left the folder setup kept aside")
        check(os.path.isfile(os.path.join(users, "notes.txt")), "the user's folder went")
        check(os.path.isfile(os.path.join(parent, "Temp.damaged.1")), "the user's file went")


def killed_update_of_a_moved_install_leaves_no_working_folder(build):
    """An install moved elsewhere (its record following) whose update is ended after its
    working folder was made: the next run removes that folder, known by the record the ended
    run wrote into it, both when the run made "Temp" itself (which goes too while nothing
    else came into it, and stays with what others put there later) and when it worked in a
    folder of its own inside a "Temp" of the user's, which keeps what it held."""
    v1, v2, v3 = build.versions[0], build.versions[1], build.versions[2]
    base = installed_base(build)
    with fresh_prefix(build, "atomic_moved", source=base.dir) as p:
        move_install(p, r"C:\Apps\Brelto", v1)
        temp = p.path(r"C:\Apps\Temp")
        # A whole update of the moved install gives the hook points of the next one.
        code = p.setup(version=v2, env={HOOK: "kill:100000"})
        check(code == 0, "update of the moved install: %d; %s" % (code, p.keep_log("v2")))
        points = re.findall(r"Test hook point (\d+): ([^\r\n]+)", p.log())
        unpacking = [int(n) for n, label in points if label == "before unpacking"]
        items = [int(n) for n, label in points if label == "install item"]
        check(unpacking and items, "hook points: %s" % points[:5])
        check(not os.path.exists(temp), "the whole update left %s" % temp)

        # Ended with the unpacked archive in place: "Temp" is the run's own.
        code = p.setup(version=v3, env={HOOK: "kill:%d" % items[0]})
        check(code == KILLED_EXIT_CODE, "the run was not ended: %d" % code)
        check(os.path.isdir(temp), "the ended run left no working folder to test")
        code = p.setup(version=v3, env={HOOK: "kill:1"})
        check(code == KILLED_EXIT_CODE, "the next start was not ended: %d" % code)
        check(not os.path.exists(temp), "left %s" % (
            os.listdir(temp) if os.path.isdir(temp) else temp))

        # The ended run's record covers what it made, not what others put into its "Temp"
        # later: another program's folder and the user's file stay, with the "Temp".
        code = p.setup(version=v3, env={HOOK: "kill:%d" % items[0]})
        check(code == KILLED_EXIT_CODE, "the run was not ended: %d" % code)
        theirs = {os.path.join("OtherApp", "cache.db"): "another program's",
                  "report_draft.txt": "the user's draft"}
        for name, text in theirs.items():
            os.makedirs(os.path.dirname(os.path.join(temp, name)), exist_ok=True)
            with open(os.path.join(temp, name), "w") as f:
                f.write(text)
        code = p.setup(version=v3, env={HOOK: "kill:1"})
        check(code == KILLED_EXIT_CODE, "the next start was not ended: %d" % code)
        left = sorted(os.listdir(temp)) if os.path.isdir(temp) else "deleted"
        check(left == ["OtherApp", "report_draft.txt"],
              "left in %s: %s; %s" % (temp, left, p.keep_log("theirs")))

        # A "Temp" of the user's: the ended run worked in a folder of its own inside it.
        notes = os.path.join(temp, "notes.txt")
        with open(notes, "w") as f:
            f.write("mine")
        code = p.setup(version=v3, env={HOOK: "kill:%d" % (unpacking[0] + 1)})
        check(code == KILLED_EXIT_CODE, "the second run was not ended: %d" % code)
        check(len(os.listdir(temp)) > 3, "the ended run left nothing in %s" % temp)
        code = p.setup(version=v3)
        check(code == 0, "the update after it: %d; %s" % (code, p.keep_log("v3")))
        check(sorted(os.listdir(temp)) == ["OtherApp", "notes.txt", "report_draft.txt"],
              "left %s" % os.listdir(temp))
        with open(notes) as f:
            check(f.read() == "mine", "the user's notes changed")
        for name, text in theirs.items():
            with open(os.path.join(temp, name)) as f:
                check(f.read() == text, "%s changed" % name)


class CreatedNames:
    """The names created in, or moved into, one host folder (not below it) while it is
    watched: Linux's inotify, read through the C library. Nothing is missed, however short
    the entry lived."""

    IN_MOVED_TO = 0x80
    IN_CREATE = 0x100

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        check(self.fd >= 0, "inotify_init1: errno %d" % ctypes.get_errno())
        watch = self.libc.inotify_add_watch(self.fd, os.fsencode(folder),
                                            self.IN_CREATE | self.IN_MOVED_TO)
        check(watch >= 0, "inotify_add_watch %s: errno %d" % (folder, ctypes.get_errno()))
        self.seen = []

    def names(self):
        while True:
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                return list(self.seen)
            at = 0
            while at + 16 <= len(data):
                _, mask, _, length = struct.unpack_from("iIII", data, at)
                check(not mask & 0x4000, "the watch's queue overflowed")  # IN_Q_OVERFLOW
                name = data[at + 16:at + 16 + length].split(b"\0", 1)[0]
                self.seen.append(os.fsdecode(name))
                at += 16 + length

    def close(self):
        os.close(self.fd)


def killed_update_of_a_moved_install_writes_no_journal_file_into_a_users_temp(build):
    """Beside a moved install, the journal of an update lies in a "Temp" of the user's. Each
    write of it goes through a temporary file in the run's own working folder, and the
    recovery's through a folder of its own: nothing but those folders and the journal is ever
    made in the user's folder, so a run ended in the middle of a write (a TerminateProcess
    kill) leaves nothing there that outlives the next run. The writes used to make
    "<guid>.tmp" files in the user's "Temp" itself, which such kills left for good."""
    v1, v2 = build.versions[0], build.versions[1]
    base = installed_base(build)
    with fresh_prefix(build, "atomic_moved_journal_writes", source=base.dir) as p:
        moved = move_install(p, r"C:\Apps\Brelto", v1)
        temp = p.path(r"C:\Apps\Temp")
        os.makedirs(temp)
        with open(os.path.join(temp, "notes.txt"), "w") as f:
            f.write("mine")
        watch = CreatedNames(temp)
        try:
            code = p.setup(version=v2, env={HOOK: "kill:before the journal commit"})
            check(code == KILLED_EXIT_CODE, "the run was not ended: %d" % code)
            check(os.path.isfile(os.path.join(temp, "setup_journal")),
                  "the ended run left no journal to recover")
            code = p.setup(version=v2)
            check(code == 0, "the update after it: %d; %s" % (code, p.keep_log("v2")))
            check("undoing its" in p.log(), "no recovery line in the log")
            created = watch.names()
        finally:
            watch.close()
        strays = sorted({n for n in created
                         if n != "setup_journal" and not re.fullmatch(r"setup\d+_\d+", n)})
        check(not strays, "made in the user's Temp: %d names, %s" % (len(strays), strays[:5]))
        check(sorted(os.listdir(temp)) == ["notes.txt"], "left %s" % sorted(os.listdir(temp)))
        check(file_version(os.path.join(moved, "vorelund.exe")) == v2, "vorelund.exe")


def kept_aside_copies(temp, target):
    """The folders in `temp` that setup kept aside for `target`, by their record."""
    own = []
    for name in sorted(os.listdir(temp)):
        record = os.path.join(temp, name, "setup_kept_aside")
        if name.startswith("setup_journal.damaged.") and os.path.isfile(record):
            with open(record) as f:
                lines = f.read().split("\n")
            if len(lines) > 2 and lines[2] == target.upper():
                own.append(name)
    return own


def tree(top, skip=()):
    """Every file below `top` with its bytes, and every folder, by relative path; the top
    entries named in `skip` left out."""
    found = {}
    for base, dirs, files in os.walk(top):
        rel = os.path.relpath(base, top)
        if rel.split(os.sep)[0] in skip:
            continue
        found[rel] = "<dir>"
        for name in files:
            if rel == "." and name in skip:
                continue
            with open(os.path.join(base, name), "rb") as f:
                found[os.path.join(rel, name)] = f.read()
    return found


def damaged_journal_copies_beside_a_moved_install_never_stop_a_run(build):
    """Beside a moved install, a damaged journal is kept aside alone in a folder setup makes
    for it in the user's "Temp" and marks with its record. Only the newest three of setup's
    own stay, the uninstall removes them, and names that others took (copies an older setup
    kept aside as plain files, the user's folders, copies of another install's journal),
    however many, never stop an update or the uninstall and are never touched. With 100 such
    names every update used to exit 7 and the uninstall 20."""
    v1, v2, v3 = build.versions[0], build.versions[1], build.versions[2]
    base = installed_base(build)
    with fresh_prefix(build, "atomic_moved_damaged_copies", source=base.dir) as p:
        moved = move_install(p, r"C:\Apps\Brelto", v1)
        temp = p.path(r"C:\Apps\Temp")
        os.makedirs(temp)
        record = "Brelto setup kept-aside folder\n%s\n%s\n"
        own_before = []
        for n in range(100):
            name = "setup_journal.damaged.%d" % n
            path = os.path.join(temp, name)
            if n % 4 == 0:  # A plain copy, as an older setup kept one aside.
                with open(path, "wb") as f:
                    f.write(b"BRJ1 old copy")
                continue
            os.makedirs(path)
            if n % 4 == 1:  # A folder of the user's.
                with open(os.path.join(path, "notes.txt"), "w") as f:
                    f.write("mine")
                continue
            with open(os.path.join(path, "setup_journal"), "wb") as f:
                f.write(b"BRJ1 kept earlier")
            # Kept aside for another install, or for this one by an earlier run.
            target = r"C:\Apps\Other" if n % 4 == 2 else r"C:\Apps\Brelto"
            with open(os.path.join(path, "setup_kept_aside"), "w", newline="") as f:
                f.write(record % (("C:\\Apps\\Temp\\" + name).upper(), target.upper()))
            if n % 4 == 3:
                own_before.append(name)
        check(kept_aside_copies(temp, r"C:\Apps\Brelto") == sorted(own_before),
              "the planted copies of setup's own are not told apart")
        theirs = tree(temp, skip=own_before)

        runs = [(v2, b"BRJ1 torn 1"), (v2, b"BRJ1 torn 2"), (v3, b"BRJ1 torn 3")]
        for version, torn in runs:
            with open(os.path.join(temp, "setup_journal"), "wb") as f:
                f.write(torn)
            code = p.setup(version=version)
            check(code == 0, "update to %s after a torn journal: %d; %s" %
                  (version, code, p.keep_log(torn.decode()[-1])))
            own = kept_aside_copies(temp, r"C:\Apps\Brelto")
            check(len(own) <= 3, "%d copies of setup's own stay: %s" % (len(own), own))
        own = kept_aside_copies(temp, r"C:\Apps\Brelto")
        journals = set()
        for name in own:
            with open(os.path.join(temp, name, "setup_journal"), "rb") as f:
                journals.add(f.read())
        check(journals == {torn for _, torn in runs}, "kept: %s" % sorted(journals))
        check(tree(temp, skip=own) == theirs, "the names others took were touched")
        check(file_version(os.path.join(moved, "vorelund.exe")) == v3, "vorelund.exe")

        code = run_installed(p, installed_setup(p, "HKCU"), "--uninstall")
        check(code == 19, "uninstall exit code %d; %s" % (code, p.keep_log("uninstall")))
        check(not kept_aside_copies(temp, r"C:\Apps\Brelto"),
              "the uninstall left %s" % kept_aside_copies(temp, r"C:\Apps\Brelto"))
        check(tree(temp) == theirs, "the uninstall touched the names others took")


CASES = [killed_update_leaves_one_version, update_after_recovery_completes,
         damaged_journal_is_kept_aside, killed_update_of_a_moved_install_leaves_no_working_folder,
         killed_update_of_a_moved_install_writes_no_journal_file_into_a_users_temp,
         damaged_journal_copies_beside_a_moved_install_never_stop_a_run]
