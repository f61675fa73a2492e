#!/usr/bin/env python3
"""Checks that the installer deletes, moves away and schedules deletions only through its
removal module, which takes the proof of ownership that installer/util/installed_files makes.

Two checks, each failing (exit status 1, one line per finding) on a raw file-system removal
in product code under installer/ outside the module:

The source check reads the code (comments blanked, string literals kept: a name looked up at
run time through GetProcAddress deletes as well) for
  - base's helpers that delete or move: DeletePath, DeletePathRecursively, DoDeleteFile,
    DeleteDirectoryContents, DeleteFileAfterReboot, ReplaceFile(W), MoveUnsafe, base::Move
    (also through a namespace alias of base), ImportantFileWriter::MoveOverTarget and
    DeleteTmpFileWithRetry;
  - the Win32 and native calls that do: DeleteFile, RemoveDirectory, MoveFile, MoveFileEx,
    MoveFileWithProgress, the Transacted forms (each with its W and A names), ReplaceFile,
    SHFileOperation, IFileOperation, FileDispositionInfo(Ex), FileRenameInfo(Ex),
    Nt/ZwSetInformationFile, Nt/ZwDeleteFile;
  - the C runtime's and the standard library's: _wremove, _wrmdir, _wunlink, _wrename (and
    their narrow forms), std::filesystem's remove, remove_all and rename (also through a
    namespace alias);
  - deletion when a handle closes: FLAG_DELETE_ON_CLOSE, FILE_FLAG_DELETE_ON_CLOSE,
    FILE_DELETE_ON_CLOSE and base::File::DeleteOnClose;
  - the delete-at-restart list itself: the value "PendingFileRenameOperations" and the
    installer's raw helpers ScheduleFileSystemEntityForDeletion, ScheduleDirectoryForDeletion
    and DeleteFileFromTempProcess;
and the maker of proofs (OwnershipProofs) named outside installed_files.

Writing over a file is checked the same way: the calls that may replace what stands at their
target appear only in the module's own file, installer/util/file_removal.{h,cc}, whose named
functions say what each may write over (CopyToNewFile: nothing; CopyOnto: a file the run
made; RewriteRecordFile: the transactional layer's own record, and only the module's files
may call it). Refused everywhere else under installer/, the transactional half included:
  - CopyFile, CopyFileEx, CopyFile2 and CopyFileTransacted (each with its W and A names),
    ReplaceFile, MoveFileWithProgress, and the replace-existing flag of a rename
    (MOVEFILE_REPLACE_EXISTING);
  - base's copy and replace helpers DoCopyFile, CopyFileToPath, DoCopyDirectory, ReplaceFileW,
    ImportantFileWriter::WriteFileAtomicallyWithReplace and WriteFileAtomically;
    std::filesystem's copy and copy_file.
A name in a string counts here only as the whole string (a GetProcAddress lookup), so the
conductor's log lines may name the call they report.
A raw MoveFileEx is a removal (refused outside the module, above); inside the transactional
half it may only move onto a free name, which the source check holds by refusing the
replace-existing flag there. The object check sees the import only, never its flags, and a
flag given as a number or through a variable escapes both: the transactional half's moves
name their flags (MOVEFILE_COPY_ALLOWED) where they call.

The object check (--objects <build dir>) reads what the compiled product objects under
installer/ (the libraries installer_util and installer_setup and setup.exe's own sources)
import, with the toolchain's nm: a call that no spelling in the source shows (an alias, a
using-directive, a macro) still leaves its undefined symbol, base::Move(...), __imp_DeleteFileW,
_wremove, std::filesystem::remove(...). The module's files are compiled outside the unity
batches (installer/CMakeLists.txt), so each has an object of its own; every other object
must import none of those symbols, and every object but file_removal's none of the
write-over symbols (__imp_CopyFileW, base::DoCopyFile(...), ...).

The module: installer/util/file_removal.{h,cc} with the delete-at-restart helpers it is built
on (installer/util/delete_after_reboot_helper.{h,cc}), and its transactional half, the file
conductor, the undo journal and the directory-creating work item
(installer/util/file_conductor.*, work_item_journal.*, create_dir_work_item.*): those remove
only what their own work-item list made or set aside, by the undo records they keep.

Exempt, each for the names listed and the reason given (EXEMPT): the unbuffered file writer,
which marks for deletion only the handle of a file it has just created new itself and sets
its end of file through SetFileInformationByHandle.

Not scanned: test code (*_unittest.cc, *_benchmark.cc, *_test.cc and the folders test,
testing, testdata and e2e, and the test executables' objects), which makes and clears its
own fixtures and never ships in setup.exe.

Usage: tools/check_removals.py [source root] [--objects <build dir>]
"""

import glob
import os
import re
import shutil
import subprocess
import sys

MODULE_FILES = {
    "installer/util/file_removal.h",
    "installer/util/file_removal.cc",
    "installer/util/delete_after_reboot_helper.h",
    "installer/util/delete_after_reboot_helper.cc",
    "installer/util/file_conductor.h",
    "installer/util/file_conductor.cc",
    "installer/util/work_item_journal.h",
    "installer/util/work_item_journal.cc",
    "installer/util/create_dir_work_item.cc",
}
# File -> (names it may use, why).
EXEMPT = {
    "installer/util/unbuffered_file_writer.cc": (
        {"DeleteOnClose", "SetFileInformationByHandle"},
        "marks for deletion only the handle of a file it has just created new (CREATE_NEW), "
        "until the file is complete; sets the end of file by handle"),
}
# The sources compiled outside the unity batches, each into an object of its own: the module's
# and the exempt ones (installer/CMakeLists.txt sets the same list).
SEPARATE_SOURCES = sorted(f for f in MODULE_FILES | set(EXEMPT) if f.endswith(".cc"))
# The only files that may write over a file, and the module's files that may call its
# record rewriter.
WRITE_OVER_FILES = {"installer/util/file_removal.h", "installer/util/file_removal.cc"}
PROOF_MAKER_FILES = {"installer/util/installed_files.h", "installer/util/installed_files.cc"}
TEST_FOLDERS = {"test", "testing", "testdata", "e2e"}
TEST_SUFFIXES = ("_unittest.cc", "_benchmark.cc", "_test.cc")
CODE_SUFFIXES = (".h", ".cc", ".c")
# The product targets whose objects hold installer code.
PRODUCT_TARGETS = ("installer_util", "installer_setup", "setup")

RAW_NAMES = [
    # base
    "DeletePath", "DeletePathRecursively", "DoDeleteFile", "DeleteDirectoryContents",
    "DeleteFileAfterReboot", "ReplaceFileW", "MoveUnsafe", "MoveOverTarget",
    "DeleteTmpFileWithRetry", "DeleteOnClose",
    # Win32 and native
    "DeleteFile", "DeleteFileW", "DeleteFileA", "DeleteFileTransacted", "DeleteFileTransactedW",
    "DeleteFileTransactedA", "RemoveDirectory", "RemoveDirectoryW", "RemoveDirectoryA",
    "RemoveDirectoryTransacted", "RemoveDirectoryTransactedW", "RemoveDirectoryTransactedA",
    "MoveFile", "MoveFileW", "MoveFileA", "MoveFileEx", "MoveFileExW", "MoveFileExA",
    "MoveFileWithProgress", "MoveFileWithProgressW", "MoveFileWithProgressA",
    "MoveFileTransacted", "MoveFileTransactedW", "MoveFileTransactedA", "ReplaceFile",
    "ReplaceFileA", "SHFileOperation", "SHFileOperationW", "SHFileOperationA", "IFileOperation",
    "FileDispositionInfo", "FileDispositionInfoEx", "FileRenameInfo", "FileRenameInfoEx",
    "FileDispositionInformation", "FileRenameInformation", "NtSetInformationFile",
    "ZwSetInformationFile", "NtDeleteFile", "ZwDeleteFile",
    "FLAG_DELETE_ON_CLOSE", "FILE_FLAG_DELETE_ON_CLOSE", "FILE_DELETE_ON_CLOSE",
    # C runtime
    "_wremove", "_wrmdir", "_wunlink", "_wrename", "_unlink", "_rmdir", "_remove",
    # the delete-at-restart list and the installer's raw helpers
    "PendingFileRenameOperations", "kPendingFileRenameOps",
    "ScheduleFileSystemEntityForDeletion", "ScheduleDirectoryForDeletion",
    "DeleteFileFromTempProcess",
]
WRITE_OVER_NAMES = [
    # Win32
    "CopyFile", "CopyFileW", "CopyFileA", "CopyFileEx", "CopyFileExW", "CopyFileExA",
    "CopyFile2", "CopyFileTransacted", "CopyFileTransactedW", "CopyFileTransactedA",
    "ReplaceFile", "ReplaceFileW", "ReplaceFileA", "MoveFileWithProgress",
    "MoveFileWithProgressW", "MoveFileWithProgressA", "MOVEFILE_REPLACE_EXISTING",
    # base
    "DoCopyFile", "CopyFileToPath", "DoCopyDirectory", "WriteFileAtomicallyWithReplace",
    "WriteFileAtomically",
]
# The module's rewriter of its own record files: its files only.
MODULE_ONLY_NAMES = ["RewriteRecordFile"]
RAW_PATTERN = re.compile(r"(?<![A-Za-z0-9_])(?:(?:base|::)\s*::\s*)?(" + "|".join(
    sorted(RAW_NAMES, key=len, reverse=True)) + r")(?![A-Za-z0-9_])")
WRITE_OVER_PATTERN = re.compile(r"(?<![A-Za-z0-9_])(" + "|".join(
    sorted(WRITE_OVER_NAMES, key=len, reverse=True)) + r")(?![A-Za-z0-9_])")
STRING_PATTERN = re.compile(r'"((?:[^"\\]|\\.)*)"')
MODULE_ONLY_PATTERN = re.compile(r"(?<![A-Za-z0-9_])(" + "|".join(MODULE_ONLY_NAMES) +
                                 r")(?![A-Za-z0-9_])")
PROOF_MAKER_PATTERN = re.compile(r"(?<![A-Za-z0-9_])OwnershipProofs(?![A-Za-z0-9_])")
# `namespace b = base;`, `namespace fs = std::filesystem;`
ALIAS_PATTERN = re.compile(
    r"(?<![A-Za-z0-9_])namespace\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(?:::\s*)?"
    r"(base|std\s*::\s*filesystem)\s*;")

# Undefined symbols of an object (nm -C) that are raw removals.
RAW_SYMBOLS = [re.compile(p) for p in (
    r"^(?:__imp_)?(?:DeleteFile|RemoveDirectory|MoveFile|MoveFileEx|MoveFileWithProgress|"
    r"MoveFileTransacted|DeleteFileTransacted|RemoveDirectoryTransacted|ReplaceFile|"
    r"SHFileOperation)[AW]$",
    r"^(?:__imp_)?(?:SetFileInformationByHandle|NtSetInformationFile|ZwSetInformationFile|"
    r"NtDeleteFile|ZwDeleteFile)$",
    r"^(?:__imp_)?_?w?(?:remove|rmdir|unlink|rename)$",
    r"^std::filesystem::(?:__cxx11::)?(?:remove|remove_all|rename)\(",
    r"^base::(?:DeletePath|DeletePathRecursively|DoDeleteFile|DeleteDirectoryContents|"
    r"DeleteFileAfterReboot|ReplaceFile|Move|MoveUnsafe|DeleteTmpFileWithRetry)\(",
    r"^base::ImportantFileWriter::MoveOverTarget\(",
    r"^base::File::DeleteOnClose\(",
    r"^installer::(?:ScheduleFileSystemEntityForDeletion|ScheduleDirectoryForDeletion|"
    r"DeleteFileFromTempProcess|RewriteRecordFile)\(",
)]
# Undefined symbols that write over a file: every object but file_removal's.
WRITE_OVER_SYMBOLS = [re.compile(p) for p in (
    r"^(?:__imp_)?(?:CopyFile|CopyFileEx|CopyFileTransacted|ReplaceFile|"
    r"MoveFileWithProgress)[AW]$",
    r"^(?:__imp_)?CopyFile2$",
    r"^base::(?:DoCopyFile|CopyFileToPath|DoCopyDirectory|ReplaceFileW)\(",
    r"^base::ImportantFileWriter::(?:WriteFileAtomicallyWithReplace|WriteFileAtomically|"
    r"MoveOverTarget)\(",
    r"^std::filesystem::(?:__cxx11::)?(?:copy|copy_file)\(",
)]
WRITE_OVER_OBJECT = "installer/util/file_removal.cc"


def strip_comments(text):
    """The text with // and /* */ comments blanked (line breaks kept); strings stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            quote = c
            j = i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_test_code(relative):
    parts = relative.split("/")
    return any(p in TEST_FOLDERS for p in parts[:-1]) or relative.endswith(TEST_SUFFIXES)


def qualified_pattern(qualifiers, names):
    """Matches `<qualifier>::<name>` for any of the qualifiers and names."""
    return re.compile(r"(?<![A-Za-z0-9_])(?:" + "|".join(qualifiers) + r")\s*::\s*(" +
                      "|".join(names) + r")(?![A-Za-z0-9_])")


def scan_text(relative, text):
    """Findings of the source check in one file's text."""
    findings = []
    text = strip_comments(text)
    base_names = [r"base"]
    filesystem_names = [r"filesystem"]
    for alias, target in ALIAS_PATTERN.findall(text):
        (base_names if target == "base" else filesystem_names).append(re.escape(alias))
    # `Move` alone is too common a word: only base's; `remove` and `rename` only
    # std::filesystem's.
    qualified = [(qualified_pattern(base_names, ["Move"]), "base::Move"),
                 (qualified_pattern(filesystem_names, ["remove", "remove_all", "rename"]),
                  "std::filesystem::")]
    copies = qualified_pattern(filesystem_names, ["copy", "copy_file"])
    module = relative in MODULE_FILES
    writes_over = relative in WRITE_OVER_FILES
    exempt_names = EXEMPT.get(relative, (set(), ""))[0]
    for number, line in enumerate(text.split("\n"), 1):
        named = set()
        if not module:
            for match in RAW_PATTERN.finditer(line):
                if match.group(1) not in exempt_names:
                    named.add(match.group(1))
                    findings.append("%s:%d: raw removal %s outside the removal module" %
                                    (relative, number, match.group(1)))
            for pattern, what in qualified:
                for match in pattern.finditer(line):
                    name = what + match.group(1) if what.endswith("::") else what
                    findings.append("%s:%d: raw removal %s outside the removal module" %
                                    (relative, number, name))
            for match in MODULE_ONLY_PATTERN.finditer(line):
                findings.append("%s:%d: %s is the removal module's own" %
                                (relative, number, match.group(1)))
        if not writes_over:
            # A name in a string counts only as the whole string (a GetProcAddress lookup),
            # never inside a message.
            line = STRING_PATTERN.sub(
                lambda m: m.group(0) if m.group(1) in WRITE_OVER_NAMES else '""', line)
            for match in WRITE_OVER_PATTERN.finditer(line):
                if match.group(1) not in named and match.group(1) not in exempt_names:
                    findings.append("%s:%d: raw write-over %s outside file_removal" %
                                    (relative, number, match.group(1)))
            for match in copies.finditer(line):
                findings.append("%s:%d: raw write-over std::filesystem::%s outside "
                                "file_removal" % (relative, number, match.group(1)))
        if relative not in PROOF_MAKER_FILES and PROOF_MAKER_PATTERN.search(line):
            findings.append("%s:%d: proofs are made only in installed_files" %
                            (relative, number))
    return findings


def scan(root):
    """Findings of the source check under `root`/installer."""
    findings = []
    base_dir = os.path.join(root, "installer")
    for folder, dirs, files in os.walk(base_dir):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if not name.endswith(CODE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if is_test_code(relative):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                findings.extend(scan_text(relative, f.read()))
    return findings


def find_nm(build_dir):
    """The toolchain's nm: beside the compiler CMake uses, else the mingw-w64 one."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.isfile(cache):
        with open(cache, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("CMAKE_NM:"):
                    nm = line.split("=", 1)[1].strip()
                    if nm and os.path.isfile(nm):
                        return nm
    return shutil.which("x86_64-w64-mingw32-nm") or shutil.which("nm")


def undefined_symbols(nm, obj):
    result = subprocess.run([nm, "-u", "-C", obj], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed on %s: %s" % (nm, obj, result.stderr.strip()))
    symbols = []
    for line in result.stdout.splitlines():
        line = line.strip()
        if line.startswith("U "):
            symbols.append(line[2:].strip())
    return symbols


def object_sources(obj):
    """The sources an object was compiled from, relative to the source root when known: a
    unity batch lists its includes; any other object is named after its source."""
    unity = obj[:-len(".obj")] if obj.endswith(".cxx.obj") else None
    if unity and os.path.isfile(unity):
        with open(unity, encoding="utf-8", errors="replace") as f:
            sources = re.findall(r'#include\s+"([^"]+)"', f.read())
        return [s for s in sources]
    return []


def relative_source(path, root):
    path = path.replace("\\", "/")
    root = os.path.abspath(root).replace("\\", "/").rstrip("/") + "/"
    return path[len(root):] if path.startswith(root) else path


def product_objects(build_dir):
    """The objects of the product targets' installer code: {object path: target dir}."""
    objects = []
    for target in PRODUCT_TARGETS:
        target_dir = os.path.join(build_dir, "installer", "CMakeFiles", target + ".dir")
        for obj in sorted(glob.glob(os.path.join(target_dir, "**", "*.obj"), recursive=True)):
            objects.append((obj, target_dir))
    return objects


def scan_objects(root, build_dir, nm=None):
    """Findings of the object check on the product objects of `build_dir`."""
    nm = nm or find_nm(build_dir)
    if not nm:
        return ["no nm found to read the objects of %s" % build_dir]
    objects = product_objects(build_dir)
    if not objects:
        return ["no installer objects under %s: build first" % build_dir]
    findings = []
    separate = {}
    for obj, target_dir in objects:
        own = os.path.relpath(obj, target_dir).replace(os.sep, "/")
        if own.endswith(".cxx.obj"):
            sources = [relative_source(s, root) for s in object_sources(obj)]
            what = "%s (one of %s)" % (os.path.relpath(obj, build_dir).replace(os.sep, "/"),
                                      ", ".join(sources) or "its batch")
            allowed = set()
            if any(s in MODULE_FILES for s in sources):
                findings.append("%s: compiles a file of the removal module in a unity batch; "
                                "it must have an object of its own" % what)
                continue
        else:
            # <target>.dir/<path below installer>.obj
            source = "installer/" + own[:-len(".obj")]
            separate[source] = obj
            what = source
            if source == WRITE_OVER_OBJECT:
                continue
            allowed = set()
            if source in EXEMPT:
                allowed = EXEMPT[source][0]
        module = not own.endswith(".cxx.obj") and what in MODULE_FILES
        for symbol in undefined_symbols(nm, obj):
            bare = symbol[len("__imp_"):] if symbol.startswith("__imp_") else symbol
            bare_name = re.sub(r"^(?:[A-Za-z_]+::)+", "", bare.split("(", 1)[0])
            if bare_name.rstrip("AW") in allowed or bare_name in allowed:
                continue
            if any(p.search(symbol) for p in WRITE_OVER_SYMBOLS):
                findings.append("%s: imports raw write-over %s outside file_removal" %
                                (what, symbol))
            elif not module and any(p.search(symbol) for p in RAW_SYMBOLS):
                findings.append("%s: imports raw removal %s outside the removal module" %
                                (what, symbol))
    return findings


def main(argv):
    args = argv[1:]
    build_dir = None
    if "--objects" in args:
        i = args.index("--objects")
        if i + 1 >= len(args):
            print("--objects needs the build directory")
            return 2
        build_dir = args[i + 1]
        del args[i:i + 2]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    findings = scan(root)
    if build_dir:
        findings += scan_objects(root, os.path.abspath(build_dir))
    for finding in findings:
        print(finding)
    if findings:
        print("%d raw removal(s) or write-over(s): delete, move away, schedule deletions, copy "
              "and write over through installer/util/file_removal.h with a proof from "
              "installed_files.h" % len(findings))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
