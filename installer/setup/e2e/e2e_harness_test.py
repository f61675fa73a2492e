"""Tests of the end-to-end harness itself (plain Python, no Wine): the template prefix's
shared system files are never written in place under the case prefixes that link them."""

import os
import tempfile
import unittest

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


if __name__ == "__main__":
    unittest.main()
