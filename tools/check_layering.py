#!/usr/bin/env python3
"""Checks that the tree keeps its layering: folders are libraries, and includes run one way.

Reads every brelto_subsystem(NAME ... DIRS ... DEPS ... TEST_DEPS ...) call of the CMake
files, then fails (exit status 1, one line per fault) when
  - the libraries' DEPS form a cycle;
  - a folder holding code belongs to no library (test folders excepted);
  - library code includes a header of a library that is not below it (not in its DEPS,
    transitively);
  - test code includes a header of a library that is neither below its library nor in its
    TEST_DEPS (or below one of those), directly or through a shared test-support header.

Test code: *_unittest.cc, *_benchmark.cc and everything in a folder named test, testing,
testdata or e2e. Test-support headers outside any library (testing/, crash/test/) may include
anything; an includer must be allowed every library they reach. Program entries (*_main.cc)
stand above every library and are not checked.

Usage: tools/check_layering.py [source root]
"""

import os
import re
import sys

TEST_FOLDERS = {"test", "testing", "testdata", "e2e"}
# Folders built into a target of their own rather than by brelto_subsystem, with the library
# whose layer they share: the allocator's shim is an object library linked into every
# executable.
OTHER_FOLDERS = {"allocator/shim": "allocator"}
SKIPPED_TOP = {"out", "tools", "cmake", "docs", ".git"}
CODE_SUFFIXES = (".h", ".cc", ".c")


def read_subsystems(root):
    libs = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not (folder == root and d in ("out", ".git"))]
        if "CMakeLists.txt" not in files:
            continue
        text = open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8").read()
        text = re.sub(r"#[^\n]*", "", text)
        for call in re.finditer(r"brelto_subsystem\s*\(([^)]*)\)", text):
            words = call.group(1).split()
            entry = {"DIRS": [], "DEPS": [], "TEST_DEPS": []}
            key = None
            name = None
            for word in words:
                if word in ("NAME", "DIRS", "DEPS", "TEST_DEPS"):
                    key = word
                elif key == "NAME":
                    name = word
                elif key:
                    entry[key].append(word)
            libs[name] = entry
    for entry in libs.values():
        entry["DEPS"] = [d for d in entry["DEPS"] if d in libs]
        entry["TEST_DEPS"] = [d for d in entry["TEST_DEPS"] if d in libs]
    return libs


def find_cycle(libs):
    state = {}
    stack = []

    def visit(lib):
        state[lib] = 1
        stack.append(lib)
        for dep in libs[lib]["DEPS"]:
            if state.get(dep) == 1:
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep)
                if cycle:
                    return cycle
        state[lib] = 2
        stack.pop()
        return None

    for lib in sorted(libs):
        if lib not in state:
            cycle = visit(lib)
            if cycle:
                return cycle
    return None


def below(libs, lib):
    seen = set()
    todo = list(libs[lib]["DEPS"])
    while todo:
        dep = todo.pop()
        if dep not in seen:
            seen.add(dep)
            todo.extend(libs[dep]["DEPS"])
    return seen


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    libs = read_subsystems(root)
    faults = []

    cycle = find_cycle(libs)
    if cycle:
        faults.append("library cycle: " + " -> ".join(cycle))

    folder_lib = dict(OTHER_FOLDERS)
    for lib, entry in libs.items():
        for folder in entry["DIRS"]:
            if folder in folder_lib:
                faults.append(f"folder {folder} is in both {folder_lib[folder]} and {lib}")
            folder_lib[folder] = lib

    def owner(path):
        """(library or None, is test code) of a source-relative path."""
        parts = path.split("/")[:-1]
        test = any(p in TEST_FOLDERS for p in parts)
        while parts:
            if parts[-1] == "internal" or parts[-1] in TEST_FOLDERS:
                parts.pop()
                continue
            folder = "/".join(parts)
            if folder in folder_lib:
                return folder_lib[folder], test
            if test:
                parts.pop()
                continue
            return None, test
        return None, test

    files = []
    for folder, dirs, names in os.walk(root):
        rel_folder = os.path.relpath(folder, root).replace(os.sep, "/")
        if rel_folder == ".":
            dirs[:] = [d for d in dirs if d not in SKIPPED_TOP]
            continue
        for name in names:
            if name.endswith(CODE_SUFFIXES):
                files.append(f"{rel_folder}/{name}")

    info = {}
    for path in files:
        lib, test = owner(path)
        name = os.path.basename(path)
        test = test or name.endswith(("_unittest.cc", "_benchmark.cc"))
        if name.endswith("_main.cc"):
            kind = "entry"
        elif lib is None:
            if not test:
                faults.append(f"{path}: its folder belongs to no library")
                continue
            kind = "support"
        else:
            kind = "test" if test else "lib"
        includes = []
        text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
        for match in re.finditer(r'^\s*#\s*include\s+"([^"]+)"', text, re.M):
            target = match.group(1)
            if os.path.isfile(os.path.join(root, target)):
                includes.append(target)
        info[path] = (lib, kind, includes)

    # The libraries each support header reaches, through other support headers too.
    reach = {}

    def reached(path, seen=()):
        if path in reach:
            return reach[path]
        result = set()
        for target in info.get(path, (None, None, []))[2]:
            lib, kind, _ = info.get(target, (None, None, None))
            if kind == "support":
                if target not in seen:
                    result |= reached(target, seen + (path,))
            elif lib:
                result.add(lib)
        reach[path] = result
        return result

    allowed_lib = {lib: below(libs, lib) | {lib} for lib in libs}
    allowed_test = {}
    for lib in libs:
        allowed = set(allowed_lib[lib])
        for dep in libs[lib]["TEST_DEPS"]:
            allowed |= allowed_lib[dep]
        allowed_test[lib] = allowed

    for path in sorted(info):
        lib, kind, includes = info[path]
        if kind in ("entry", "support"):
            continue
        allowed = allowed_lib[lib] if kind == "lib" else allowed_test[lib]
        for target in includes:
            target_lib, target_kind, _ = info.get(target, (None, None, None))
            if target_kind == "support":
                if kind == "lib":
                    faults.append(f"{path}: library code of {lib} includes test support {target}")
                    continue
                extra = reached(target) - allowed
                if extra:
                    faults.append(f"{path}: test of {lib} includes {target}, which reaches "
                                  f"{', '.join(sorted(extra))}")
            elif target_lib and target_lib not in allowed:
                what = "library code" if kind == "lib" else "test"
                faults.append(f"{path}: {what} of {lib} includes {target} of {target_lib}")

    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layering: {len(faults)} fault(s)")
        return 1
    print(f"check_layering: {len(libs)} libraries, {len(info)} files, layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
