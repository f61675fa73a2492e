#!/usr/bin/env python3
"""Makes the 7z archives that the archive reader and unpacking tests read.

Real archives come from Debian's 7zz (LZMA, LZMA2, BCJ2+LZMA as browser archives use, solid
and non-solid, an encrypted header, encrypted data); damaged ones are cut or patched copies;
archives whose entries no archiver would write (an empty name, a name that climbs out of the
output directory or is absolute, a size of 2^63) are written here byte by byte with the Copy
method and an uncompressed header.

Usage: make_test_archives.py <output dir>. Writes <output dir>/src (the tree that was packed)
and <output dir>/*.7z.
       make_test_archives.py --browser-like <output dir> <MiB>. Writes
<output dir>/browser_like.7z: a browser-like tree of about <MiB> MiB of PE-like files packed
with BCJ2 + LZMA, for the unpacking benchmark.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

# A fixed time for every packed file and directory, so tests can check it: 2021-05-04
# 03:02:01 UTC.
FIXED_MTIME = 1620097321


def pseudo_executable(rng, size):
    """Bytes that look like x86 code to the branch converters: many E8/E9 calls."""
    out = bytearray(b"MZ" + bytes(62))
    words = [b"\x55\x48\x89\xe5", b"\x48\x83\xec\x20", b"\xc3", b"\x90\x90", b"\x8b\x45\xfc"]
    while len(out) < size:
        r = rng.random()
        if r < 0.25:
            out += bytes([0xE8]) + struct.pack("<i", rng.randrange(-4096, 4096))
        elif r < 0.3:
            out += bytes([0xE9]) + struct.pack("<i", rng.randrange(-65536, 65536))
        elif r < 0.85:
            out += rng.choice(words)
        else:
            out += bytes(rng.randrange(256) for _ in range(8))
    return bytes(out[:size])


def text_bytes(rng, size):
    words = ["brelto", "vorelund", "install", "update", "profile", "resource", "locale",
             "setup", "archive", "version"]
    out = []
    n = 0
    while n < size:
        w = rng.choice(words)
        out.append(w)
        n += len(w) + 1
    return (" ".join(out))[:size].encode()


def make_tree(root):
    rng = random.Random(1234)
    files = {
        "Brelto-bin/vorelund.exe": pseudo_executable(rng, 300 * 1024 + 17),
        "Brelto-bin/brelto_proxy.exe": pseudo_executable(rng, 40 * 1024),
        "Brelto-bin/1.0.42.7/resources.pak": text_bytes(rng, 123457),
        "Brelto-bin/1.0.42.7/Locales/en-US.pak": "en-US Brelto strings \u00e9\u4e2d\n".encode(),
        "Brelto-bin/1.0.42.7/Locales/de.pak": text_bytes(rng, 4096),
        "Brelto-bin/1.0.42.7/empty.dat": b"",
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "Brelto-bin/1.0.42.7/EmptyDir"), exist_ok=True)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), (FIXED_MTIME, FIXED_MTIME))


def sevenzip(out, archive, args, cwd, inputs):
    path = os.path.join(out, archive)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["7zz", "a", "-t7z", "-bd", "-bso0", "-bsp0"] + args + [path] + inputs,
                   cwd=cwd, check=True)
    return path


# --- Archives written byte by byte -------------------------------------------------------

def number(n):
    """The 7z variable-length number."""
    for extra in range(8):
        if n < (1 << (7 * (extra + 1))):
            high = n >> (8 * extra)
            first = ((0xFF << (8 - extra)) & 0xFF) | high
            return bytes([first]) + (n & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")
    return b"\xff" + n.to_bytes(8, "little")


def bits(flags):
    out = bytearray((len(flags) + 7) // 8)
    for i, f in enumerate(flags):
        if f:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def crafted(entries, file_count=None, pack_streams=None, folders=None, substreams=None):
    """entries: (name, data or None for a directory[, unpack size override]). Copy method,
    one folder per non-empty file, uncompressed header, no times. `file_count`,
    `pack_streams` and `folders` override the counts the header declares; `substreams` adds
    a sub-streams block giving the first folder that many files."""
    streams = [e for e in entries if e[1]]
    packed = b"".join(e[1] for e in streams)
    h = bytearray(b"\x01")
    if streams:
        h += b"\x04"
        h += b"\x06" + number(0)
        h += number(len(streams) if pack_streams is None else pack_streams) + b"\x09"
        h += b"".join(number(len(e[1])) for e in streams) + b"\x00"
        h += b"\x07\x0b" + number(len(streams) if folders is None else folders) + b"\x00"
        for _ in streams:
            h += number(1) + b"\x01\x00"  # One coder: id size 1, id 0 (Copy).
        h += b"\x0c" + b"".join(number(e[2] if len(e) > 2 else len(e[1])) for e in streams)
        h += b"\x0a\x01" + b"".join(struct.pack("<I", zlib.crc32(e[1])) for e in streams)
        h += b"\x00"  # End of unpack info.
        if substreams is not None:
            h += b"\x08\x0d" + number(substreams) + number(1) * (len(streams) - 1) + b"\x00"
        h += b"\x00"  # End of main streams info.
    h += b"\x05" + number(len(entries) if file_count is None else file_count)
    empty_stream = [not e[1] for e in entries]
    if any(empty_stream):
        v = bits(empty_stream)
        h += b"\x0e" + number(len(v)) + v
        empty_file = [e[1] is not None for e in entries if not e[1]]
        v = bits(empty_file)
        h += b"\x0f" + number(len(v)) + v
    names = b"".join(e[0].encode("utf-16-le") + b"\x00\x00" for e in entries)
    h += b"\x11" + number(len(names) + 1) + b"\x00" + names
    h += b"\x00"  # End of files info.
    h += b"\x00"  # End of header.
    start = struct.pack("<QQI", len(packed), len(h), zlib.crc32(h))
    sig = b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start
    return sig + packed + bytes(h)


def encoded_header(unpack_size):
    """An archive whose header is stored as a packed stream (Copy method) that claims to
    unpack to `unpack_size` bytes; the stream itself is a plain header of one empty file."""
    inner = crafted([("a.txt", b"")])
    inner_header = inner[32:]
    h = bytearray(b"\x17")
    h += b"\x06" + number(0) + number(1) + b"\x09" + number(len(inner_header)) + b"\x00"
    h += b"\x07\x0b" + number(1) + b"\x00" + number(1) + b"\x01\x00"
    h += b"\x0c" + number(unpack_size) + b"\x00"
    h += b"\x00"  # End of streams info.
    start = struct.pack("<QQI", len(inner_header), len(h), zlib.crc32(h))
    sig = b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start
    return sig + inner_header + bytes(h)


def write(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def make_browser_like(out, mib):
    """A tree like a browser's: a few large executables and libraries, many small files.
    The content is assembled from slices of a pool of x86-like code with local changes, so
    it compresses roughly as real binaries do."""
    rng = random.Random(99)
    pool = bytearray(pseudo_executable(rng, 4 << 20))
    stage = os.path.join(out, "browser_like_src")
    if os.path.exists(stage):
        shutil.rmtree(stage)
    total = mib << 20
    sizes = [total * 30 // 100, total * 20 // 100, total * 10 // 100]
    while sum(sizes) < total:
        sizes.append(min(total - sum(sizes), rng.randrange(4 << 10, 4 << 20)))
    for n, size in enumerate(sizes):
        if n < 3:
            rel = ["vorelund.dll", "vorelund.exe", "vorelund_child.dll"][n]
        else:
            rel = "Locales/%03d.pak" % n if n % 3 else "lib%03d.dll" % n
        path = os.path.join(stage, "Brelto-bin", "1.0.42.7", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            written = 0
            while written < size:
                length = min(size - written, rng.randrange(4 << 10, 64 << 10))
                start = rng.randrange(0, len(pool) - length)
                piece = bytearray(pool[start:start + length])
                for _ in range(length // 512):
                    piece[rng.randrange(length)] = rng.randrange(256)
                f.write(piece)
                written += length
    sevenzip(out, "browser_like.7z", ["-m0=BCJ2", "-m1=LZMA:d25", "-m2=LZMA:d19",
                                      "-m3=LZMA:d19", "-mb0:1", "-mb0s1:2", "-mb0s2:3"],
             stage, ["Brelto-bin"])
    shutil.rmtree(stage)


def main():
    if sys.argv[1] == "--browser-like":
        make_browser_like(os.path.abspath(sys.argv[2]), int(sys.argv[3]))
        return
    out = os.path.abspath(sys.argv[1])
    src = os.path.join(out, "src")
    if os.path.exists(src):
        shutil.rmtree(src)
    os.makedirs(src)
    make_tree(src)
    tree = ["Brelto-bin"]

    sevenzip(out, "lzma_nonsolid.7z", ["-m0=LZMA", "-ms=off"], src, tree)
    solid = sevenzip(out, "lzma2_solid.7z", ["-m0=LZMA2", "-ms=on"], src, tree)
    # As browser archives are made: BCJ2 with LZMA for its streams, one solid block.
    sevenzip(out, "bcj2_lzma.7z", ["-m0=BCJ2", "-m1=LZMA:d25", "-m2=LZMA:d19", "-m3=LZMA:d19",
                                   "-mb0:1", "-mb0s1:2", "-mb0s2:3"], src, tree)
    sevenzip(out, "single_file.7z", ["-m0=LZMA2"], os.path.join(src, "Brelto-bin"),
             ["vorelund.exe"])
    # Files larger than the unpacker's 4 MiB output block: in a solid folder (written in
    # pieces) and alone in their folders (decoded whole).
    large = os.path.join(out, "src_large")
    if os.path.exists(large):
        shutil.rmtree(large)
    os.makedirs(large)
    large_rng = random.Random(4321)
    pool = pseudo_executable(large_rng, 1 << 20)

    def sliced(size):
        out = bytearray()
        while len(out) < size:
            length = large_rng.randrange(4096, 65536)
            start = large_rng.randrange(0, len(pool) - length)
            out += pool[start:start + length]
        return bytes(out[:size])

    write(large, "big.bin", sliced((9 << 20) + 4097))
    write(large, "small.txt", text_bytes(large_rng, 5000))
    write(large, "odd.bin", sliced((5 << 20) + 3))
    for name in os.listdir(large):
        os.utime(os.path.join(large, name), (FIXED_MTIME, FIXED_MTIME))
    sevenzip(out, "large_solid.7z", ["-m0=LZMA2:d24", "-ms=on"], large,
             ["small.txt", "big.bin", "odd.bin"])
    sevenzip(out, "large_nonsolid.7z", ["-m0=LZMA2:d24", "-ms=off"], large,
             ["big.bin", "odd.bin"])

    # A header compressed and then AES-encrypted; and data encrypted under a plain header.
    sevenzip(out, "encrypted_header.7z", ["-m0=LZMA2", "-mhe=on", "-pfixture-only"], src, tree)
    sevenzip(out, "encrypted_data.7z", ["-m0=LZMA2", "-mhe=off", "-pfixture-only"], src, tree)

    # A stored file whose bytes no longer match its CRC.
    stored = sevenzip(out, "damaged_crc.7z", ["-m0=Copy", "-mhc=off"],
                      os.path.join(src, "Brelto-bin/1.0.42.7/Locales"), ["de.pak"])
    with open(stored, "r+b") as f:
        f.seek(32 + 100)
        b = f.read(1)
        f.seek(32 + 100)
        f.write(bytes([b[0] ^ 0xFF]))

    # The solid archive cut in half: its header is gone.
    with open(solid, "rb") as f:
        data = f.read()
    write(out, "truncated.7z", data[: len(data) // 2])

    write(out, "crafted_ok.7z", crafted([("dir", None), ("dir/a.txt", b"alpha\n"),
                                         ("empty.txt", b""), ("b.txt", b"bravo\n")]))
    write(out, "empty_name.7z", crafted([("", b"nameless\n"), ("bcd.txt", b"bcd\n")]))
    write(out, "parent_file.7z", crafted([("first.txt", b"first\n"),
                                          ("..\\escaped.txt", b"escaped\n"),
                                          ("last.txt", b"last\n")]))
    write(out, "parent_dir.7z", crafted([("sub\\..\\..\\escaped_dir", None),
                                         ("after.txt", b"after\n")]))
    write(out, "absolute_file.7z", crafted([("C:\\brelto_escaped.txt", b"escaped\n")]))
    write(out, "rooted_dir.7z", crafted([("\\brelto_escaped_dir", None)]))
    write(out, "huge_size.7z", crafted([("huge.bin", b"tiny", 1 << 63)]))
    # A file of four packed bytes that claims to unpack to 1 TiB.
    write(out, "huge_unpack_size.7z", crafted([("huge.bin", b"tiny", 1 << 40)]))
    # Names that the Windows path layer turns into devices, in any folder and with any
    # extension: their bytes would go to the device, not into the output directory.
    write(out, "device_file.7z", crafted([("first.txt", b"first\n"),
                                          ("sub\\NUL", b"to the null device\n"),
                                          ("last.txt", b"last\n")]))
    write(out, "device_file_extension.7z", crafted([("sub\\com1.txt", b"to a serial port\n")]))
    write(out, "device_dir.7z", crafted([("aux", None), ("aux\\a.txt", b"alpha\n")]))
    write(out, "device_console.7z", crafted([("CONOUT$", b"to the console\n")]))
    # A second entry whose name differs from the first only in case.
    write(out, "case_collision.7z", crafted([("first.txt", b"first\n"),
                                             ("FIRST.TXT", b"overwritten\n"),
                                             ("last.txt", b"last\n")]))
    # A header that declares far more files than it describes.
    write(out, "huge_count.7z", crafted([("a.txt", b"alpha\n")], file_count=(1 << 31) - 1))
    write(out, "huger_count.7z", crafted([("a.txt", b"alpha\n")], file_count=1 << 40))
    # Each count of a header far beyond what its few bytes can hold.
    two = [("a.txt", b"alpha\n"), ("b.txt", b"beta\n")]
    write(out, "huge_file_count.7z", crafted(two, file_count=(1 << 31) - 2))
    write(out, "huge_pack_stream_count.7z", crafted(two, pack_streams=(1 << 31) - 2))
    write(out, "huge_folder_count.7z", crafted(two, folders=1 << 30))
    write(out, "huge_substream_count.7z", crafted(two, substreams=(1 << 31) - 2))
    write(out, "huge_encoded_header.7z", encoded_header(1 << 40))
    # Ordinary names that only look like devices.
    write(out, "device_like.7z", crafted([("COM10.txt", b"a\n"), ("nul_file", b"b\n"),
                                          ("console", b"c\n"), ("lpt\\x.aux", b"d\n")]))


if __name__ == "__main__":
    main()
