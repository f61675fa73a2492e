"""Updates, repairs and downgrades over an installed browser."""

import os
import time

from e2e_harness import (CLIENT_STATE, UNINSTALL_ENTRY, check, file_version, fresh_prefix,
                         installed_prefix)

WER_HELPERS = (r"Software\Microsoft\Windows\Windows Error Reporting"
               r"\RuntimeExceptionHelperModules")

# The message of status 4 (message id 2174) in US English.
HIGHER_VERSION_MESSAGE = "This computer already has a more recent version of Tamsolin."


def installer_error(p):
    return p.values("HKCU", CLIENT_STATE).get("InstallerError")


def update_with_browser_closed(build):
    v1, v2 = build.versions[0], build.versions[1]
    with installed_prefix(build, "update_with_browser_closed") as p:
        check(p.setup(version=v2) == 0, "exit code of an update")
        check(installer_error(p) == "dword:2", "status %r" % installer_error(p))
        install_dir = p.install_dir()
        check(file_version(os.path.join(install_dir, "vorelund.exe")) == v2, "vorelund.exe")
        check(os.path.isdir(os.path.join(install_dir, v2)), "no new version directory")
        check(p.values("HKCU", CLIENT_STATE).get("pv") == "sz:" + v2, "pv")
        check(p.values("HKCU", UNINSTALL_ENTRY).get("DisplayVersion") == "sz:" + v2,
              "uninstall entry version")
        check(p.wait_for(lambda: not os.path.exists(os.path.join(install_dir, v1))),
              "the old version directory is still there")
        check("Version updated to " + v2 in p.log(), "no update line in the log")


def update_while_browser_runs(build):
    v1, v2 = build.versions[0], build.versions[1]
    with installed_prefix(build, "update_while_browser_runs") as p:
        install_dir = p.install_dir()
        browser = p.windows_path(os.path.join(install_dir, "vorelund.exe"))
        p.start(browser, "--stay-running")
        check(p.probe("wait-event", "BreltoSampleBrowserReady", "20000").returncode == 0,
              "the stand-in browser did not start")
        try:
            check(p.setup(version=v2) == 0, "exit code of an update while running")
            check(installer_error(p) == "dword:30", "status %r" % installer_error(p))
            check(file_version(os.path.join(install_dir, "vorelund.exe")) == v1,
                  "the running executable was replaced")
            check(file_version(os.path.join(install_dir, "new_brelto.exe")) == v2,
                  "no staged new_brelto.exe")
            state = p.values("HKCU", CLIENT_STATE)
            check(state.get("opv") == "sz:" + v1, "opv %r" % state.get("opv"))
            check(os.path.isdir(os.path.join(install_dir, v1)), "old version deleted while used")
        finally:
            p.probe("signal", "BreltoSampleBrowserQuit")
        time.sleep(1)  # Let the stand-in browser end and release its executable.
        setup_copy = "%s\\%s\\Installer\\setup.exe" % (p.windows_path(install_dir), v2)
        code = p.run(setup_copy, "--rename-brelto-exe", "--verbose-logging")
        check(code == 23, "exit code of the rename: %d" % code)
        check(file_version(os.path.join(install_dir, "vorelund.exe")) == v2, "not swapped")
        check(not os.path.exists(os.path.join(install_dir, "new_brelto.exe")),
              "new_brelto.exe left behind")
        check("opv" not in p.values("HKCU", CLIENT_STATE), "opv left behind")
        # The rename finishes the update of the version the install holds, not of the version
        # setup.exe was built with: its error-reporting helper lies in the new version folder.
        helpers = [name for name in p.values("HKCU", WER_HELPERS, 64)
                   if name.lower().endswith("brelto_wer.dll")]
        wanted = "%s\\%s\\brelto_wer.dll" % (p.windows_path(install_dir), v2)
        check([h.lower() for h in helpers] == [wanted.lower()],
              "error-reporting helpers %s, expected %s" % (helpers, wanted))


def same_version_again(build):
    v1 = build.versions[0]
    with installed_prefix(build, "same_version_again") as p:
        check(p.setup(version=v1) == 0, "exit code of a repair")
        check(installer_error(p) == "dword:1", "status %r" % installer_error(p))
        check(file_version(os.path.join(p.install_dir(), "vorelund.exe")) == v1, "executable")


def lower_version_refused(build):
    v1, v2 = build.versions[0], build.versions[1]
    with fresh_prefix(build, "lower_version_refused") as p:
        check(p.setup(version=v2) == 0, "first install")
        check(p.setup(version=v1) == 4, "exit code of a refused downgrade")
        state = p.values("HKCU", CLIENT_STATE)
        check(state.get("InstallerError") == "dword:4", "status")
        check(HIGHER_VERSION_MESSAGE in state.get("InstallerResultUIString", ""),
              "message: %r" % state.get("InstallerResultUIString"))
        check(state.get("pv") == "sz:" + v2, "the installed version changed")
        check(not os.path.exists(os.path.join(p.install_dir(), v1)), "lower version unpacked")
        check("Higher version of Brelto is already installed." in p.log(), "log line")


def lower_version_allowed(build):
    v1, v2 = build.versions[0], build.versions[1]
    with fresh_prefix(build, "lower_version_allowed") as p:
        check(p.setup(version=v2) == 0, "first install")
        check(p.setup("--allow-downgrade", version=v1) == 0, "exit code of a downgrade")
        check(installer_error(p) == "dword:59", "status %r" % installer_error(p))
        check(file_version(os.path.join(p.install_dir(), "vorelund.exe")) == v1, "executable")
        check(p.values("HKCU", CLIENT_STATE).get("pv") == "sz:" + v1, "pv")


def stale_metrics_temporary_file_is_removed(build):
    """A run ended while writing its histogram file leaves the writer's temporary file in
    "SetupMetrics"; the next run removes it once it is stale, and keeps a fresh one (maybe a
    live writer's)."""
    v1, v2 = build.versions[0], build.versions[1]
    with installed_prefix(build, "stale_metrics_temporary_file") as p:
        metrics = os.path.join(p.install_dir(), "SetupMetrics")
        stale = os.path.join(metrics, "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp")
        fresh = os.path.join(metrics, "00000000-0000-4000-8000-000000000000.tmp")
        for path in (stale, fresh):
            open(path, "wb").close()
        an_hour_ago = time.time() - 3600
        os.utime(stale, (an_hour_ago, an_hour_ago))
        check(p.setup(version=v2) == 0, "exit code of an update")
        check(not os.path.exists(stale), "the stale temporary file is still there")
        check(os.path.exists(fresh), "a fresh temporary file was removed")
        check([n for n in os.listdir(metrics) if n.endswith(".pma")], "no histogram file")


def move_install(p, windows_dir, version):
    """Moves the install of `version` to `windows_dir` with its record following."""
    moved = p.path(windows_dir)
    if not os.path.isdir(os.path.dirname(moved)):
        os.makedirs(os.path.dirname(moved))
    os.rename(p.install_dir(), moved)
    setup_copy = "%s\\%s\\Installer\\setup.exe" % (windows_dir, version)
    p.set_value("HKCU", CLIENT_STATE, "UninstallString", setup_copy)
    p.set_value("HKCU", CLIENT_STATE, "DowngradeCleanupCommand",
                '"%s" --cleanup-for-downgrade-version=$1 '
                '--cleanup-for-downgrade-operation=$2' % setup_copy)
    return moved


def update_of_a_moved_install_keeps_the_folders_beside_it(build):
    """An install moved elsewhere (its record following) is updated in place; the "Temp"
    folder beside it is somebody else's and keeps what it held, where the update's own
    temporary files go elsewhere."""
    v1, v2 = build.versions[0], build.versions[1]
    with installed_prefix(build, "update_moved_install") as p:
        moved = move_install(p, r"C:\Apps\Brelto", v1)
        theirs = p.path(r"C:\Apps\Temp\notes.txt")
        os.makedirs(os.path.dirname(theirs))
        with open(theirs, "w") as f:
            f.write("mine")
        code = p.setup(version=v2)
        check(code == 0, "exit code of the update: %d" % code)
        check(file_version(os.path.join(moved, "vorelund.exe")) == v2, "vorelund.exe")
        check(os.path.isfile(theirs), "C:\\Apps\\Temp lost what it held: %s" %
              (os.listdir(os.path.dirname(theirs))
               if os.path.isdir(os.path.dirname(theirs)) else "the folder is gone"))
        with open(theirs) as f:
            check(f.read() == "mine", "C:\\Apps\\Temp\\notes.txt changed")
        check(os.listdir(os.path.dirname(theirs)) == ["notes.txt"],
              "the update left %s" % os.listdir(os.path.dirname(theirs)))


def update_keeps_folders_named_like_versions(build):
    """The removal of old versions after an update takes the version folders setup installed
    and leaves a folder that is merely named like a version (a user's photos), even one
    holding a text file called "Installer\\setup.exe" beside the user's work."""
    v1, v2 = build.versions[0], build.versions[1]
    with installed_prefix(build, "update_keeps_folders_named_like_versions") as p:
        install_dir = p.install_dir()
        photo = os.path.join(install_dir, "2024.1.15.3", "photo.jpg")
        thesis = os.path.join(install_dir, "2.0.0.0", "projects", "thesis.docx")
        look_alike = os.path.join(install_dir, "2.0.0.0", "Installer", "setup.exe")
        for path, text in ((photo, "mine"), (thesis, "chapter one"), (look_alike, "setup")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        check(p.setup(version=v2) == 0, "exit code of an update")
        check(p.wait_for(lambda: not os.path.exists(os.path.join(install_dir, v1))),
              "the old version directory is still there")
        for path in (photo, thesis, look_alike):
            check(os.path.isfile(path), "%s was deleted by the update" % path)
        # The background removal leaves them too.
        check(p.setup("--delete-old-versions") == 62, "delete-old-versions after the update")
        for path in (photo, thesis, look_alike):
            check(os.path.isfile(path), "%s was deleted in the background mode" % path)
        check(not [line for line in p.log().splitlines()
                   if "Attempting to delete stray directory" in line and
                   ("2024.1.15.3" in line or "2.0.0.0" in line)],
              "a user's folder was taken for a stray version")


def update_of_an_install_at_a_drive_root(build):
    """An install directly under a drive root (its journal in C:\\Temp, inside the root) is
    updated like any other."""
    v1, v2 = build.versions[0], build.versions[1]
    with installed_prefix(build, "update_drive_root_install") as p:
        moved = move_install(p, r"C:\Brelto", v1)
        code = p.setup(version=v2)
        check(code == 0, "exit code of the update: %d" % code)
        check(installer_error(p) == "dword:2", "status %r" % installer_error(p))
        check(file_version(os.path.join(moved, "vorelund.exe")) == v2, "vorelund.exe")
        check(os.path.isdir(os.path.join(moved, v2)), "no new version directory")
        check(p.values("HKCU", CLIENT_STATE).get("pv") == "sz:" + v2, "pv")
        check("lies outside" not in p.log(), "the journal was refused")


CASES = [update_with_browser_closed, update_while_browser_runs, same_version_again,
         lower_version_refused, lower_version_allowed, stale_metrics_temporary_file_is_removed,
         update_of_a_moved_install_keeps_the_folders_beside_it,
         update_keeps_folders_named_like_versions, update_of_an_install_at_a_drive_root]
