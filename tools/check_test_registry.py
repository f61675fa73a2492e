#!/usr/bin/env python3
"""Checks that tests touch the product's registry keys only while they own them.

Every test program of a build runs in the same Wine prefix, several at once, so the real
hives are shared between test processes. The product's keys ("Software\\Vorelund" and
"Software\\Policies\\Vorelund", either hive, either view) are deleted and rewritten by any
test of them; a test that uses them must therefore hold them, through one of
  - testing_support::ScopedProductKeys (a lock across processes for its lifetime), or
  - testing_support::ScopedRegistryOverride (the process's own scratch hives).
A test that only needs some key of its own keeps it elsewhere (under
"Software\\BreltoTests", named with its process id).

Fails (exit status 1, one line per fault) when test code names a product key and opens,
creates, writes or deletes registry keys without naming one of those two guards, or calls a
function of a test-support header that does so. Test code: *_unittest.cc, *_benchmark.cc and everything in
a folder named test, testing, testdata or e2e. The guards' own headers are exempt.

Usage: tools/check_test_registry.py [source root]
"""

import os
import re
import sys

TEST_FOLDERS = {"test", "testing", "testdata", "e2e"}
SKIPPED_TOP = {"out", "tools", "cmake", "docs", ".git"}
CODE_SUFFIXES = (".h", ".cc", ".c")
GUARDS = ("ScopedProductKeys", "ScopedRegistryOverride")
GUARD_HEADERS = {"testing/scoped_product_keys.h", "testing/scoped_registry_override.h"}

# A product key as spelt in a C++ string literal (doubled backslashes), any case.
PRODUCT_KEY = re.compile(r"software\\\\(policies\\\\)?vorelund\b", re.IGNORECASE)
# Calls and types through which a test reaches the registry.
REGISTRY_USE = re.compile(
    r"\b(RegistryKey|RegCreateKey\w*|RegOpenKey\w*|RegSetValue\w*|RegSetKeyValue\w*|"
    r"RegDeleteTree\w*|RegDeleteKey\w*|RegDeleteValue\w*|RegCopyTree\w*|"
    r"DeleteRegistryKeyTree)\b")


def is_test_code(relative):
    parts = relative.split("/")
    name = parts[-1]
    return (name.endswith(("_unittest.cc", "_benchmark.cc")) or
            any(part in TEST_FOLDERS for part in parts[:-1]))


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def test_sources(root):
    for folder, dirs, files in os.walk(root):
        if folder == root:
            dirs[:] = [d for d in dirs if d not in SKIPPED_TOP]
        for name in files:
            if not name.endswith(CODE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if is_test_code(relative):
                yield relative, path


def check(root):
    texts = {}
    for relative, path in test_sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            texts[relative] = f.read()

    def guarded(relative):
        return relative in GUARD_HEADERS or any(g in strip_comments(texts[relative])
                                                for g in GUARDS)

    def uses_product_keys(relative):
        code = strip_comments(texts[relative])
        return bool(PRODUCT_KEY.search(code)) and bool(REGISTRY_USE.search(code))

    # Functions of test-support headers that reach the product's keys themselves: whoever
    # calls one must hold a guard. A header's functions are told apart at each top-level
    # "inline" definition.
    reaching = {}
    for relative, text in texts.items():
        if not relative.endswith(".h") or guarded(relative):
            continue
        code = strip_comments(text)
        starts = [m for m in re.finditer(r"^inline\b[^;{]*?\b(\w+)\s*\(", code, re.MULTILINE)]
        for i, m in enumerate(starts):
            end = starts[i + 1].start() if i + 1 < len(starts) else len(code)
            body = code[m.start():end]
            if PRODUCT_KEY.search(body) and REGISTRY_USE.search(body):
                reaching[m.group(1)] = relative
    faults = []
    for relative in sorted(texts):
        if guarded(relative) or not relative.endswith(".cc"):
            continue
        if uses_product_keys(relative):
            faults.append(f"{relative}: uses the product's registry keys without "
                          f"ScopedProductKeys or ScopedRegistryOverride")
            continue
        code = strip_comments(texts[relative])
        for function, header in sorted(reaching.items()):
            if re.search(r"\b" + function + r"\s*\(", code):
                faults.append(f"{relative}: calls {function} ({header}), which uses the "
                              f"product's registry keys, without ScopedProductKeys or "
                              f"ScopedRegistryOverride")
    return faults


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
