#!/usr/bin/env python3
"""Checks that the installer deletes, moves away and schedules deletions only through its
removal module, which takes the proof of ownership that installer/util/installed_files makes.

Fails (exit status 1, one line per finding: file:line: call) when product code under
installer/ names a raw file-system removal outside the module:
  - base's helpers that delete or move: DeletePath, DeletePathRecursively, DoDeleteFile,
    DeleteDirectoryContents, DeleteFileAfterReboot, ReplaceFileW, MoveUnsafe, base::Move;
  - the Win32 calls that do: DeleteFile(W/A), RemoveDirectory(W/A), MoveFile(W/A),
    MoveFileEx(W/A), MoveFileWithProgress, the Transacted forms, ReplaceFile(W/A),
    SHFileOperation, IFileOperation, FileDispositionInfo(Ex), FileRenameInfo(Ex),
    Nt/ZwSetInformationFile;
  - the installer's own raw helpers: ScheduleFileSystemEntityForDeletion,
    ScheduleDirectoryForDeletion (delete at restart) and DeleteFileFromTempProcess;
and when the maker of proofs (OwnershipProofs) is named outside installed_files.

The module: installer/util/file_removal.{h,cc} with the delete-at-restart helpers it is built
on (installer/util/delete_after_reboot_helper.{h,cc}), and its transactional half, the file
conductor, the undo journal and the directory-creating work item
(installer/util/file_conductor.*, work_item_journal.*, create_dir_work_item.*): those remove
only what their own work-item list made or set aside, by the undo records they keep.

Not scanned: test code (*_unittest.cc, *_benchmark.cc, *_test.cc and the folders test,
testing, testdata and e2e), which makes and clears its own fixtures and never ships in
setup.exe. Comments are not scanned either; string literals are (a name looked up at run
time deletes as well).

Handle-based deletion (delete-on-close of a file the code itself holds open) is no path
removal and is not covered.

Usage: tools/check_removals.py [source root]
"""

import os
import re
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
PROOF_MAKER_FILES = {"installer/util/installed_files.h", "installer/util/installed_files.cc"}
TEST_FOLDERS = {"test", "testing", "testdata", "e2e"}
TEST_SUFFIXES = ("_unittest.cc", "_benchmark.cc", "_test.cc")
CODE_SUFFIXES = (".h", ".cc", ".c")

RAW_NAMES = [
    # base
    "DeletePath", "DeletePathRecursively", "DoDeleteFile", "DeleteDirectoryContents",
    "DeleteFileAfterReboot", "ReplaceFileW", "MoveUnsafe",
    # Win32
    "DeleteFile", "DeleteFileW", "DeleteFileA", "DeleteFileTransactedW", "DeleteFileTransactedA",
    "RemoveDirectory", "RemoveDirectoryW", "RemoveDirectoryA", "RemoveDirectoryTransactedW",
    "RemoveDirectoryTransactedA", "MoveFile", "MoveFileW", "MoveFileA", "MoveFileEx",
    "MoveFileExW", "MoveFileExA", "MoveFileWithProgressW", "MoveFileWithProgressA",
    "MoveFileTransactedW", "MoveFileTransactedA", "ReplaceFile", "ReplaceFileA",
    "SHFileOperation", "SHFileOperationW", "SHFileOperationA", "IFileOperation",
    "FileDispositionInfo", "FileDispositionInfoEx", "FileRenameInfo", "FileRenameInfoEx",
    "NtSetInformationFile", "ZwSetInformationFile",
    # the installer's raw helpers
    "ScheduleFileSystemEntityForDeletion", "ScheduleDirectoryForDeletion",
    "DeleteFileFromTempProcess",
]
RAW_PATTERN = re.compile(r"(?<![A-Za-z0-9_])(?:(?:base|::)\s*::\s*)?(" + "|".join(
    sorted(RAW_NAMES, key=len, reverse=True)) + r")(?![A-Za-z0-9_])")
# `Move` alone is too common a word: only base's.
BASE_MOVE_PATTERN = re.compile(r"(?<![A-Za-z0-9_])base\s*::\s*Move(?![A-Za-z0-9_])")
PROOF_MAKER_PATTERN = re.compile(r"(?<![A-Za-z0-9_])OwnershipProofs(?![A-Za-z0-9_])")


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


def scan(root):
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
                text = strip_comments(f.read())
            for number, line in enumerate(text.split("\n"), 1):
                if relative not in MODULE_FILES:
                    for match in RAW_PATTERN.finditer(line):
                        findings.append("%s:%d: raw removal %s outside the removal module" %
                                        (relative, number, match.group(1)))
                    if BASE_MOVE_PATTERN.search(line):
                        findings.append("%s:%d: raw removal base::Move outside the removal "
                                        "module" % (relative, number))
                if relative not in PROOF_MAKER_FILES and PROOF_MAKER_PATTERN.search(line):
                    findings.append("%s:%d: proofs are made only in installed_files" %
                                    (relative, number))
    return findings


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    findings = scan(root)
    for finding in findings:
        print(finding)
    if findings:
        print("%d raw removal(s): delete, move away and schedule deletions through "
              "installer/util/file_removal.h with a proof from installed_files.h" % len(findings))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
