"""Tests of the end-to-end harness itself (plain Python, no Wine): the template prefix's
shared system files are never written in place under the case prefixes that link them, and a
run waits for the program it started, not for processes left behind with its output."""

import os
import signal
import tempfile
import unittest
from unittest import mock

import e2e_harness


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class TemplateSystemFilesTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        root = self.scratch.name
        self.build_dir = os.path.join(root, "build")
        self.dll = os.path.join(self.build_dir, "bin", "bcryptprimitives.dll")
        for version in ("1.0.0.0", "2.0.0.0"):
            write(os.path.join(self.build_dir, "sample_archives", version, "brelto.7z"), b"7z")
        write(self.dll, b"first build " * 1000)
        # A template that counts as booted already, so no Wine runs here.
        self.template = os.path.join(self.build_dir, "e2e", "template_prefix")
        write(os.path.join(self.template, ".brelto-e2e-ready"), b"")
        write(os.path.join(self.template, "system.reg"), b"")
        write(os.path.join(self.template, "drive_c", "windows", "system32", "kernel32.dll"),
              b"k")
        write(os.path.join(self.template, "drive_c", "windows", "win.ini"), b"")
        self.build = e2e_harness.Build(self.build_dir)

    def tearDown(self):
        self.scratch.cleanup()

    def system_dll(self, prefix):
        return os.path.join(prefix, "drive_c", "windows", "system32", "bcryptprimitives.dll")

    def test_a_case_prefix_keeps_its_dll_whole_when_the_template_takes_a_new_one(self):
        template = self.build.template()
        case = os.path.join(self.scratch.name, "case")
        e2e_harness.copy_prefix(template, case)
        self.assertEqual(read(self.dll), read(self.system_dll(case)))
        # The system folder is shared as hard links: the case sees the template's file.
        self.assertEqual(os.stat(self.system_dll(template)).st_ino,
                         os.stat(self.system_dll(case)).st_ino)

        # A rebuilt (here: shorter) DLL, then the next case's template call: a process of the
        # first case that loads its DLL now must find the old one, whole.
        write(self.dll, b"second")
        self.assertEqual(b"second", read(self.system_dll(self.build.template())))
        self.assertEqual(b"first build " * 1000, read(self.system_dll(case)))

    def test_an_unchanged_dll_is_not_rewritten(self):
        template = self.build.template()
        before = os.stat(self.system_dll(template))
        self.build.template()
        after = os.stat(self.system_dll(template))
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
        self.assertEqual([], [n for n in os.listdir(os.path.dirname(self.system_dll(template)))
                              if n.endswith(".tmp")])


# Stands in for Wine: a program that leaves a process behind which keeps its Unix standard
# error (as Wine's desktop process does when a window of the program brought it up), prints
# the probe's answer with Windows line ends, and ends.
LEAVES_A_PROCESS_BEHIND = """#!/bin/sh
sleep 120 >/dev/null </dev/null &
echo $! >> "$LEFT_PID"
printf 'exit_code=7\\r\\n'
printf 'a line\\r\\nanother\\n' >&2
"""


class RunOutputTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.wine = os.path.join(self.scratch.name, "wine")
        with open(self.wine, "w") as f:
            f.write(LEAVES_A_PROCESS_BEHIND)
        os.chmod(self.wine, 0o755)
        self.left_pid = os.path.join(self.scratch.name, "left.pid")
        self.prefix = e2e_harness.Prefix.__new__(e2e_harness.Prefix)
        self.prefix.dir = os.path.join(self.scratch.name, "prefix")

    def tearDown(self):
        if os.path.exists(self.left_pid):
            with open(self.left_pid) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        self.scratch.cleanup()

    def test_a_run_ends_with_its_program_and_keeps_its_output(self):
        with mock.patch.object(e2e_harness, "WINE", self.wine), \
                mock.patch.dict(os.environ, {"LEFT_PID": self.left_pid}):
            # Waiting for the process left behind would run into the time-out.
            result = self.prefix.wine("C:\\installer\\e2e_probe.exe", timeout=60)
            self.assertEqual(7, self.prefix.run("C:\\installer\\setup.exe"))
        self.assertEqual(0, result.returncode)
        self.assertEqual("exit_code=7\n", result.stdout)
        self.assertEqual("a line\nanother\n", result.stderr)


if __name__ == "__main__":
    unittest.main()
