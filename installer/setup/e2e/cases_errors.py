"""Runs that cannot install: missing, corrupt or doubly named archives."""

import os

from e2e_harness import CLIENT_STATE, check, fresh_prefix


def no_archive(build):
    with fresh_prefix(build, "no_archive") as p:
        check(p.setup() == 13, "exit code without an archive")
        check(p.values("HKCU", CLIENT_STATE).get("InstallerError") == "dword:13", "status")
        check(not os.path.exists(p.install_dir()), "files were installed")
        check("Cannot install Brelto without an uncompressed archive." in p.log(), "log line")


def corrupt_archive(build):
    with fresh_prefix(build, "corrupt_archive") as p:
        corrupt = p.path(r"C:\installer\broken\brelto.7z")
        os.makedirs(os.path.dirname(corrupt))
        with open(os.path.join(build.archives, build.versions[0], "brelto.7z"), "rb") as f:
            data = bytearray(f.read())
        for i in range(64, len(data) - 64, 97):  # Damage the packed streams, keep the header.
            data[i] ^= 0x5A
        with open(corrupt, "wb") as f:
            f.write(data)
        code = p.setup(r"--uncompressed-archive=C:\installer\broken\brelto.7z")
        check(code == 57, "exit code with a corrupt archive: %d" % code)
        check(not os.path.exists(os.path.join(p.install_dir(), "vorelund.exe")),
              "files were installed")


def both_archive_switches(build):
    v1 = build.versions[0]
    with fresh_prefix(build, "both_archive_switches") as p:
        code = p.setup("--uncompressed-archive=C:\\archives\\%s\\brelto.7z" % v1, version=v1)
        check(code == 53, "exit code with both archive switches: %d" % code)
        check(not os.path.exists(p.install_dir()), "files were installed")


CASES = [no_archive, corrupt_archive, both_archive_switches]
