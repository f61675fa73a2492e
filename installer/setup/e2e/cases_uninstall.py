"""Uninstall at both levels, and the two children that setup starts of itself and waits for:
the shortcut child (`create-shortcuts`, 73) and the downgrade clean-up child (67 / 69), each
run as the real setup.exe."""

import os
import re

from cases_atomic import HOOK, KILLED_EXIT_CODE
from cases_update import move_install
from e2e_harness import (ACTIVE_SETUP, CLIENT_STATE, UNINSTALL_ENTRY, check, fresh_prefix,
                         installed_prefix)

SHORTCUT = "Tamsolin.lnk"


def shortcuts(p):
    """The browser's shortcuts in the prefix (paths relative to drive_c)."""
    found = []
    for base in ("users", "ProgramData"):
        for root, _, files in os.walk(os.path.join(p.c, base)):
            found += [os.path.relpath(os.path.join(root, f), p.c) for f in files
                      if f == SHORTCUT]
    return sorted(found)


def user_data(p):
    return os.path.join(p.user_dir(), "AppData", "Local", "Vorelund", "Vorelund", "User Data")


def make_profile(p):
    preferences = os.path.join(user_data(p), "Default", "Preferences")
    os.makedirs(os.path.dirname(preferences), exist_ok=True)
    with open(preferences, "w") as f:
        f.write("{}")
    return preferences


def installed_setup(p, root):
    """The installed copy of setup that the uninstall entry runs."""
    program = p.values(root, CLIENT_STATE, 32).get("UninstallString", "")
    check(program.startswith("sz:"), "no UninstallString: %r" % program)
    return program[3:]


def run_installed(p, program, *args, env=None):
    """Runs `program` (a path that may hold blanks) with `args` (and `env` added to the
    environment); the whole exit code."""
    return p.run(program, "--verbose-logging", *args, env=env)


def check_uninstalled(p, root, install_dir):
    check(not os.path.exists(install_dir), "install directory left: %s" %
          os.listdir(install_dir) if os.path.exists(install_dir) else "")
    check("pv" not in p.values(root, CLIENT_STATE, 32), "client state still names a version")
    check(not p.values(root, UNINSTALL_ENTRY, 32), "uninstall entry left")
    check(not shortcuts(p), "shortcuts left: %s" % shortcuts(p))
    check("Uninstallation complete. Launching post-uninstall operations." in p.log(),
          "no completion line in the log")


def user_level_uninstall_keeps_the_profile(build):
    v1 = build.versions[0]
    with installed_prefix(build, "user_level_uninstall") as p:
        check(shortcuts(p), "the install made no shortcuts")
        preferences = make_profile(p)
        code = run_installed(p, installed_setup(p, "HKCU"), "--uninstall")
        check(code == 19, "uninstall exit code %d" % code)
        check_uninstalled(p, "HKCU", p.install_dir())
        check(os.path.isfile(preferences), "the profile went without --delete-profile")
        check(not p.reg("HKCU", CLIENT_STATE), "keys left: %s" % p.reg("HKCU", CLIENT_STATE))
        # Nothing is left to remove now.
        check(p.setup("--uninstall") == 15, "a second uninstall")


def system_level_uninstall_with_delete_profile(build):
    v1 = build.versions[0]
    with fresh_prefix(build, "system_level_uninstall") as p:
        check(p.setup("--system-level", version=v1) == 0, "system-level install")
        check(p.values("HKLM", ACTIVE_SETUP, 64), "no Active Setup component")
        preferences = make_profile(p)
        code = run_installed(p, installed_setup(p, "HKLM"), "--uninstall", "--system-level",
                             "--delete-profile")
        check(code == 19, "uninstall exit code %d" % code)
        check_uninstalled(p, "HKLM", p.install_dir(system_level=True))
        check(not p.values("HKLM", ACTIVE_SETUP, 64), "Active Setup component left")
        services = p.reg("HKLM", r"System\CurrentControlSet\Services", 64)
        check(not [k for k, v in services.items()
                   if "elevation_service.exe" in v.get("ImagePath", "")],
              "elevation service left")
        check(not os.path.exists(preferences), "the profile stayed with --delete-profile")


def nothing_installed(build):
    with fresh_prefix(build, "uninstall_nothing_installed") as p:
        check(p.setup("--uninstall") == 15, "user level")
        check(p.setup("--uninstall", "--system-level") == 15, "system level")


def forged_install_directory_is_left_alone(build):
    """The install directory comes from the uninstall command in the registry; one naming a
    folder that holds no install is never deleted from: the uninstall removes only the
    record, which has nothing behind it."""
    with fresh_prefix(build, "uninstall_forged_directory") as p:
        victim = p.path(r"C:\victim")
        os.makedirs(victim)
        with open(os.path.join(victim, "unrelated.txt"), "w") as f:
            f.write("mine")
        p.set_value("HKCU", CLIENT_STATE, "pv", "1.0.42.7")
        p.set_value("HKCU", CLIENT_STATE, "UninstallString",
                    r"C:\victim\1.0.42.7\Installer\setup.exe")
        code = p.setup("--uninstall")
        check(code == 19, "uninstall exit code %d" % code)
        check(sorted(os.listdir(victim)) == ["unrelated.txt"], "C:\\victim was changed: %s" %
              sorted(os.listdir(victim)))
        with open(os.path.join(victim, "unrelated.txt")) as f:
            check(f.read() == "mine", "C:\\victim\\unrelated.txt changed")
        check(r"The install directory C:\victim holds nothing of the install; removing its "
              "record only." in p.log(), "no line saying why")
        check("pv" not in p.values("HKCU", CLIENT_STATE), "the record stayed")


def moved_install_loses_only_its_own_files(build):
    """An install whose directory lies elsewhere (moved there, with its record following)
    is uninstalled, and the folder's other contents stay."""
    v1 = build.versions[0]
    with installed_prefix(build, "uninstall_moved_install") as p:
        moved = p.path(r"C:\Apps\Brelto")
        os.makedirs(os.path.dirname(moved))
        os.rename(p.install_dir(), moved)
        with open(os.path.join(moved, "notes.txt"), "w") as f:
            f.write("mine")
        setup_copy = r"C:\Apps\Brelto\%s\Installer\setup.exe" % v1
        p.set_value("HKCU", CLIENT_STATE, "UninstallString", setup_copy)
        code = run_installed(p, setup_copy, "--uninstall")
        check(code == 19, "uninstall exit code %d" % code)
        check(sorted(os.listdir(moved)) == ["notes.txt"], "left in the folder: %s" %
              sorted(os.listdir(moved)))
        check("pv" not in p.values("HKCU", CLIENT_STATE), "client state still names a version")


def uninstall_from_a_copy_in_a_users_folder_keeps_that_folder(build):
    """A moved install (every registry value naming its new folder) uninstalled by a copy of
    setup.exe kept in a user's folder inside it: a downloads folder, or one named like another
    version with an "Installer" folder. The install's own files go; that folder, the copy and
    the user's files beside it stay."""
    v1 = build.versions[0]
    placements = [(r"C:\Data", r"Downloads"), (r"C:\Work", r"2024.1.15.3\Installer")]
    with fresh_prefix(build, "uninstall_from_a_users_copy") as p:
        for install, folder in placements:
            check(p.setup(version=v1) == 0, "install for %s" % folder)
            moved = move_install(p, install, v1)
            users = os.path.join(moved, *folder.split("\\"))
            os.makedirs(os.path.join(users, "photos"))
            files = {"tax_2023.pdf": "my taxes", os.path.join("photos", "beach.jpg"): "beach"}
            for name, text in files.items():
                with open(os.path.join(users, name), "w") as f:
                    f.write(text)
            with open(os.path.join(moved, v1, "Installer", "setup.exe"), "rb") as f:
                setup = f.read()
            with open(os.path.join(users, "setup.exe"), "wb") as f:
                f.write(setup)
            code = run_installed(p, "%s\\%s\\setup.exe" % (install, folder), "--uninstall")
            check(code == 19, "uninstall from %s: exit code %d; %s" % (folder, code,
                                                                       p.keep_log(folder)))
            for name, text in files.items():
                path = os.path.join(users, name)
                check(os.path.isfile(path), "%s deleted from %s" % (name, folder))
                with open(path) as f:
                    check(f.read() == text, "%s changed in %s" % (name, folder))
            check(os.path.isfile(os.path.join(users, "setup.exe")), "the copy in %s went" % folder)
            check(not os.path.exists(os.path.join(moved, v1)), "the installed version stayed")
            check("pv" not in p.values("HKCU", CLIENT_STATE), "client state still names a version")


def uninstall_from_a_copy_inside_the_install_removes_the_install(build):
    """A copy of setup.exe at the install's root, or directly in its version folder, run to
    uninstall: the browser goes whole and the record with it; only that copy (the user's
    file) stays. 19 means the install is gone."""
    v1 = build.versions[0]
    with installed_prefix(build, "uninstall_from_a_copy_inside") as p:
        for place in ("setup.exe", "%s\\setup.exe" % v1):
            if place != "setup.exe":
                check(p.setup(version=v1) == 0, "install again for %s" % place)
            install = p.install_dir()
            with open(os.path.join(install, v1, "Installer", "setup.exe"), "rb") as f:
                setup = f.read()
            copy = os.path.join(install, *place.split("\\"))
            with open(copy, "wb") as f:
                f.write(setup)
            code = run_installed(p, p.windows_path(copy), "--uninstall", "--force-uninstall")
            check(code == 19, "uninstall from %s: exit code %d; %s" % (place, code,
                                                                   p.keep_log(place)))
            check(os.path.isfile(copy), "the copy at %s went" % place)
            left = sorted(os.path.relpath(os.path.join(root, name), install)
                          for root, dirs, files in os.walk(install) for name in dirs + files)
            expected = sorted({place.replace("\\", os.sep), place.split("\\")[0]})
            check(left == expected, "left in the install by %s: %s" % (place, left))
            check("pv" not in p.values("HKCU", CLIENT_STATE, 32),
                  "client state still names a version")
            check(not p.values("HKCU", UNINSTALL_ENTRY, 32), "uninstall entry left")
            os.remove(copy)


def links_inside_the_install_are_not_followed(build):
    """Host symbolic links inside an install (which Wine shows as reparse points) lead out of
    it: the uninstall never deletes what they lead to. Wine cannot remove a host link at all,
    so there the uninstall reports the link it could not delete; on Windows the links go."""
    v1 = build.versions[0]
    with installed_prefix(build, "uninstall_links_inside") as p:
        victim = p.path(r"C:\victim")
        os.makedirs(os.path.join(victim, "sub"))
        for name in ("precious.txt", os.path.join("sub", "inner.txt")):
            with open(os.path.join(victim, name), "w") as f:
                f.write("mine")
        os.symlink(victim, os.path.join(p.install_dir(), "ulink"))
        os.symlink(victim, os.path.join(p.install_dir(), v1, "vlink"))
        code = run_installed(p, installed_setup(p, "HKCU"), "--uninstall")
        if os.path.islink(os.path.join(p.install_dir(), "ulink")):
            check(code == 20, "uninstall exit code %d with a link it could not remove" % code)
            check(re.search(r"Failed to delete path \(2nd try\): [^\r\n]*\\[uv]link",
                            p.log()), "no line naming a link that stayed")
            # A failed uninstall keeps the record, for the next one to finish the work.
            check(p.values("HKCU", CLIENT_STATE, 32).get("pv") == "sz:" + v1,
                  "the failed uninstall removed the client state's version")
            check(p.values("HKCU", CLIENT_STATE, 32).get("UninstallString", "").endswith(
                "\\Installer\\setup.exe"), "the failed uninstall removed the uninstall command")
            check(p.values("HKCU", UNINSTALL_ENTRY, 32), "the failed uninstall removed the "
                  "uninstall entry")
        else:
            check(code == 19, "uninstall exit code %d" % code)
        listing = sorted(os.listdir(victim)) if os.path.isdir(victim) else "deleted"
        inner = os.path.join(victim, "sub", "inner.txt")
        check(listing == ["precious.txt", "sub"] and os.path.isfile(inner),
              "C:\\victim was changed: %s" % listing)
        with open(os.path.join(victim, "precious.txt")) as f:
            check(f.read() == "mine", "C:\\victim\\precious.txt changed")


MOVED = r"C:\Apps\Brelto"


def moved_with_users_files(p, version):
    """Moves the install of `version` to MOVED (its record following) and plants the user's
    files in and beside it: {Linux path: text}."""
    moved = move_install(p, MOVED, version)
    files = {os.path.join(moved, "notes.txt"): "mine",
             os.path.join(os.path.dirname(moved), "readme.txt"): "beside"}
    for path, text in files.items():
        with open(path, "w") as f:
            f.write(text)
    return files


def finish_and_check(p, then, version, files, where):
    """What a user does next with an install left unfinished: `then` "uninstall" (the
    downloaded setup.exe, which must answer 19 with the moved install and its record gone)
    or "install" (`version`, which must answer 0 and take the record over). The user's
    `files` stay either way."""
    if then == "uninstall":
        code = p.setup("--uninstall")
        check(code == 19, "%s: the next uninstall answered %d; %s" % (where, code,
                                                                    p.keep_log("again")))
        left = [name for name in os.listdir(p.path(MOVED))
                if name not in ("notes.txt", "setup.exe")]
        check(not left, "%s: left of the install: %s" % (where, left))
        check("pv" not in p.values("HKCU", CLIENT_STATE), "%s: the client state still names "
              "a version" % where)
        check(not p.values("HKCU", UNINSTALL_ENTRY), "%s: the uninstall entry stayed" % where)
    else:
        code = p.setup(version=version)
        check(code == 0, "%s: the install of %s answered %d; %s" % (where, version, code,
                                                                   p.keep_log("install")))
        check(p.values("HKCU", CLIENT_STATE).get("pv") == "sz:" + version,
              "%s: the record names %s" % (where, p.values("HKCU", CLIENT_STATE).get("pv")))
    for path, text in files.items():
        check(os.path.isfile(path), "%s: %s went" % (where, path))
        with open(path) as f:
            check(f.read() == text, "%s: %s changed" % (where, path))


def held_file_stops_a_moved_uninstall_short_and_keeps_its_proof(build):
    """A moved install uninstalled by the downloaded setup.exe while another program holds a
    file of its version folder open: the run stops short (20) and keeps the file that proves
    the folder setup's (<version>\\Installer\\setup.exe) and the record. Once the holder has
    gone, the next uninstall finishes, or an install of the same version succeeds."""
    rows = (("resources.pak", "uninstall"), (r"Locales\en-US.pak", "install"))
    each_row(rows, lambda row: held_then(build, *row))


def each_row(rows, run):
    """Runs every row of a table, and fails with what each failing row broke."""
    broken = []
    for row in rows:
        try:
            run(row)
        except AssertionError as error:
            broken.append(str(error))
    check(not broken, "%d of %d rows failed:\n  %s" % (len(broken), len(rows),
                                                        "\n  ".join(broken)))


def held_then(build, held, then):
    """Holds `held` while the downloaded setup.exe uninstalls the moved install; then the
    next step of `then` (finish_and_check)."""
    v1 = build.versions[0]
    where = "held %s, then %s" % (held, then)
    with installed_prefix(build, "uninstall_held_" + then) as p:
        files = moved_with_users_files(p, v1)
        whole = p.values("HKCU", CLIENT_STATE)
        with p.holding("%s\\%s\\%s" % (MOVED, v1, held)):
            code = p.setup("--uninstall")
        check(code == 20, "%s: the held run answered %d; %s" % (where, code,
                                                               p.keep_log("held")))
        proof = os.path.join(p.path(MOVED), v1, "Installer", "setup.exe")
        check(os.path.isfile(proof), "%s: the held run deleted %s" % (where, proof))
        check(p.values("HKCU", CLIENT_STATE) == whole and
              p.values("HKCU", UNINSTALL_ENTRY), "%s: the held run changed the record" %
              where)
        finish_and_check(p, then, v1, files, where)


def uninstall_ended_before_its_record_is_finished_by_the_next(build):
    """A moved install's uninstall from its own Installer copy ended where setup has moved
    itself out of the Installer folder, or where only the record is left: the next
    uninstall finishes (19, record gone), or an install of a newer version succeeds over the
    stale record."""
    rows = (("after moving setup", "uninstall"), ("before the install record", "install"))
    each_row(rows, lambda row: ended_then(build, *row))


def ended_then(build, point, then):
    """Ends the moved install's uninstall at `point`; then the next step of `then` (the
    newer version for an install; finish_and_check)."""
    v1, v2 = build.versions[0], build.versions[1]
    where = "ended %s, then %s" % (point, then)
    with installed_prefix(build, "uninstall_ended_then_" + then) as p:
        files = moved_with_users_files(p, v1)
        code = run_installed(p, installed_setup(p, "HKCU"), "--uninstall",
                             env={HOOK: "kill:" + point})
        check(code == KILLED_EXIT_CODE, "%s: the run was not ended: %d" % (where, code))
        check(p.values("HKCU", UNINSTALL_ENTRY), "%s: the ended run removed the uninstall "
              "entry" % where)
        finish_and_check(p, then, v2, files, where)


def shortcut_child(build):
    v1 = build.versions[0]
    with installed_prefix(build, "shortcut_child") as p:
        made = shortcuts(p)
        check(any("Desktop" in s for s in made) and any("Start Menu" in s for s in made),
              "install shortcuts: %s" % made)
        for path in made:
            os.remove(os.path.join(p.c, path))
        code = p.setup("--create-shortcuts=0", "--install-level=0")
        check(code == 73, "shortcut child exit code %d" % code)
        check(shortcuts(p) == made, "recreated %s, expected %s" % (shortcuts(p), made))

        # Preferences can forbid them; the child still reports its work done.
        for path in made:
            os.remove(os.path.join(p.c, path))
        with open(os.path.join(p.c, "prefs.json"), "w") as f:
            f.write('{"distribution": {"do_not_create_any_shortcuts": true}}')
        code = p.setup("--installerdata=C:\\prefs.json", "--create-shortcuts=0",
                       "--install-level=0")
        check(code == 73 and not shortcuts(p), "with do_not_create_any_shortcuts: %d %s" %
              (code, shortcuts(p)))


def downgrade_cleanup_child(build):
    v1 = build.versions[0]
    with fresh_prefix(build, "downgrade_cleanup_child") as p:
        for version, operation, expected in (("1.2.3.4", "cleanup", 67), ("x", "cleanup", 66),
                                             ("1.2.3.4", "revert", 69), ("", "revert", 68)):
            code = p.setup("--cleanup-for-downgrade-version=" + version,
                           "--cleanup-for-downgrade-operation=" + operation)
            check(code == expected, "%s %s -> %d, expected %d" % (version, operation, code,
                                                                 expected))
        # The command an install stores runs as the clean-up child it promises.
        check(p.setup(version=v1) == 0, "first install")
        template = p.values("HKCU", CLIENT_STATE, 32).get("DowngradeCleanupCommand", "")
        check(template.startswith("sz:") and "$1" in template and "$2" in template,
              "stored template %r" % template)
        for operation, expected in (("cleanup", 67), ("revert", 69)):
            command = template[3:].replace("$1", "1.0.0.0").replace("$2", operation)
            # Plain "quoted program" and unquoted switches: what the template holds.
            argv = [a or b for a, b in re.findall(r'"([^"]*)"|(\S+)', command)]
            code = p.run(*argv)
            check(code == expected, "%s -> %d, expected %d" % (command, code, expected))


CASES = [user_level_uninstall_keeps_the_profile, system_level_uninstall_with_delete_profile,
         nothing_installed, forged_install_directory_is_left_alone,
         moved_install_loses_only_its_own_files,
         uninstall_from_a_copy_in_a_users_folder_keeps_that_folder,
         uninstall_from_a_copy_inside_the_install_removes_the_install,
         links_inside_the_install_are_not_followed,
         held_file_stops_a_moved_uninstall_short_and_keeps_its_proof,
         uninstall_ended_before_its_record_is_finished_by_the_next,
         shortcut_child, downgrade_cleanup_child]
