#!/usr/bin/env python3
"""Makes the browser archives that the setup driver's unpacking tests read, with Debian's 7zz.

Usage: make_setup_archives.py <output dir>. Writes into <output dir>:
  brelto.7z                 the uncompressed archive: Brelto-bin/vorelund.exe and
                            Brelto-bin/1.2.3.4/{brelto.dll,Locales/en-US.pak}
  brelto.packed.7z          the compressed archive: one entry, brelto.7z
  garbage.7z                bytes that are no 7z archive at all
  packed_garbage_inner.7z   a valid compressed archive whose one entry, brelto.7z, is garbage
"""
import os
import shutil
import subprocess
import sys

GARBAGE = b"this is not a 7z archive\n" * 40


def sevenzip(out, archive, cwd, inputs):
    path = os.path.join(out, archive)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["7zz", "a", "-t7z", "-bd", "-bso0", "-bsp0", path] + inputs, cwd=cwd,
                   check=True)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    out = os.path.abspath(sys.argv[1])
    work = os.path.join(out, "work")
    shutil.rmtree(work, ignore_errors=True)
    tree = os.path.join(work, "tree")
    write(os.path.join(tree, "Brelto-bin", "vorelund.exe"), b"MZ browser " * 100)
    write(os.path.join(tree, "Brelto-bin", "1.2.3.4", "brelto.dll"), b"MZ library " * 300)
    write(os.path.join(tree, "Brelto-bin", "1.2.3.4", "Locales", "en-US.pak"), b"pak " * 50)
    sevenzip(out, "brelto.7z", tree, ["Brelto-bin"])

    inner = os.path.join(work, "inner")
    os.makedirs(inner)
    shutil.copy(os.path.join(out, "brelto.7z"), os.path.join(inner, "brelto.7z"))
    sevenzip(out, "brelto.packed.7z", inner, ["brelto.7z"])

    write(os.path.join(out, "garbage.7z"), GARBAGE)

    bad_inner = os.path.join(work, "bad_inner")
    write(os.path.join(bad_inner, "brelto.7z"), GARBAGE)
    sevenzip(out, "packed_garbage_inner.7z", bad_inner, ["brelto.7z"])
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
