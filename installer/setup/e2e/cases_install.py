"""First installs at user and at system level."""

import os
import shutil
import subprocess
import tempfile

from e2e_harness import (ACTIVE_SETUP, CLIENT_STATE, UNINSTALL_ENTRY, check, file_version,
                         fresh_prefix)


def check_installed_files(p, install_dir, version):
    check(os.path.isfile(os.path.join(install_dir, "vorelund.exe")), "no vorelund.exe")
    check(file_version(os.path.join(install_dir, "vorelund.exe")) == version,
          "vorelund.exe is not version " + version)
    for rel in ("resources.pak", os.path.join("Locales", "en-US.pak"),
                os.path.join("Installer", "setup.exe")):
        check(os.path.isfile(os.path.join(install_dir, version, rel)), "missing %s\\%s" %
              (version, rel))
    check(not os.path.exists(os.path.join(install_dir, "new_brelto.exe")), "staged executable")
    check(os.path.isdir(os.path.join(install_dir, "SetupMetrics")), "no SetupMetrics folder")


def user_level_install(build):
    v1 = build.versions[0]
    with fresh_prefix(build, "user_level_install") as p:
        check(p.setup(version=v1) == 0, "exit code of a first install")
        install_dir = p.install_dir()
        check_installed_files(p, install_dir, v1)
        state = p.values("HKCU", CLIENT_STATE)
        check(state.get("pv") == "sz:" + v1, "pv: %r" % state.get("pv"))
        check(state.get("InstallerError") == "dword:0", "InstallerError %r" %
              state.get("InstallerError"))
        check(state.get("InstallerResult") == "dword:0", "InstallerResult")
        check("InstallerResultUIString" not in state, "a message after success")
        check("vorelund.exe" in state.get("InstallerSuccessLaunchCmdLine", ""),
              "no launch command")
        check(state.get("UninstallString", "").endswith("\\Installer\\setup.exe"),
              "UninstallString %r" % state.get("UninstallString"))
        entry = p.values("HKCU", UNINSTALL_ENTRY)
        check(entry.get("DisplayVersion") == "sz:" + v1, "uninstall entry: %r" % entry)
        check("--uninstall" in entry.get("UninstallString", ""), "uninstall command")
        check(not p.values("HKLM", CLIENT_STATE), "a user-level install wrote HKLM")
        log = p.log()
        check("First install of version " + v1 in log, "no first-install line in the log")
        # The run's histograms land in the folder the install created.
        metrics = os.path.join(install_dir, "SetupMetrics")
        check(any(n.endswith(".pma") for n in os.listdir(metrics)), "no histogram file")


def system_level_install(build):
    v1 = build.versions[0]
    with fresh_prefix(build, "system_level_install") as p:
        check(p.setup("--system-level", version=v1) == 0, "exit code of a system install")
        install_dir = p.install_dir(system_level=True)
        check_installed_files(p, install_dir, v1)
        check(os.path.isfile(os.path.join(install_dir, v1, "Installer", "brlstp.exe")),
              "no Active Setup copy of setup")
        state = p.values("HKLM", CLIENT_STATE, 32)
        check(state.get("pv") == "sz:" + v1, "32-bit view pv: %r" % state)
        check(state.get("InstallerError") == "dword:0", "InstallerError")
        check(not p.values("HKCU", CLIENT_STATE), "a system-level install wrote HKCU")
        entry = p.values("HKLM", UNINSTALL_ENTRY, 32)
        check(entry.get("DisplayVersion") == "sz:" + v1, "uninstall entry: %r" % entry)
        check("--system-level" in entry.get("UninstallString", ""), "uninstall command")
        active_setup = p.values("HKLM", ACTIVE_SETUP, 64)
        check("configure-user-settings" in active_setup.get("StubPath", ""),
              "Active Setup stub: %r" % active_setup)
        services = p.reg("HKLM", r"System\CurrentControlSet\Services", 64)
        elevation = [k for k, v in services.items()
                     if "elevation_service.exe" in v.get("ImagePath", "")]
        check(elevation, "no elevation service")
        check(any("eventlog_provider.dll" in str(v) for k, v in services.items()
                  if "\\eventlog\\" in k.lower()), "no event-log provider")
        check(not os.path.exists(p.install_dir()), "files at user level")


def mislabelled_executable_keeps_its_version(build):
    """An archive whose vorelund.exe carries a version text naming no folder of the archive
    (here the next version): the installed version folder is the one it runs from, and the
    removal of old versions after the install must not take it for an old one."""
    v1 = build.versions[0]
    parts = v1.split(".")
    label = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
    check(len(label) == len(v1), "the sample version cannot be relabelled in place")
    with fresh_prefix(build, "mislabelled_executable") as p, \
            tempfile.TemporaryDirectory() as work:
        subprocess.run(["7zz", "x", "-bd", "-bso0", "-bsp0", "-o" + work,
                        os.path.join(build.archives, v1, "brelto.7z")], check=True)
        exe = os.path.join(work, "Brelto-bin", "vorelund.exe")
        with open(exe, "rb") as f:
            data = f.read()
        old, new = v1.encode("utf-16-le"), label.encode("utf-16-le")
        check(old in data, "no version text in the sample executable")
        with open(exe, "wb") as f:
            f.write(data.replace(old, new))
        archive = p.path(r"C:\installer\mislabelled\brelto.7z")
        os.makedirs(os.path.dirname(archive))
        subprocess.run(["7zz", "a", "-t7z", "-bd", "-bso0", "-bsp0", archive, "Brelto-bin"],
                       cwd=work, check=True)
        code = p.setup(r"--uncompressed-archive=C:\installer\mislabelled\brelto.7z",
                       "--do-not-launch-brelto")
        check(code == 0, "exit code of the install: %d" % code)
        install_dir = p.install_dir()
        for rel in ("resources.pak", os.path.join("Installer", "setup.exe")):
            check(os.path.isfile(os.path.join(install_dir, v1, rel)),
                  "the installed version lost %s\\%s" % (v1, rel))
        check("keeping every version directory" in p.log(), "no keep line in the log")


def install_over_a_stale_client_state_keeps_the_users_files(build):
    """A client state whose recorded install directory holds no install of the browser (a
    user's folder of photos, the user's profile) is stale: the install goes to the default
    place as a new one, says why, and never writes into or deletes from the folder named. A
    text file of the user's called "vorelund.exe" there proves nothing."""
    v1 = build.versions[0]
    for label in ("photos", "profile", "look-alike"):
        with fresh_prefix(build, "install_over_stale_state_" + label) as p:
            folder = p.user_dir() if label == "profile" else p.path(r"C:\Data\Photos")
            os.makedirs(folder, exist_ok=True)
            look_alike = os.path.join(folder, "vorelund.exe")
            if label == "look-alike":
                with open(look_alike, "w") as f:
                    f.write("my notes")
            photo = os.path.join(folder, "2024.1.15.3", "photo.jpg")
            os.makedirs(os.path.dirname(photo))
            with open(photo, "w") as f:
                f.write("mine")
            before = sorted(os.listdir(folder))
            p.set_value("HKCU", CLIENT_STATE, "pv", "1.0.41.0")
            p.set_value("HKCU", CLIENT_STATE, "UninstallString",
                        p.windows_path(folder) + r"\1.0.41.0\Installer\setup.exe")
            code = p.setup("--do-not-launch-brelto", version=v1)
            check(code == 0, "%s: exit code %d" % (label, code))
            check(os.path.isfile(photo), "%s: the user's photo was deleted" % label)
            if label == "look-alike":
                with open(look_alike, "rb") as f:
                    check(f.read() == b"my notes", "the user's vorelund.exe was overwritten")
            written = set(os.listdir(folder)) & {"vorelund.exe", "brelto_proxy.exe", v1,
                                                 "1.0.41.0", "SetupMetrics", "Temp"}
            check(not written - set(before), "%s: the install wrote %s into %s" % (
                label, sorted(written), folder))
            check(os.listdir(os.path.dirname(photo)) == ["photo.jpg"],
                  "%s: 2024.1.15.3 holds %s" % (label, os.listdir(os.path.dirname(photo))))
            check_installed_files(p, p.install_dir(), v1)
            log = p.log()
            check("the record is stale" in log, "%s: no line saying the record is stale" % label)
            check(not [line for line in log.splitlines() if "stray directory" in line and
                       "2024.1.15.3" in line],
                  "%s: the photo folder was taken for a stray version" % label)
            state = p.values("HKCU", CLIENT_STATE)
            check(state.get("pv") == "sz:" + v1, "%s: pv %r" % (label, state.get("pv")))
            check(state.get("InstallerError") == "dword:0",
                  "%s: not a first install: %r" % (label, state.get("InstallerError")))
            check(p.windows_path(p.install_dir()).lower() in
                  state.get("UninstallString", "").lower(),
                  "%s: UninstallString %r" % (label, state.get("UninstallString")))


CASES = [user_level_install, system_level_install, mislabelled_executable_keeps_its_version,
         install_over_a_stale_client_state_keeps_the_users_files]
