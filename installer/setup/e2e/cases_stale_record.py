"""Installs over a record whose install is no longer what it says: the version folder's setup
gone, the install's files left as an ended uninstall leaves them, the stored downgrade
clean-up command naming a program that is not there. Installing the same version or a newer
one must succeed and leave a record of its own, naming programs that exist."""

import os
import shutil

from cases_update import move_install
from e2e_harness import (CLIENT_STATE, UNINSTALL_ENTRY, check, file_version, fresh_prefix,
                         installed_prefix)


def version_setup(p, version):
    return os.path.join(p.install_dir(), version, "Installer", "setup.exe")


def setup_gone_from_the_version_folder(p, v1):
    """The browser stays; only the version folder's own setup is gone (a user or a cleaner
    deleted it)."""
    os.remove(version_setup(p, v1))


def left_as_an_ended_uninstall(p, v1):
    """An uninstall ended after the browser's files went and setup moved its own copy out of
    the Installer folder: the record, and the uninstall entry naming a missing setup, stay."""
    install_dir = p.install_dir()
    for name in os.listdir(install_dir):
        path = os.path.join(install_dir, name)
        if os.path.isfile(path):
            os.remove(path)
    temp = os.path.join(os.path.dirname(install_dir), "Temp")
    os.makedirs(temp, exist_ok=True)
    os.rename(version_setup(p, v1), os.path.join(temp, "setup.exe"))


def moved_install_left_as_an_ended_uninstall(p, v1):
    """The same, for an install moved into a folder that also holds the user's files (its
    record following): the new install goes to the program's own place, and the folder keeps
    what is left in it."""
    moved = move_install(p, r"C:\Apps\Brelto", v1)
    notes = os.path.join(moved, "notes.txt")
    with open(notes, "w") as f:
        f.write("mine")
    for name in os.listdir(moved):
        path = os.path.join(moved, name)
        if os.path.isfile(path) and path != notes:
            os.remove(path)
    os.rename(os.path.join(moved, v1, "Installer", "setup.exe"),
              os.path.join(moved, "setup.exe"))
    return lambda: check(os.path.isfile(notes) and os.path.isdir(os.path.join(moved, v1)),
                         "the moved folder lost what was left in it")


def cleanup_program_missing(p, v1):
    """The install is whole, but its stored clean-up command names a setup elsewhere that is
    not there (an install moved back, a copy deleted)."""
    del v1
    p.set_value("HKCU", CLIENT_STATE, "DowngradeCleanupCommand",
                r'"C:\Gone\Installer\setup.exe" --cleanup-for-downgrade-version=$1 '
                r'--cleanup-for-downgrade-operation=$2')


def program_of(value, whole):
    """The program a stored value ("sz:...") names: the whole text, or a command line's
    first (maybe quoted) word."""
    check(value and value.startswith("sz:"), "no value: %r" % value)
    text = value[3:]
    if whole:
        return text
    if text.startswith('"'):
        return text[1:text.index('"', 1)]
    return text.split(" ", 1)[0]


def check_record_taken_over(p, version):
    state, entry = p.values_of(("HKCU", CLIENT_STATE, 32), ("HKCU", UNINSTALL_ENTRY, 32))
    check(state.get("pv") == "sz:" + version, "pv %r" % state.get("pv"))
    check(file_version(os.path.join(p.install_dir(), "vorelund.exe")) == version,
          "vorelund.exe is not %s" % version)
    for what, value, whole in (("the uninstall command", state.get("UninstallString"), True),
                               ("the clean-up command", state.get("DowngradeCleanupCommand"),
                                False),
                               ("the uninstall entry", entry.get("UninstallString"), False)):
        program = program_of(value, whole)
        check(program.lower() == p.windows_path(version_setup(p, version)).lower(),
              "%s names %s" % (what, program))
        check(os.path.isfile(p.path(program)), "%s names a missing %s" % (what, program))


def make_case(layout, newer):
    def case(build):
        v1 = build.versions[0]
        version = build.versions[1] if newer else v1
        with installed_prefix(build, case.__name__) as p:
            check_after = layout(p, v1)
            code = p.setup(version=version)
            check(code == 0, "exit code of the install of %s: %d; %s" % (
                version, code, p.keep_log("install")))
            check_record_taken_over(p, version)
            check("Launching downgrade cleanup process" not in p.log(),
                  "a clean-up ran over a record whose setup is gone")
            if check_after:
                check_after()
    case.__name__ = "%s_then_%s" % (layout.__name__, "newer" if newer else "same")
    return case


def stale_system_level_record_then_user_level_install(build):
    """A system-level install whose folder was deleted leaves its record; a user-level install
    (which a system-level install present would turn away) goes on and records itself."""
    v1 = build.versions[0]
    with fresh_prefix(build, "stale_system_level_record") as p:
        check(p.setup("--system-level", version=v1) == 0, "system-level install")
        # While it is there, it turns the user-level install away (3, existing launched).
        code = p.setup(version=v1)
        check(code == 3, "exit code of a user-level install beside a system-level one: %d" % code)
        check(not os.path.exists(p.install_dir()), "a user-level install was made")
        shutil.rmtree(p.install_dir(system_level=True))
        check("pv" in p.values("HKLM", CLIENT_STATE), "the system-level record went")
        code = p.setup(version=v1)
        check(code == 0, "exit code of the user-level install: %d; %s" % (
            code, p.keep_log("install")))
        check_record_taken_over(p, v1)


CASES = [make_case(layout, newer)
         for layout in (setup_gone_from_the_version_folder, left_as_an_ended_uninstall,
                        moved_install_left_as_an_ended_uninstall, cleanup_program_missing)
         for newer in (False, True)] + [stale_system_level_record_then_user_level_install]
