"""Tests of check_removals.py on small planted trees (plain Python, no Wine).

Every raw form is planted alone as installer/setup/uninstall.cc. The object check's cases
compile that file with the build's own compiler and flags (BRELTO_BUILD_DIR, set by ctest)
into a product object of a planted build tree, and read it back as the real check does.
"""

import concurrent.futures
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import check_removals

SOURCE_ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PLANTED = "installer/setup/uninstall.cc"

# Headers of the forms.
WINDOWS = "#include <windows.h>\n"
FILESYSTEM = "#include <filesystem>\n#include <system_error>\n"
CRT = "#include <direct.h>\n#include <io.h>\n#include <stdio.h>\n"
FILE_UTIL = '#include "base/files/file_path.h"\n#include "base/files/file_util.h"\n'
FILE = '#include "base/files/file.h"\n#include "base/files/file_path.h"\n'
WRITER = '#include "base/files/important_file_writer.h"\n'

# (name, file-scope part, the body of a function planted with it, whether the source check
# sees it, whether the object check does). `a` and `c` are paths (base::FilePath), `p` a wide
# path string.
FORMS = [
    ("std::filesystem::remove", FILESYSTEM,
     'std::error_code e; std::filesystem::remove(L"C:\\\\x", e);', True, True),
    ("std::filesystem::remove_all", FILESYSTEM,
     'std::error_code e; std::filesystem::remove_all(L"C:\\\\x", e);', True, True),
    ("std::filesystem::rename", FILESYSTEM,
     'std::error_code e; std::filesystem::rename(L"C:\\\\x", L"C:\\\\y", e);', True, True),
    ("_wremove", CRT, '_wremove(L"C:\\\\x");', True, True),
    ("_wrmdir", CRT, '_wrmdir(L"C:\\\\x");', True, True),
    ("_wunlink", CRT, '_wunlink(L"C:\\\\x");', True, True),
    ("_wrename", CRT, '_wrename(L"C:\\\\x", L"C:\\\\y");', True, True),
    ("MoveFileWithProgress", WINDOWS,
     'MoveFileWithProgress(L"C:\\\\x", L"C:\\\\y", nullptr, nullptr, 0);', True, True),
    ("NtDeleteFile", WINDOWS + 'extern "C" LONG NTAPI NtDeleteFile(void* attributes);\n',
     "NtDeleteFile(nullptr);", True, True),
    ("NtDeleteFile looked up by name", WINDOWS,
     'auto f = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDeleteFile"); (void)f;',
     True, False),
    ("ImportantFileWriter::MoveOverTarget", WRITER,
     "base::FilePath a, c; base::File::Error e;"
     " base::ImportantFileWriter::MoveOverTarget(a, c, &e);", True, True),
    ("DeleteTmpFileWithRetry", WRITER,
     "base::DeleteTmpFileWithRetry(base::File(), base::FilePath());", True, True),
    ("FLAG_DELETE_ON_CLOSE", FILE,
     "base::File f(base::FilePath(), base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ |"
     " base::File::FLAG_DELETE_ON_CLOSE);", True, False),
    ("PendingFileRenameOperations", WINDOWS,
     'RegSetValueExW(HKEY_LOCAL_MACHINE, L"PendingFileRenameOperations", 0, REG_MULTI_SZ,'
     ' nullptr, 0);', True, False),
    ("a namespace alias of base", FILE_UTIL + "namespace b = base;\n",
     "base::FilePath a, c; b::Move(a, c);", True, True),
    # What no spelling shows: only the object does.
    ("a using-directive", FILE_UTIL + "using namespace base;\n",
     "FilePath a, c; Move(a, c);", False, True),
    ("a macro", FILE_UTIL + "#define RELOCATE base::Mo##ve\n",
     "base::FilePath a, c; RELOCATE(a, c);", False, True),
    # Writing over a file.
    ("CopyFileW", WINDOWS, 'CopyFileW(L"C:\\\\x", L"C:\\\\y", FALSE);', True, True),
    ("CopyFileExW", WINDOWS,
     'CopyFileExW(L"C:\\\\x", L"C:\\\\y", nullptr, nullptr, nullptr, 0);', True, True),
    ("CopyFile2", WINDOWS, 'CopyFile2(L"C:\\\\x", L"C:\\\\y", nullptr);', True, True),
    ("ReplaceFileW", WINDOWS,
     'ReplaceFileW(L"C:\\\\x", L"C:\\\\y", nullptr, 0, nullptr, nullptr);', True, True),
    ("MoveFileExW with replace-existing", WINDOWS,
     'MoveFileExW(L"C:\\\\x", L"C:\\\\y", MOVEFILE_REPLACE_EXISTING);', True, True),
    ("CopyFileW looked up by name", WINDOWS,
     'auto f = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CopyFileW"); (void)f;',
     True, False),
    ("base::DoCopyFile", FILE_UTIL, "base::FilePath a, c; base::DoCopyFile(a, c, false);",
     True, True),
    ("base::CopyFileToPath", FILE_UTIL, "base::FilePath a, c; base::CopyFileToPath(a, c);",
     True, True),
    ("base::DoCopyDirectory", FILE_UTIL,
     "base::FilePath a, c; base::DoCopyDirectory(a, c, true, false);", True, True),
    ("ImportantFileWriter::WriteFileAtomicallyWithReplace", WRITER,
     "base::ImportantFileWriter::WriteFileAtomicallyWithReplace(base::FilePath(), {});",
     True, True),
    ("std::filesystem::copy_file", FILESYSTEM,
     'std::error_code e; std::filesystem::copy_file(L"C:\\\\x", L"C:\\\\y",'
     " std::filesystem::copy_options::overwrite_existing, e);", True, True),
    ("the module's record rewriter", '#include "installer/util/file_removal.h"\n',
     "installer::RewriteRecordFile(base::FilePath(), base::FilePath(), {});", True, True),
    ("a macro for CopyFileW", WINDOWS + "#define DUPLICATE ::CopyFi##leW\n",
     'DUPLICATE(L"C:\\\\x", L"C:\\\\y", FALSE);', False, True),
]
# Write-over forms planted in a file of the module's transactional half, which may remove
# and move onto free names but write over nothing: (name, file-scope part, body).
TRANSACTIONAL_FILE = "installer/util/file_conductor.cc"
WRITE_OVER_FORMS = [
    ("CopyFileW", WINDOWS, 'CopyFileW(L"C:\\\\x", L"C:\\\\y", TRUE);'),
    ("ReplaceFileW", WINDOWS,
     'ReplaceFileW(L"C:\\\\x", L"C:\\\\y", nullptr, 0, nullptr, nullptr);'),
    ("base::DoCopyFile", FILE_UTIL, "base::FilePath a, c; base::DoCopyFile(a, c, true);"),
]


def planted_source(head, body):
    return head + "void Planted() {\n  " + body + "\n}\n"


def compile_planted(command, plant, root, relative, text):
    """Plants `text` as `relative` under `root`, compiles it as the build does (a product file
    into a unity batch of installer_setup, a file of the removal module into an object of its
    own in installer_util) and runs the object check on that tree: (findings, None) or
    (None, the compiler's complaint)."""
    source = plant(relative, text, root)
    if relative in check_removals.MODULE_FILES:
        below = relative[len("installer/"):]
        obj = os.path.join(root, "build", "installer", "CMakeFiles", "installer_util.dir",
                           below + ".obj")
        os.makedirs(os.path.dirname(obj))
        unit = source
    else:
        target_dir = os.path.join(root, "build", "installer", "CMakeFiles",
                                  "installer_setup.dir", "Unity")
        os.makedirs(target_dir)
        unit = os.path.join(target_dir, "unity_0_cxx.cxx")
        with open(unit, "w") as f:
            f.write('#include "%s"\n' % source)
        obj = unit + ".obj"
    # The planted tree's own file first, then the real tree for every other header.
    result = subprocess.run(command + ["-I" + root, "-c", unit, "-o", obj],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None, result.stderr[-2000:]
    return check_removals.scan_objects(root, os.path.join(root, "build")), None


def build_compiler():
    """The compiler command and flags of the build's installer_setup objects, or None."""
    build_dir = os.environ.get("BRELTO_BUILD_DIR")
    if not build_dir:
        candidate = os.path.join(SOURCE_ROOT, "out", "build")
        build_dir = candidate if os.path.isdir(candidate) else None
    if not build_dir:
        return None
    ninja = os.path.join(build_dir, "build.ninja")
    if not os.path.isfile(ninja):
        return None
    # The compiler of the rule that builds installer_setup (without its launcher).
    compiler = None
    rules = os.path.join(build_dir, "CMakeFiles", "rules.ninja")
    if os.path.isfile(rules):
        with open(rules, encoding="utf-8") as f:
            rule = re.search(r"rule CXX_COMPILER__installer_setup_\w+\n(?:  [^\n]*\n)*?"
                             r"  command = ([^\n]*)", f.read())
        if rule:
            words = shlex.split(rule.group(1).split("$DEFINES")[0])
            compiler = next((w for w in words if w != "ccache"), None)
    flags = None
    with open(ninja, encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"build installer/CMakeFiles/installer_setup\.dir/\S+\.obj: \S+ [^\n]*\n"
                      r"((?:  [^\n]*\n)+)", text)
    if block:
        values = dict(re.findall(r"  (\w+) = ([^\n]*)", block.group(1)))
        flags = " ".join(values.get(k, "") for k in ("DEFINES", "INCLUDES", "FLAGS"))
    if not compiler or not shutil.which(compiler) or flags is None:
        return None
    # The flags name this tree; -Werror stays off for planted code, and so does the
    # optimizer (what a call imports does not depend on it).
    kept = [f for f in shlex.split(flags) if f != "-Werror" and not re.match(r"-O\d?$", f)]
    return [compiler] + kept + ["-O0"], build_dir


class CheckRemovalsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root, True)

    def plant(self, relative, text, root=None):
        path = os.path.join(root or self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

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
            ("installer/setup/k.cc", "namespace fs = std::filesystem;\nfs::rename(a, b);",
             "std::filesystem::rename"),
            ("installer/setup/l.cc", "file.DeleteOnClose(true);", "DeleteOnClose"),
        ]
        for relative, text, named in cases:
            with self.subTest(relative=relative):
                self.plant(relative, text + "\n")
                findings = check_removals.scan(self.root)
                self.assertTrue(any(f.startswith(relative + ":") and named in f
                                    for f in findings), findings)
                os.remove(os.path.join(self.root, relative))
        self.assertEqual([], check_removals.scan(self.root))

    def test_module_exempt_tests_and_comments_pass(self):
        self.plant("installer/util/file_removal.cc", "base::DeletePathRecursively(p);\n")
        self.plant("installer/util/file_conductor.cc", "::MoveFileExW(a, b, 0);\n")
        self.plant("installer/util/installed_files.cc", "OwnershipProofs::Make(k, p);\n")
        self.plant("installer/util/unbuffered_file_writer.cc", "file.DeleteOnClose(true);\n")
        self.plant("installer/setup/uninstall_unittest.cc", "base::DeletePath(p);\n")
        self.plant("installer/setup/e2e/probe.cc", "::DeleteFileW(p);\n")
        self.plant("installer/util/lzma_util/testdata/dir.h", "base::DeletePathRecursively(p);\n")
        self.plant("installer/setup/x.cc",
                   "// base::DeletePathRecursively(p) is never called here\n"
                   "/* ::RemoveDirectoryW(p);\n base::Move(a, b); */\n"
                   "std::move(item); MoveTreeWorkItem item; DeletePaths(list);\n"
                   "std::remove(v.begin(), v.end(), x); FLAG_CAN_DELETE_ON_CLOSE;\n"
                   "namespace b = base; b::MoveTo(x); other::Move(a, b);\n")
        self.assertEqual([], check_removals.scan(self.root))
        # The exempt file may use only the names it is exempt for.
        self.plant("installer/util/unbuffered_file_writer.cc", "::DeleteFileW(p);\n")
        self.assertEqual(1, len(check_removals.scan(self.root)))

    def test_every_form_planted_in_uninstall_fails_the_source_check_where_it_shows(self):
        for name, head, body, in_source, _ in FORMS:
            with self.subTest(form=name):
                self.plant(PLANTED, planted_source(head, body))
                findings = check_removals.scan(self.root)
                self.assertEqual(in_source, any(f.startswith(PLANTED + ":") for f in findings),
                                 findings)

    def test_every_form_planted_in_uninstall_fails_the_object_check_where_it_shows(self):
        compiler = build_compiler()
        if compiler is None:
            self.skipTest("no configured build tree (BRELTO_BUILD_DIR) to compile with")
        command, build_dir = compiler

        def compile_form(index):
            name, head, body, _, _ = FORMS[index]
            root = os.path.join(self.root, "form%d" % index)
            findings, error = compile_planted(command, self.plant, root, PLANTED,
                                              planted_source(head, body))
            return name, findings, error

        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(compile_form, range(len(FORMS))))
        for (name, findings, error), (_, _, _, _, in_objects) in zip(results, FORMS):
            with self.subTest(form=name):
                self.assertIsNotNone(findings, error)
                self.assertEqual(in_objects, any("uninstall.cc" in f and "imports raw" in f
                                                 for f in findings), findings)
        del build_dir

    def test_the_transactional_half_writes_over_nothing(self):
        # Removals and moves onto free names stay its own; replacing is file_removal's.
        self.plant(TRANSACTIONAL_FILE, planted_source(
            WINDOWS, 'MoveFileExW(L"a", L"b", MOVEFILE_COPY_ALLOWED); DeleteFileW(L"a");'))
        self.assertEqual([], check_removals.scan(self.root))
        for name, head, body in WRITE_OVER_FORMS + [
                ("MoveFileExW with replace-existing", WINDOWS,
                 'MoveFileExW(L"a", L"b", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);')]:
            with self.subTest(form=name):
                self.plant(TRANSACTIONAL_FILE, planted_source(head, body))
                findings = check_removals.scan(self.root)
                self.assertTrue(any(f.startswith(TRANSACTIONAL_FILE + ":") and "write-over" in f
                                    for f in findings), findings)
        # The module's own file may; a log line may name the call it reports.
        self.plant(TRANSACTIONAL_FILE,
                   'LOG(ERROR) << "CopyFile failed while reversing copy-and-move";\n')
        self.plant("installer/util/file_removal.cc", planted_source(
            WINDOWS, 'CopyFileW(L"a", L"b", TRUE); MoveFileExW(L"a", L"b",'
            ' MOVEFILE_REPLACE_EXISTING); base::DoCopyFile(a, c, false);'))
        self.assertEqual([], check_removals.scan(self.root))
        # Only the module's files call its record rewriter.
        self.plant("installer/util/work_item_journal.cc", "RewriteRecordFile(p, d, bytes);\n")
        self.assertEqual([], check_removals.scan(self.root))
        self.plant("installer/setup/install_new_version.cc", "RewriteRecordFile(p, d, b);\n")
        self.assertTrue(any("install_new_version.cc:1:" in f and "module's own" in f
                            for f in check_removals.scan(self.root)))

    def test_the_transactional_half_imports_no_write_over(self):
        compiler = build_compiler()
        if compiler is None:
            self.skipTest("no configured build tree (BRELTO_BUILD_DIR) to compile with")
        command = compiler[0]

        def compile_form(index):
            name, head, body = WRITE_OVER_FORMS[index]
            root = os.path.join(self.root, "transactional%d" % index)
            return (name,) + compile_planted(command, self.plant, root, TRANSACTIONAL_FILE,
                                             planted_source(head, body))

        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            results = list(pool.map(compile_form, range(len(WRITE_OVER_FORMS))))
        for name, findings, error in results:
            with self.subTest(form=name):
                self.assertIsNotNone(findings, error)
                self.assertTrue(any(f.startswith(TRANSACTIONAL_FILE + ":") and
                                    "imports raw write-over" in f for f in findings), findings)
        # A removal and a move onto a free name are the transactional half's own.
        root = os.path.join(self.root, "transactional_own")
        findings, error = compile_planted(command, self.plant, root, TRANSACTIONAL_FILE,
                                          planted_source(WINDOWS, 'MoveFileExW(L"a", L"b", 0);'
                                                         ' DeleteFileW(L"a");'))
        self.assertEqual([], findings, error)

    def test_objects_of_the_module_and_the_batches_are_told_apart(self):
        build = os.path.join(self.root, "build", "installer", "CMakeFiles")
        self.assertTrue(any("build first" in f for f in
                            check_removals.scan_objects(self.root, os.path.join(self.root,
                                                                                 "build"))))
        # A module file inside a batch cannot be told apart from its neighbours.
        os.makedirs(os.path.join(build, "installer_util.dir", "Unity"))
        unity = os.path.join(build, "installer_util.dir", "Unity", "unity_0_cxx.cxx")
        with open(unity, "w") as f:
            f.write('#include "%s/installer/util/file_removal.cc"\n' % self.root)
        with open(unity + ".obj", "wb") as f:
            f.write(b"")
        findings = check_removals.scan_objects(self.root, os.path.join(self.root, "build"),
                                               nm="true")
        self.assertTrue(any("in a unity batch" in f for f in findings), findings)

    def test_the_tree_passes(self):
        self.assertEqual([], check_removals.scan(SOURCE_ROOT))


if __name__ == "__main__":
    unittest.main()
