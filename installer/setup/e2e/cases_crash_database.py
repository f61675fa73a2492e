"""The crash handler's report database meeting damaged files, end to end: real crashes of
crash_test_client.exe captured by setup.exe --type=snagwell-handler into "C:\\crashdb" after its
"metadata" or "metadata.new" was damaged, cut, made to lie or replaced by a directory, or with a
dump a killed handler left unfinished or uncommitted. No complete dump is ever lost, new
reports are always recorded, and a damaged file is kept under a name of its own."""

import os
import shutil
import struct
import zlib

from cases_crash_handler import (ACCESS_VIOLATION, DATABASE, HANDLER, METADATA_HEADER,
                                 SNGW, crash, install_client, read_metadata, reports,
                                 run_crash_client)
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
        # comes last, is still zero. A signed dump whose streams do not fit in it is partial:
        # nobody lists it, and it stays for the sweep.
        unfinished = "0d4a6c1e-2b7f-4c39-9e51-7a2d8f3b6c05"
        partial = "5f0e9b2a-8c41-4d76-b3a9-1e6c7d2f8a94"
        write_file(os.path.join(folder, unfinished + ".dmp"), b"\0\0\0\0\x93\xa7\0\0" + b"x" * 64)
        write_file(os.path.join(folder, partial + ".dmp"), b"MDMP\x93\xa7\0\0" + b"x" * 64)
        crash_once(p, "first crash")
        left = dumps(p)
        check(unfinished not in left, "the unfinished dump stayed")
        check(partial in left, "a partial dump was removed at once")
        check(len(pending(p)) == 1 and pending(p) <= left, "the crash listed: %s" % pending(p))

        # As a handler killed after writing a dump and before committing it leaves it: a
        # complete dump that nobody lists. The next handler takes it back; a copy cut short
        # inside its streams is partial and is not.
        (written,) = pending(p)
        image = read_file(os.path.join(folder, written + ".dmp"))
        uncommitted = "7c2e4a10-93b5-4f68-a1d7-2e9c5b8f3a61"
        cut = "3b8d1f72-6a04-4e95-8c2b-d5f1a7e3096c"
        write_file(os.path.join(folder, uncommitted + ".dmp"), image)
        write_file(os.path.join(folder, cut + ".dmp"), image[:len(image) // 2])
        crash_once(p, "crash after a commit cut short")
        new = dumps(p) - left - {uncommitted, cut}
        check(len(new) == 1, "one new dump, not %d" % len(new))
        check(pending(p) == {written, uncommitted} | new,
              "listed %s; expected the earlier report, the uncommitted one and the new one" %
              sorted(pending(p)))
        check(cut in dumps(p) and partial in dumps(p), "a partial dump was removed at once")


def stream_location(image, stream_type):
    """(size, rva) of the dump's stream of `stream_type`."""
    count, directory = struct.unpack_from("<II", image, 8)
    for index in range(count):
        found, size, rva = struct.unpack_from("<III", image, directory + 12 * index)
        if found == stream_type:
            return size, rva
    raise AssertionError("no stream of type %d" % stream_type)


def module_name_cut_by_40(image):
    """The dump with its first module's name moved to its end, where the name's text runs 40
    bytes past the end of the file: every stream and range that the directory names stays
    inside the file."""
    image = bytearray(image)
    module = stream_location(image, 4)[1] + 4
    (name,) = struct.unpack_from("<I", image, module + 20)
    (length,) = struct.unpack_from("<I", image, name)
    rva = len(image) + 40 - 4 - length
    struct.pack_into("<I", image, rva, length)
    struct.pack_into("<I", image, module + 20, rva)
    return bytes(image)


def unlisted_dumps_come_back_when_the_reader_reads_them(build):
    """A dump of a 50-thread client, the largest the handler writes here, left unlisted comes
    back at the next handler's start; the same dump with a module name that the file cannot
    hold does not (the minidump reader refuses it), and stays for the sweep."""
    with fresh_prefix(build, "crashdb_reader_judges") as p:
        install_client(p)
        run = crash(p, "access-violation", threads=50)
        check(run.code == ACCESS_VIOLATION, "50 threads: %s" % run.describe())
        (written,) = pending(p)
        folder = database_file(p, "reports")
        image = read_file(os.path.join(folder, written + ".dmp"))
        uncommitted = "1e5b7a39-c2d4-4f81-9a6e-0b3c8d7f2e15"
        refused = "8a2f6c14-5d3b-4e97-b0c1-7f9e2a4d6b38"
        write_file(os.path.join(folder, uncommitted + ".dmp"), image)
        write_file(os.path.join(folder, refused + ".dmp"), module_name_cut_by_40(image))
        crash_once(p, "crash after two unlisted dumps")
        new = dumps(p) - {written, uncommitted, refused}
        check(len(new) == 1, "one new dump, not %d" % len(new))
        check(pending(p) == {written, uncommitted} | new,
              "listed %s; expected the first report, the unlisted copy and the new one" %
              sorted(pending(p)))
        check(refused in dumps(p), "the refused dump was removed at once")


def crash_after(p, what, damage):
    """Damages the database, lets one client crash, and checks that every dump in "reports"
    is listed: those listed before and the new one."""
    earlier = dumps(p)
    check(pending(p) == earlier, "before %s: listed %s, dumps %s" %
          (what, sorted(pending(p)), sorted(earlier)))
    damage()
    crash_once(p, "crash after " + what)
    new = dumps(p) - earlier
    check(len(new) == 1, "%s: one new dump, not %d" % (what, len(new)))
    listed = pending(p)
    check(listed == earlier | new, "%s: listed %d of %d dumps; missing %s" %
          (what, len(listed), len(earlier | new), sorted((earlier | new) - listed)))


def a_listing_that_lies_loses_no_dump(build):
    """A "metadata" file that still parses but no longer names every report: the next handler
    takes every complete dump that no record lists back, before anything could sweep it."""
    with fresh_prefix(build, "crashdb_lying_listing") as p:
        install_client(p)
        crash_once(p, "first crash")
        crash_once(p, "second crash")
        metadata = database_file(p, "metadata")

        def lower_count():
            image = read_file(metadata)
            (count,) = struct.unpack_from("<I", image, 8)
            write_file(metadata, set_count(image, count - 1))

        crash_after(p, "the metadata was cut to zero length", lambda: write_file(metadata, b""))
        crash_after(p, "the record count was lowered by one", lower_count)
        check(len(dumps(p)) == 4, "four dumps: %s" % sorted(dumps(p)))
        check(not any(name.startswith("metadata.damaged") for name in os.listdir(
            p.path(DATABASE))), "a listing that parses was kept aside as damaged")


def metadata_entries_that_are_no_files_are_kept_aside(build):
    """A "metadata" or "metadata.new" that is a directory is kept aside like any damaged file,
    and recording goes on: every dump listed, the new one too. One that cannot even be moved
    aside loses no dump."""
    with fresh_prefix(build, "crashdb_metadata_directory") as p:
        install_client(p)
        crash_once(p, "first crash")
        for name in ("metadata", "metadata.new"):
            entry = database_file(p, name)

            def make_directory():
                if os.path.exists(entry):
                    os.remove(entry)
                os.makedirs(os.path.join(entry, "inside"))

            crash_after(p, name + " became a directory", make_directory)
            kept = database_file(p, name + ".damaged.1")
            check(os.path.isdir(os.path.join(kept, "inside")),
                  "%s: the directory was not kept as %s" % (name, kept))
            check(not os.path.isdir(entry), name + ": still a directory")

        # A named pipe made on the host: Wine can neither read, rename nor delete it, so no
        # listing can be written while it stands. The crash's complete dump stays all the
        # same, and once the pipe is gone the next handler lists it with every other.
        entry = database_file(p, "metadata")
        before = dumps(p)
        os.remove(entry)
        os.mkfifo(entry)
        crash_once(p, "crash while metadata is a named pipe")
        check(len(dumps(p) - before) == 1, "the dump of a crash that could not be listed went")
        os.remove(entry)
        crash_once(p, "crash after the named pipe went")
        check(len(dumps(p)) == len(before) + 2 and pending(p) == dumps(p),
              "listed %s, dumps %s" % (sorted(pending(p)), sorted(dumps(p))))


def make_entry(path, shape):
    """Puts `shape` at `path`: "file", "directory", "dangling link" or "device link"."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if shape == "file":
        write_file(path, b"stood here")
    elif shape == "directory":
        os.makedirs(os.path.join(path, "inside"))
    elif shape == "dangling link":
        os.symlink("nowhere", path)
    else:
        os.symlink("/dev/null", path)


def remove_database(p):
    folder = p.path(DATABASE)
    if os.path.islink(folder) or os.path.isfile(folder):
        os.remove(folder)
    shutil.rmtree(folder, ignore_errors=True)
    for name in os.listdir(os.path.dirname(folder)):
        if name.startswith("crashdb.damaged."):
            os.remove(os.path.join(os.path.dirname(folder), name))


# (the entry, what stands there instead, whether it can be kept aside under Wine, which can
# neither move nor delete a host link).
WRONG_SHAPES = [
    ("", "file", True),
    ("reports", "file", True),
    ("attachments", "file", True),
    ("settings.dat", "directory", True),
    ("reports", "dangling link", False),
    ("reports", "device link", False),
    ("attachments", "dangling link", False),
    ("attachments", "device link", False),
]


def entries_of_the_wrong_shape_never_stop_the_handler(build):
    """A database entry that is not what it must be (the folder itself or "reports" or
    "attachments" a file or a link that leads nowhere or to a device, "settings.dat" a
    directory) never stops the handler: the client registers and ends with its own exception
    code. An entry that can be moved is kept aside as "<entry>.damaged.1", made anew, and the
    crash recorded; one that cannot keeps only "reports" from being written, and the next
    crash once it is gone is recorded."""
    with fresh_prefix(build, "crashdb_wrong_shapes") as p:
        install_client(p)
        for entry, shape, movable in WRONG_SHAPES:
            what = "%s as a %s" % (entry or "the database folder", shape)
            remove_database(p)
            path = database_file(p, entry) if entry else p.path(DATABASE)
            make_entry(path, shape)
            run = crash(p, "access-violation")
            check(run.code == ACCESS_VIOLATION, "%s: %s" % (what, run.describe()))
            if movable:
                kept = path + ".damaged.1"
                check(os.path.isdir(os.path.join(kept, "inside")) if shape == "directory"
                      else read_file(kept) == b"stood here", "%s: not kept as %s" % (what, kept))
            if movable or entry != "reports":
                check(len(dumps(p)) == 1 and pending(p) == dumps(p),
                      "%s: listed %s, dumps %s" % (what, sorted(pending(p)), sorted(dumps(p))))
                continue
            check(not dumps(p), "%s: a dump was written through the link" % what)
            os.remove(path)
            crash_once(p, "after the " + what + " went")
            check(len(dumps(p)) == 1 and pending(p) == dumps(p),
                  "after the %s went: listed %s, dumps %s" % (
                      what, sorted(pending(p)), sorted(dumps(p))))


def database_error_lines(output):
    """The report database's ERROR log lines among Wine's debug-string output."""
    return [line for line in output.splitlines() if "ERROR:crash/client/" in line or
            "ERROR:crash/util/file/" in line]


def a_record_in_an_unknown_state_is_pending_again(build):
    """A record whose state no operation knows (7 in the first record of "metadata") would
    hide its report from every list for good: the next handler lists it pending again,
    written back as state 0, beside the new crash's report. Reports without attachments, the
    usual kind, log no error on the way."""
    with fresh_prefix(build, "crashdb_unknown_state") as p:
        install_client(p)
        crash_once(p, "first crash")
        crash_once(p, "second crash")
        metadata = database_file(p, "metadata")
        image = bytearray(read_file(metadata))
        struct.pack_into("<i", image, METADATA_HEADER.size + 44, 7)
        write_file(metadata, bytes(image))
        earlier = dumps(p)
        note = r"C:\crash_note.txt"
        code, output = run_crash_client(p, HANDLER, DATABASE, "access-violation", note,
                                        env={"WINEDEBUG": "+debugstr"})
        check(code == ACCESS_VIOLATION, "client exit code 0x%08x" % code)
        new = dumps(p) - earlier
        check(len(new) == 1, "one new dump, not %d" % len(new))
        check(pending(p) == earlier | new, "listed %s; dumps %s" % (
            sorted(pending(p)), sorted(earlier | new)))
        errors = database_error_lines(output)
        check(any("in unknown state 7, pending again" in line for line in errors),
              "no word of the unknown state: %s" % errors[:5])
        check(len(errors) == 1, "%d error lines: %s" % (len(errors), errors[:5]))


CASES = [damaged_metadata_loses_no_report, damaged_journal_leaves_the_metadata_in_force,
         a_new_handler_removes_dumps_left_unfinished,
         unlisted_dumps_come_back_when_the_reader_reads_them, a_listing_that_lies_loses_no_dump,
         metadata_entries_that_are_no_files_are_kept_aside,
         entries_of_the_wrong_shape_never_stop_the_handler,
         a_record_in_an_unknown_state_is_pending_again]
