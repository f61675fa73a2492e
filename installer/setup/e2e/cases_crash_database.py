"""The crash handler's report database meeting damaged files, end to end: real crashes of
crash_test_client.exe captured by setup.exe --type=snagwell-handler into "C:\\crashdb" after its
"metadata" or "metadata.new" was damaged, or with a dump a killed handler left unfinished.
Nothing listed is ever lost, new reports are always recorded, and a damaged file is kept under
a name of its own."""

import os
import struct
import zlib

from cases_crash_handler import (ACCESS_VIOLATION, DATABASE, METADATA_HEADER, SNGW, crash,
                                 install_client, read_metadata, reports)
from e2e_harness import check, fresh_prefix

PENDING = 0
JOURNAL_MAGIC = 0x534E474A  # "SNGJ"


def database_file(p, name):
    return p.path(DATABASE + "\\" + name)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def dumps(p):
    """The uuid texts of the dumps in "reports"."""
    return {name[:-4] for name in reports(p) if name.endswith(".dmp")}


def pending(p):
    """The uuid texts listed Pending; fails the case when a report is listed twice."""
    records = read_metadata(database_file(p, "metadata"))
    uuids = [uuid for uuid, state in records if state == PENDING]
    check(len(uuids) == len(set(uuids)), "a report listed twice: %s" % sorted(uuids))
    return set(uuids)


def crash_once(p, what):
    run = crash(p, "access-violation")
    check(run.code == ACCESS_VIOLATION, "%s: %s" % (what, run.describe()))


def set_count(image, count):
    return image[:8] + struct.pack("<I", count) + image[12:]


# (what the damage is, the damaged file made from the intact one).
METADATA_DAMAGES = [
    ("12 bytes of garbage", lambda image: b"\x13garbag\xff\x00\x7f!?"),
    ("a truncated file", lambda image: image[:METADATA_HEADER.size + 56 + 20]),
    ("a wrong version", lambda image: image[:4] + struct.pack("<I", 2) + image[8:]),
    ("an overflowing record count", lambda image: set_count(image, 76695845)),
]


def damaged_metadata_loses_no_report(build):
    with fresh_prefix(build, "crashdb_damaged_metadata") as p:
        install_client(p)
        crash_once(p, "first crash")
        for n, (what, damage) in enumerate(METADATA_DAMAGES, 1):
            earlier = dumps(p)
            check(pending(p) == earlier, "%s: not every dump listed before the damage" % what)
            damaged = damage(read_file(database_file(p, "metadata")))
            write_file(database_file(p, "metadata"), damaged)
            for _ in range(3):
                crash_once(p, what)
            new = dumps(p) - earlier
            check(len(new) == 3, "%s: three crashes left %d new dumps" % (what, len(new)))
            listed = pending(p)
            check(listed == earlier | new, "%s: listed %d of %d dumps; missing %s" %
                  (what, len(listed), len(earlier | new), sorted((earlier | new) - listed)))
            kept = database_file(p, "metadata.damaged.%d" % n)
            check(os.path.isfile(kept) and read_file(kept) == damaged,
                  "%s: the damaged metadata was not kept as %s" % (what, kept))


def damaged_journal_leaves_the_metadata_in_force(build):
    with fresh_prefix(build, "crashdb_damaged_journal") as p:
        install_client(p)
        crash_once(p, "first crash")
        crash_once(p, "second crash")
        check(len(dumps(p)) == 2 and pending(p) == dumps(p), "two reports listed")
        # Copies of the listing with one byte of a record's uuid flipped: without a trailer,
        # as earlier writers left it, and as this writer leaves it, with its checksum. Taken,
        # either would orphan that record's dump.
        image = read_file(database_file(p, "metadata"))
        bare = bytearray(image)
        with_checksum = bytearray(image + struct.pack("<II", JOURNAL_MAGIC, zlib.crc32(image)))
        for n, (what, journal) in enumerate((("bare", bare), ("with checksum", with_checksum)), 1):
            journal[METADATA_HEADER.size + 56 + 3] ^= 0x10
            earlier = dumps(p)
            write_file(database_file(p, "metadata.new"), bytes(journal))
            crash_once(p, "crash after a damaged journal " + what)
            new = dumps(p) - earlier
            check(len(new) == 1, "%s: one new dump, not %d" % (what, len(new)))
            check(pending(p) == earlier | new, "%s: listed %s, dumps %s" %
                  (what, sorted(pending(p)), sorted(earlier | new)))
            check(not os.path.exists(database_file(p, "metadata.new")),
                  what + ": metadata.new stayed")
            kept = database_file(p, "metadata.new.damaged.%d" % n)
            check(os.path.isfile(kept) and read_file(kept) == bytes(journal),
                  "%s: the damaged metadata.new was not kept as %s" % (what, kept))


def a_new_handler_removes_dumps_left_unfinished(build):
    with fresh_prefix(build, "crashdb_unfinished_dump") as p:
        install_client(p)
        folder = database_file(p, "reports")
        os.makedirs(folder)
        # As a handler killed while writing leaves a dump: a header whose signature, which
        # comes last, is still zero. A complete dump nobody lists stays for the sweep.
        unfinished = "0d4a6c1e-2b7f-4c39-9e51-7a2d8f3b6c05"
        unlisted = "5f0e9b2a-8c41-4d76-b3a9-1e6c7d2f8a94"
        write_file(os.path.join(folder, unfinished + ".dmp"), b"\0\0\0\0\x93\xa7\0\0" + b"x" * 64)
        write_file(os.path.join(folder, unlisted + ".dmp"), b"MDMP\x93\xa7\0\0" + b"x" * 64)
        crash_once(p, "first crash")
        left = dumps(p)
        check(unfinished not in left, "the unfinished dump stayed")
        check(unlisted in left, "a complete dump was removed")
        check(len(pending(p)) == 1 and pending(p) <= left, "the crash listed: %s" % pending(p))


CASES = [damaged_metadata_loses_no_report, damaged_journal_leaves_the_metadata_in_force,
         a_new_handler_removes_dumps_left_unfinished]
