"""Files that setup.exe reads but somebody else wrote or named: an executable whose version
resource claims more bytes than it has, and switches that name a device or a folder instead
of a file. Each gets a clear error and status, never a crash or a hang."""

import os
import shutil
import stat
import struct

from e2e_harness import CLIENT_STATE, check, file_version, fresh_prefix, installed_prefix

# The allocator's out-of-memory exit code.
OUT_OF_MEMORY = 0xE0000008
# The probe's exit code for a process it ended at its deadline.
KILLED = 0xDEAD
DELETE_OLD_VERSIONS_SUCCESS = 62
DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS = 63
# Long enough for any of these runs; a run that reads a device waits far longer.
DEADLINE_MS = 120000


def set_declared_version_size(path, declared):
    """Rewrites the size that the PE file's resource table declares for its version resource
    (the data entry's Size), leaving the resource's bytes as they are."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        u16 = lambda at: struct.unpack_from("<H", data, at)[0]
        u32 = lambda at: struct.unpack_from("<I", data, at)[0]
        pe = u32(0x3C)
        optional = pe + 24
        directories = optional + (112 if u16(optional) == 0x20B else 96)
        resource_rva = u32(directories + 2 * 8)
        sections = optional + u16(pe + 20)
        base = None
        for i in range(u16(pe + 6)):
            section = sections + i * 40
            rva, size, raw = u32(section + 12), u32(section + 8), u32(section + 20)
            if rva <= resource_rva < rva + size:
                base = raw + resource_rva - rva
        check(base is not None, "no resource section in " + path)
        directory, entry_at = base, None
        for level in range(3):  # type, name, language
            count = u16(directory + 12) + u16(directory + 14)
            target = None
            for i in range(count):
                entry = directory + 16 + i * 8
                if level == 0 and u32(entry) != 16:  # RT_VERSION
                    continue
                target = u32(entry + 4)
                break
            check(target is not None, "no version resource in " + path)
            directory = base + (target & 0x7FFFFFFF)
        entry_at = directory
        struct.pack_into("<I", data, entry_at + 4, declared)
        f.seek(0)
        f.write(data)


def hostile_version_of_the_installed_browser(build):
    """Delete-old-versions reads the installed browser's version after its first 15 s wait: a
    resource claiming 0x7FFFFFF0 bytes gives no version, so nothing is deleted and the mode
    waits to try again, where it used to end with the allocator's out-of-memory code."""
    v1 = build.versions[0]
    with installed_prefix(build, "hostile_version_installed") as p:
        install_dir = p.install_dir()
        set_declared_version_size(os.path.join(install_dir, "vorelund.exe"), 0x7FFFFFF0)
        code = p.run(r"C:\installer\setup.exe", "--delete-old-versions", "--verbose-logging",
                     kill_after_ms=40000)
        check(code != OUT_OF_MEMORY, "setup ran out of memory on the version resource")
        # Still waiting for its next attempt when the probe ended it.
        check(code in (KILLED, DELETE_OLD_VERSIONS_SUCCESS),
              "exit code of delete-old-versions: %d" % code)
        check(os.path.isdir(os.path.join(install_dir, v1)), "the installed version was deleted")


def hostile_version_of_an_old_executable_during_an_update(build):
    """An update reads the versions of the old executables in the install folder when it
    deletes old versions: a hostile one is skipped and the update reports its success."""
    v1, v2 = build.versions[0], build.versions[1]
    with installed_prefix(build, "hostile_version_old_executable") as p:
        install_dir = p.install_dir()
        old = os.path.join(install_dir, "old_brelto_1.exe")
        shutil.copy2(os.path.join(install_dir, "vorelund.exe"), old)
        set_declared_version_size(old, 0x7FFFFFF0)
        code = p.run(r"C:\installer\setup.exe", "--verbose-logging",
                     "--install-archive=C:\\archives\\%s\\brelto.packed.7z" % v2,
                     kill_after_ms=DEADLINE_MS)
        check(code != OUT_OF_MEMORY, "setup ran out of memory on the version resource")
        check(code == 0, "exit code of the update: %d" % code)
        state = p.values("HKCU", CLIENT_STATE)
        check(state.get("InstallerError") == "dword:2", "status %r" % state.get("InstallerError"))
        check(file_version(os.path.join(install_dir, "vorelund.exe")) == v2, "vorelund.exe")


def device_and_folder_switches(build):
    """Switches naming a device or a folder where setup.exe reads a file end with a clear
    error and status (or, for the preferences and the log, a run without them), at once."""
    v1 = build.versions[0]
    archive = "--install-archive=C:\\archives\\%s\\brelto.packed.7z" % v1
    with fresh_prefix(build, "device_and_folder_switches") as p:
        folder = r"C:\installer"
        # (arguments, expected exit code, what the row is).
        rows = [
            (["--install-archive=COM1"], 12, "compressed archive on a serial port"),
            (["--install-archive=NUL"], 12, "compressed archive on the null device"),
            (["--install-archive=" + folder], 12, "compressed archive that is a folder"),
            (["--uncompressed-archive=COM1"], 57, "archive on a serial port"),
            (["--uncompressed-archive=" + folder], 57, "archive that is a folder"),
            ([archive, "--installerdata=COM1"], 0, "preferences on a serial port"),
        ]
        failures = []
        for args, expected, what in rows:
            code = p.run(r"C:\installer\setup.exe", "--verbose-logging", *args,
                         kill_after_ms=DEADLINE_MS)
            if code != expected:
                failures.append("%s -> %d, expected %d (%s)" % (" ".join(args), code, expected,
                                                                what))
        check(not failures, "\n  ".join([""] + failures))
        log = p.log()
        check("Unable to open install archive: COM1 is a device, not a file." in log,
              "no clear error for the archive")
        check("Failed to copy initial preferences from \"COM1\": it is a device" in log,
              "the preferences on a device were copied")
        check(file_version(os.path.join(p.install_dir(), "vorelund.exe")) == v1,
              "the install with preferences on a device did not install")
        # Preferences that are a folder, and a log that is a device or a folder: the run goes
        # on without them and says so in the log it writes instead.
        for args in (["--installerdata=" + folder], ["--log-file=COM1"],
                     ["--log-file=" + folder]):
            code = p.run(r"C:\installer\setup.exe", "--verbose-logging", archive, *args,
                         kill_after_ms=DEADLINE_MS)
            check(code == 0, "%s -> %d" % (" ".join(args), code))
        log = p.log()
        check("Not logging to COM1: it is a device, not a file" in log, "no log line for COM1")
        check("Not logging to C:\\installer: it is a directory, not a file" in log,
              "no log line for a folder")


def make_host_fifo_and_links(p, folder):
    """A host FIFO and a host link to /dev/zero in the C: folder `folder`: what Wine shows as
    ordinary files, where a read waits for ever or never ends. Their C: paths."""
    os.makedirs(p.path(folder), exist_ok=True)
    fifo, zero = folder + r"\fifo.7z", folder + r"\zero.7z"
    os.mkfifo(p.path(fifo))
    os.symlink("/dev/zero", p.path(zero))
    return fifo, zero


def devices_by_any_name_and_host_fifos_and_links(build):
    """The archive switches, the preferences and the log naming a device in any spelling
    ("COM1:", "AUX:", "COM1:.7z"), Wine's Z:\\dev\\zero, a host FIFO or a host link to
    /dev/zero: each run ends at once, the archives with the unpack status and a clear error,
    the preferences and the log left out."""
    v1 = build.versions[0]
    archive = "--install-archive=C:\\archives\\%s\\brelto.packed.7z" % v1
    with fresh_prefix(build, "devices_by_any_name") as p:
        fifo, zero = make_host_fifo_and_links(p, r"C:\special")
        named = ["COM1:", "AUX:", "COM1:.7z", r"Z:\dev\zero", fifo, zero]
        rows = []
        for path in named:
            rows.append((["--install-archive=" + path], 12))
            rows.append((["--uncompressed-archive=" + path], 57))
        failures = []
        for args, expected in rows:
            code = p.run(r"C:\installer\setup.exe", "--verbose-logging", *args,
                         kill_after_ms=DEADLINE_MS)
            if code != expected:
                failures.append("%s -> %d, expected %d" % (" ".join(args), code, expected))
        check(not failures, "\n  ".join([""] + failures))
        log = p.log()
        for path in named:
            check("Unable to open install archive: %s is a device, not a file." % path in log,
                  "no clear error for the archive " + path)
        for args in (["--installerdata=" + fifo], ["--installerdata=" + zero],
                     ["--installerdata=COM1:"], ["--log-file=" + fifo], ["--log-file=AUX:"]):
            code = p.run(r"C:\installer\setup.exe", "--verbose-logging", archive, *args,
                         kill_after_ms=DEADLINE_MS)
            check(code == 0, "%s -> %d" % (" ".join(args), code))
        check(file_version(os.path.join(p.install_dir(), "vorelund.exe")) == v1,
              "the installs beside special files did not install")
        log = p.log()
        check("Not logging to %s: it is a device, not a file" % fifo in log,
              "no log line for the FIFO")
        check(stat.S_ISFIFO(os.lstat(p.path(fifo)).st_mode), "the FIFO was replaced")


def fifo_at_the_journal_path_stops_no_update(build):
    """A FIFO where the install journal is kept is kept aside like a damaged journal: the
    update goes on, where every update used to end with status 7 until it was removed."""
    v1, v2 = build.versions[0], build.versions[1]
    with installed_prefix(build, "fifo_at_the_journal_path") as p:
        temp = os.path.join(os.path.dirname(p.install_dir()), "Temp")
        os.makedirs(temp, exist_ok=True)
        journal = os.path.join(temp, "setup_journal")
        os.mkfifo(journal)
        code = p.run(r"C:\installer\setup.exe", "--verbose-logging",
                     "--install-archive=C:\\archives\\%s\\brelto.packed.7z" % v2,
                     kill_after_ms=DEADLINE_MS)
        check(code == 0, "exit code of the update: %d" % code)
        check(file_version(os.path.join(p.install_dir(), "vorelund.exe")) == v2, "vorelund.exe")
        check(not os.path.lexists(journal), "the FIFO is still at the journal path")
        log = p.log()
        check("Refusing the install journal" in log and "it is a device, not a file" in log,
              "no log line for the FIFO")

        # A FIFO named like an old executable can never be deleted: the background deletion
        # of old versions makes its one attempt after its first wait and ends, where it
        # retried for ten minutes.
        os.mkfifo(os.path.join(p.install_dir(), "old_brelto_fifo.exe"))
        code = p.run(r"C:\installer\setup.exe", "--delete-old-versions", "--verbose-logging",
                     kill_after_ms=60000)
        check(code == DELETE_OLD_VERSIONS_TOO_MANY_ATTEMPTS,
              "exit code of delete-old-versions beside a FIFO: %d" % code)
        check("cannot be deleted by trying again" in p.log(), "no line for the lasting failure")


def trimmed_log_keeps_the_users_file_under_its_temporary_name(build):
    """A log named by --log-file that is over the trim bound is cut to its tail through a
    temporary name beside it: a file of the user's under that name stays as it was (it used
    to be replaced and deleted), and the old log's copy goes under a free name instead."""
    truncated = 512 * 1024
    with fresh_prefix(build, "trimmed_log_users_tmp") as p:
        data = p.path(r"C:\Data")
        os.makedirs(data)
        log = os.path.join(data, "setup.log")
        old = b"".join(b"old line %07d\n" % i for i in range(2 * 1024 * 1024 // 17 + 1))
        with open(log, "wb") as f:
            f.write(old)
        users = os.path.join(data, "setup.log.tmp")
        with open(users, "w") as f:
            f.write("the user's notes")
        for run in range(3):
            code = p.setup("--uninstall", r"--log-file=C:\Data\setup.log")
            check(code == 15, "run %d: exit code %d" % (run, code))
            with open(users) as f:
                check(f.read() == "the user's notes", "run %d: the user's file changed" % run)
            check(sorted(os.listdir(data)) == ["setup.log", "setup.log.tmp"],
                  "run %d left %s" % (run, sorted(os.listdir(data))))
            with open(log, "rb") as f:
                now = f.read()
            check(len(now) < len(old), "run %d: the log was not trimmed" % run)
            if run == 0:
                check(now.startswith(old[-truncated:]), "the trimmed log is not the old tail")
                check(b"uninstall" in now[truncated:], "no lines of the run after the tail")
            # Over the bound again for the next run.
            with open(log, "wb") as f:
                f.write(old)


CASES = [hostile_version_of_the_installed_browser,
         hostile_version_of_an_old_executable_during_an_update, device_and_folder_switches,
         devices_by_any_name_and_host_fifos_and_links, fifo_at_the_journal_path_stops_no_update,
         trimmed_log_keeps_the_users_file_under_its_temporary_name]
