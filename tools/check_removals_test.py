"""Tests of check_removals.py on small planted trees (plain Python, no Wine)."""

import os
import tempfile
import unittest

import check_removals


class CheckRemovalsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()

    def plant(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def test_raw_calls_in_product_code_fail(self):
        cases = [
            ("installer/setup/a.cc", "void F() { base::DeletePathRecursively(dir); }",
             "DeletePathRecursively"),
            ("installer/setup/b.cc", "bool ok = ::DeleteFileW(path.value().c_str());",
             "DeleteFileW"),
            ("installer/util/c.cc", "::RemoveDirectoryW(p);", "RemoveDirectoryW"),
            ("installer/util/d.cc", "MoveFileExW(a, b, MOVEFILE_DELAY_UNTIL_REBOOT);",
             "MoveFileExW"),
            ("installer/setup/e.cc", "if (!base::Move(from, to)) return;", "base::Move"),
            ("installer/setup/f.cc", "ScheduleFileSystemEntityForDeletion(parent);",
             "ScheduleFileSystemEntityForDeletion"),
            ("installer/setup/g.cc", 'GetProcAddress(kernel32, "DeleteFileW");', "DeleteFileW"),
            ("installer/setup/h.cc", "SHFileOperationW(&operation);", "SHFileOperationW"),
            ("installer/setup/i.h", "inline void F() { base::DeletePath(p); }", "DeletePath"),
            ("installer/setup/j.cc", "OwnershipProofs::Make(kind, path);", "installed_files"),
        ]
        for relative, text, named in cases:
            with self.subTest(relative=relative):
                self.plant(relative, text + "\n")
                findings = check_removals.scan(self.root)
                self.assertTrue(any(f.startswith(relative + ":1:") and named in f
                                    for f in findings), findings)
                os.remove(os.path.join(self.root, relative))
        self.assertEqual([], check_removals.scan(self.root))

    def test_module_tests_and_comments_pass(self):
        self.plant("installer/util/file_removal.cc", "base::DeletePathRecursively(p);\n")
        self.plant("installer/util/file_conductor.cc", "::MoveFileExW(a, b, 0);\n")
        self.plant("installer/util/installed_files.cc", "OwnershipProofs::Make(k, p);\n")
        self.plant("installer/setup/uninstall_unittest.cc", "base::DeletePath(p);\n")
        self.plant("installer/setup/e2e/probe.cc", "::DeleteFileW(p);\n")
        self.plant("installer/util/lzma_util/testdata/dir.h", "base::DeletePathRecursively(p);\n")
        self.plant("installer/setup/x.cc",
                   "// base::DeletePathRecursively(p) is never called here\n"
                   "/* ::RemoveDirectoryW(p);\n base::Move(a, b); */\n"
                   "std::move(item); MoveTreeWorkItem item; DeletePaths(list);\n")
        self.assertEqual([], check_removals.scan(self.root))

    def test_the_tree_passes(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        self.assertEqual([], check_removals.scan(root))


if __name__ == "__main__":
    unittest.main()
