"""setup.exe's crash-handler mode (--type=snagwell-handler), end to end: a client program
(crash_test_client.exe, using the crash library's client) starts setup.exe as its handler and
crashes; the handler captures it from outside, writes "reports\\<uuid>.dmp" into the report
database and lists it Pending, and terminates the client with its exception code. Wine's
dbghelp reads each dump's exception stream back independently. Also the handler's usage
errors and a damaged database."""

import collections
import contextlib
import os
import re
import shutil
import struct
import subprocess
import threading
import time

from e2e_harness import check, fresh_prefix

HANDLER = r"C:\installer\setup.exe"
CLIENT = r"C:\installer\crash_test_client.exe"
DATABASE = r"C:\crashdb"

METADATA_HEADER = struct.Struct("<IIII")
METADATA_RECORD = struct.Struct("<16sIIqqiiB7x")
SNGW = 0x534E4757

# Exception codes the client's crashes end with.
ACCESS_VIOLATION = 0xC0000005
SIGABRT_CODE = 0x40000015
HANDLER_FAILED_TO_START = 0xFFFF7001
SNAPSHOT_FAILED = 0xFFFF7002


def uuid_text(raw):
    data_1, data_2, data_3 = struct.unpack_from("<IHH", raw)
    tail = raw[8:].hex()
    return "%08x-%04x-%04x-%s-%s" % (data_1, data_2, data_3, tail[:4], tail[4:])


def read_metadata(path):
    """[(uuid text, state)] of a metadata file, in file order."""
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        return []
    magic, version, count, _ = METADATA_HEADER.unpack_from(data)
    check(magic == SNGW and version == 1, "metadata header %x %d" % (magic, version))
    records = []
    for i in range(count):
        fields = METADATA_RECORD.unpack_from(data, METADATA_HEADER.size +
                                             i * METADATA_RECORD.size)
        records.append((uuid_text(fields[0]), fields[6]))
    return records


def read_metadata_now(path):
    """As read_metadata, while the handler may be writing the file: [] for a file caught
    mid-write."""
    try:
        return read_metadata(path)
    except Exception:  # noqa: BLE001 - a torn read is tried again
        return []


def listed_once_committed(p, path, count, seconds=60):
    """The records of a metadata file once it lists `count` (or after `seconds`, whatever it
    lists then). A capture that finds the database's lock taken (by another capture's commit)
    ends its client first and commits in the background, so a crowd's last reports may follow
    its clients' end."""
    p.wait_for(lambda: len(read_metadata_now(path)) >= count, seconds)
    return read_metadata(path)


def install_client(p):
    shutil.copy2(os.path.join(p.build.bin, "crash_test_client.exe"),
                 os.path.join(p.c, "installer"))


def read_note(p, note):
    with open(p.path(note)) as f:
        return dict(item.split("=") for item in f.read().split())


def read_dump(p, dump):
    result = p.wine(CLIENT, "read-dump", dump, retry_failed_start=True)
    match = re.search(r"exception_code=(\d+) thread_id=(\d+)", result.stdout)
    check(match, "dbghelp could not read the exception stream of %s: %s %s" %
          (dump, result.stdout, result.stderr))
    return int(match.group(1)), int(match.group(2))


def reports(p):
    folder = p.path(DATABASE + r"\reports")
    return set(os.listdir(folder)) if os.path.isdir(folder) else set()


class CrashRun(collections.namedtuple("CrashRun", "code note output")):
    """One crashing client's exit code, its note (empty when it wrote none) and what it
    wrote to its standard error."""

    def describe(self):
        """The exit code, and the end of the client's own account when it wrote one."""
        text = "client exit code 0x%08x" % self.code
        said = self.output.strip()
        return text + ("; it wrote: " + said[-2000:] if said else "")


def crash(p, kind, handler=HANDLER, threads=None, kill_after_ms=None, env=None):
    """Runs one crashing client (ended at `kill_after_ms` when given) that starts its own
    handler, and waits for that handler's end (run_crash_client)."""
    note = r"C:\crash_note.txt"
    if os.path.exists(p.path(note)):
        os.remove(p.path(note))
    args = [handler, DATABASE, kind, note] + ([str(threads)] if threads else [])
    code, output = run_crash_client(p, *args, kill_after_ms=kill_after_ms, env=env)
    return CrashRun(code, read_note(p, note) if os.path.exists(p.path(note)) else {}, output)


def processes(*marks, prefix=None, without=()):
    """The Linux pids of the processes whose command line holds every one of `marks` and none
    of `without` (bytes), and, with `prefix`, that run in that Wine prefix (Wine runs each
    Windows process as a Linux process whose command line is the Windows one)."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                line = f.read()
            if not all(mark in line for mark in marks) or any(mark in line for mark in without):
                continue
            if prefix is not None:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("WINEPREFIX=%s\0" % prefix).encode() not in f.read():
                        continue
        except OSError:
            continue
        pids.append(int(pid))
    return pids


def handler_pids(p, *marks):
    """The Linux pids of the prefix's handler processes whose command line holds every one of
    `marks` (bytes)."""
    return processes(b"snagwell-handler", *marks, prefix=p.dir)


# A handler a client started serves that client alone and ends once the client's capture
# and its report's commit are done: at most the commit's wait for "metadata" (20 s) after it.
STARTED_HANDLER_END_SECONDS = 60


def run_crash_client(p, *args, kill_after_ms=None, env=None):
    """Runs crash_test_client.exe "crash" with `args` (its handler, database, kind, note and
    threads) and waits until the handler it started has ended (within
    STARTED_HANDLER_END_SECONDS; the case fails otherwise); (the exit code, what the client
    wrote to its standard error). A crashed client is ended as soon as its dump is written,
    before its attachments are copied and its report is committed: only the handler's end
    says the report is complete and listed."""
    code, output = p.run_with_output(CLIENT, "crash", *args, kill_after_ms=kill_after_ms,
                                     env=env)
    check(p.wait_for(lambda: not handler_pids(p, b"initial-client-data"),
                     STARTED_HANDLER_END_SECONDS),
          "the handler a client started did not end within %d s of the client's end" %
          STARTED_HANDLER_END_SECONDS)
    return code, output


def handler_arguments(pipe, *options, database=DATABASE):
    """The command line of a handler serving `pipe` (no periodic tasks)."""
    return [HANDLER, "--type=snagwell-handler", "--database=" + database, "--pipe-name=" + pipe,
            "--no-periodic-tasks"] + list(options)


def wait_for_handler(p, pipe):
    """Waits until the handler of `pipe` answers."""
    result = p.wine(CLIENT, "ping", pipe, "1", retry_failed_start=True)
    check("lost=0" in result.stdout, "the handler does not answer: %s %s" %
          (result.stdout, result.stderr))


@contextlib.contextmanager
def database_lock_held(p, name, seconds, note):
    """Another process (crash_test_client's "hold") takes the exclusive lock of the
    database's file `name` for `seconds`; waits until it has (it writes `note`, a Windows
    path), and on leaving waits for the holder's end."""
    holder = threading.Thread(target=p.run, args=(
        CLIENT, "hold", DATABASE + "\\" + name, str(seconds), note))
    holder.start()
    try:
        check(p.wait_for(lambda: os.path.exists(p.path(note)), 120),
              "the holder did not take the lock")
        yield
    finally:
        holder.join()


def start_handler(p, pipe, *options, database=DATABASE):
    """Starts a handler serving `pipe` (no periodic tasks) and waits until it answers."""
    p.start(*handler_arguments(pipe, *options, database=database))
    wait_for_handler(p, pipe)


def register_crash(p, pipe, *client_args, metadata=None, listed=True):
    """One client that registers with the handler of `pipe` and crashes (`client_args` follow
    its note: a go event or "-", its threads); it must end with its exception code within two
    minutes. With `listed`, then waits until the database's `metadata` (a Linux path; the one
    of DATABASE by default) lists one record more than before the crash (at most the commit's
    wait for "metadata", 20 s, and a margin): the client is ended as soon as its dump is
    written, before the handler copies its attachments and commits its report."""
    metadata = metadata or p.path(DATABASE + r"\metadata")
    before = len(read_metadata_now(metadata)) if listed else 0
    code, output = p.run_with_output(CLIENT, "register-crash", pipe, r"C:\crash_note.txt",
                                     *client_args, kill_after_ms=120000)
    check(code == ACCESS_VIOLATION, "exit code 0x%08x; %s" % (code, output.strip()[-500:]))
    if listed:
        check(p.wait_for(lambda: len(read_metadata_now(metadata)) > before, 30),
              "the crash was not listed within 30 s of its client's end: %d records" %
              len(read_metadata_now(metadata)))


def error_lines(output):
    """The ERROR lines of our own log among Wine's debug-string output (WINEDEBUG=+debugstr),
    whichever process and file wrote them."""
    return [line for line in output.splitlines() if re.search(r"\[\d+/\d+\.\d+:ERROR:", line)]


SNAGWELL_INFO_STREAM = 0x53570001
# The process annotation that names each attachment copied short, or not at all.
NOTE = "attachments-cut"


def dump_annotations(path):
    """The process annotations (a dict) of a dump's own information stream, read with no help
    from the handler's code: the header's directory, the stream's simple-annotations
    dictionary (a count, then key and value offsets), each string a length and its bytes."""
    with open(path, "rb") as f:
        data = f.read()

    def text(offset):
        (length,) = struct.unpack_from("<I", data, offset)
        return data[offset + 4:offset + 4 + length].decode("utf-8")

    _, _, streams, directory = struct.unpack_from("<IIII", data)
    for i in range(streams):
        kind, _, offset = struct.unpack_from("<III", data, directory + 12 * i)
        if kind != SNAGWELL_INFO_STREAM:
            continue
        # version, report id and client id come before the dictionary's location.
        _, dictionary = struct.unpack_from("<II", data, offset + 36)
        if not dictionary:
            return {}
        (count,) = struct.unpack_from("<I", data, dictionary)
        pairs = (struct.unpack_from("<II", data, dictionary + 4 + 8 * j) for j in range(count))
        return {text(key): text(value) for key, value in pairs}
    check(False, "%s has no information stream of its own" % path)


def attachment_copied(root, uuid, name):
    """The bytes of attachment `name` in report `uuid` of the database at `root` (0 when the
    report has no such file)."""
    copy = os.path.join(root, "attachments", uuid, name)
    return os.path.getsize(copy) if os.path.isfile(copy) else 0


def cut_unnoted(root, uuid, name, held):
    """What is wrong with report `uuid`'s note of its attachment `name` of `held` bytes (None
    when nothing is): an attachment copied short must be named in the dump's note with the
    bytes its copy holds, a whole one not at all."""
    copied = attachment_copied(root, uuid, name)
    expected = None if copied == held else "%s (%d of %d bytes)" % (name, copied, held)
    note = dump_annotations(os.path.join(root, "reports", uuid + ".dmp")).get(NOTE)
    if note == expected:
        return None
    return "report %s: %d of %d bytes copied, its note %r" % (uuid, copied, held, note)


def crashes_are_captured_into_the_database(build):
    """Three kinds of crash, each into a handler of its own; the first handler's start and
    capture, the usual healthy kind, log no error (the session-end watcher's window, which
    Wine refuses without a display driver, used to log "CreateWindow: Success")."""
    with fresh_prefix(build, "crash_captured") as p:
        install_client(p)
        seen = set()
        for kind, expected in (("access-violation", ACCESS_VIOLATION),
                               ("abort", SIGABRT_CODE), ("fatal-check", None)):
            logged = kind == "access-violation"
            run = crash(p, kind, env={"WINEDEBUG": "+debugstr"} if logged else None)
            code, note = run.code, run.note
            if logged:
                check(not error_lines(run.output), "%s: a healthy handler logged errors: %s" %
                      (kind, error_lines(run.output)[:5]))
            if expected is not None:
                check(code == expected, "%s: %s, expected 0x%08x" % (kind, run.describe(),
                                                                    expected))
            check(code not in (HANDLER_FAILED_TO_START, SNAPSHOT_FAILED, 0, 2),
                  "%s: %s" % (kind, run.describe()))
            new = reports(p) - seen
            check(len(new) == 1, "%s: new report files %s" % (kind, sorted(new)))
            name = new.pop()
            seen.add(name)
            check(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                               r"[0-9a-f]{12}\.dmp", name), "report name " + name)
            listed = dict(read_metadata(p.path(DATABASE + r"\metadata")))
            check(listed.get(name[:-4]) == 0, "%s: %s not listed Pending: %s" %
                  (kind, name, listed))
            dump_code, dump_thread = read_dump(p, DATABASE + "\\reports\\" + name)
            check(dump_code == code, "%s: dump exception code 0x%08x, client exit 0x%08x" %
                  (kind, dump_code, code))
            check(dump_thread == int(note["thread_id"]), "%s: dump thread %d, crashed in %s" %
                  (kind, dump_thread, note["thread_id"]))
        check(len(read_metadata(p.path(DATABASE + r"\metadata"))) == 3, "three reports listed")
        settings = p.path(DATABASE + r"\settings.dat")
        check(os.path.getsize(settings) == 40, "settings.dat of 40 bytes")


def attachments_that_are_no_files_are_skipped(build):
    """The handler copies each attachment once its client is ended: one naming a device in
    any spelling ("COM1", "COM1:", "AUX:", "COM1:.txt", Wine's Z:\\dev\\zero), a host FIFO,
    a host link to /dev/zero or a folder is skipped, the regular file is attached, and the
    crash is captured at once (a FIFO used to hang the capture, /dev/zero to fill 4 GB)."""
    with fresh_prefix(build, "crash_attachments") as p:
        install_client(p)
        with open(p.path(r"C:\crash_attachment.txt"), "w") as f:
            f.write("attached")
        os.mkfifo(p.path(r"C:\crash_fifo"))
        os.symlink("/dev/zero", p.path(r"C:\crash_zero"))
        run = crash(p, "attachments", kill_after_ms=120000)
        check(run.code == ACCESS_VIOLATION, run.describe())
        check(len(reports(p)) == 1, "reports %r" % sorted(reports(p)))
        folder = p.path(DATABASE + r"\attachments")
        found = {}
        for base, _, files in os.walk(folder):
            for name in files:
                with open(os.path.join(base, name)) as f:
                    found[name] = f.read()
        check(found == {"crash_attachment.txt": "attached"}, "attachments %r" % found)


def a_handler_that_cannot_start_ends_the_client(build):
    with fresh_prefix(build, "crash_no_handler") as p:
        install_client(p)
        run = crash(p, "no-handler", handler=r"C:\nowhere\setup.exe")
        check(run.code == HANDLER_FAILED_TO_START, run.describe())


def damaged_database_files(build):
    with fresh_prefix(build, "crash_damaged_database") as p:
        install_client(p)
        folder = p.path(DATABASE)
        os.makedirs(os.path.join(folder, "reports"))
        # A truncated metadata file: it is kept aside byte for byte, the listing starts
        # afresh, the capture commits, and the client still ends with its exception code.
        torn = METADATA_HEADER.pack(SNGW, 1, 3, 0) + b"\0" * 20
        with open(os.path.join(folder, "metadata"), "wb") as f:
            f.write(torn)
        with open(os.path.join(folder, "settings.dat"), "wb") as f:
            f.write(b"garbage")
        run = crash(p, "access-violation")
        check(run.code == ACCESS_VIOLATION, "with a torn metadata file: " + run.describe())
        with open(os.path.join(folder, "metadata.damaged.1"), "rb") as f:
            check(f.read() == torn, "the torn metadata file was not kept aside as it was")
        check(len(read_metadata(os.path.join(folder, "metadata"))) == 1, "one report listed")
        # The damaged settings file was repaired on the way.
        check(os.path.getsize(os.path.join(folder, "settings.dat")) == 40, "settings repaired")


def a_client_whose_handler_is_gone_ends_at_once(build):
    """A client whose handler was ended before it could capture the crash ends itself as
    soon as it crashes, instead of waiting the minute an unresponsive handler gets. Several
    rounds, each after the previous round's desktop process had time to end: a handler ended
    while Wine was bringing up the desktop process for its hidden window often leaves that
    process behind for good, and no round may wait for it."""
    with fresh_prefix(build, "crash_handler_gone") as p:
        install_client(p)
        for round in range(1, 7):
            time.sleep(3)
            started = time.monotonic()
            run = crash(p, "handler-gone")
            elapsed = time.monotonic() - started
            check(run.code == HANDLER_FAILED_TO_START, "round %d: %s" % (round, run.describe()))
            check(elapsed < 45, "round %d: the client waited %.0f s for a handler that was gone" %
                  (round, elapsed))


def incomplete_dumps_of_an_ended_capture_are_removed(build):
    """A handler ended in the middle of a capture leaves an unlisted dump whose signature
    was never written; the next handler removes it. A signed unlisted dump stays: this one,
    whose header holds no version, is partial, so it is neither removed nor listed."""
    with fresh_prefix(build, "crash_incomplete_dumps") as p:
        install_client(p)
        run = crash(p, "access-violation")
        check(run.code == ACCESS_VIOLATION, "first crash: " + run.describe())
        folder = p.path(DATABASE + r"\reports")
        torn = "0badc0de-0000-4000-8000-000000000001.dmp"
        whole = "0badc0de-0000-4000-8000-000000000002.dmp"
        with open(os.path.join(folder, torn), "wb") as f:
            f.write(b"\0" * 4096)
        with open(os.path.join(folder, whole), "wb") as f:
            f.write(b"MDMP" + b"\0" * 4092)
        run = crash(p, "access-violation")
        check(run.code == ACCESS_VIOLATION, "second crash: " + run.describe())
        check(torn not in reports(p), "the incomplete dump stayed")
        check(whole in reports(p), "a signed unlisted dump was removed")
        check(len(read_metadata(p.path(DATABASE + r"\metadata"))) == 2, "two reports listed")


PIPE = r"\\.\pipe\snagwell_e2e_served"


def the_pipe_server_loses_no_reply_and_no_client_stalls_it(build):
    """A handler serving a named pipe: 1,000 pings written and read in separate calls all
    get their reply; two connections that send nothing hold both pipe instances only until
    the server's deadline, and a client registering behind them gets its crash captured."""
    with fresh_prefix(build, "crash_pipe_server") as p:
        install_client(p)
        p.start(HANDLER, "--type=snagwell-handler", "--database=" + DATABASE,
                "--pipe-name=" + PIPE, "--no-periodic-tasks")
        result = p.wine(CLIENT, "ping", PIPE, "1000", retry_failed_start=True)
        check("lost=0" in result.stdout, "pings: %s %s" % (result.stdout, result.stderr))
        notes = [r"C:\stall_%d.txt" % i for i in range(2)]
        for note in notes:
            # Held longer than the probe waits for the crashing client below.
            p.start(CLIENT, "stall", PIPE, "600", note)
        check(p.wait_for(lambda: all(os.path.exists(p.path(n)) for n in notes), 60),
              "the stalling clients did not connect")
        started = time.monotonic()
        code = p.run(CLIENT, "register-crash", PIPE, r"C:\crash_note.txt")
        elapsed = time.monotonic() - started
        check(code == ACCESS_VIOLATION, "exit code 0x%08x" % code)
        check(elapsed < 120, "the crash was captured only after %.0f s" % elapsed)
        # The client is ended once its dump is written; the commit follows.
        listed = listed_once_committed(p, p.path(DATABASE + r"\metadata"), 1)
        check(len(listed) == 1 and listed[0][1] == 0, "listed: %s" % listed)


GROWING_PIPE = r"\\.\pipe\snagwell_e2e_growing"
GROWING = r"C:\growing.log"
# The most bytes of attachments a report takes (README).
ATTACHMENT_BOUND = 100 * 1024 * 1024
SPARSE_SIZE = 2 * 1024 * 1024 * 1024


class Appender(threading.Thread):
    """Keeps appending lines to a file, as another program's log does, until stopped; at most
    `cap` bytes, so that a handler that copies without end fills no disk."""

    def __init__(self, path, cap=256 * 1024 * 1024):
        super().__init__(daemon=True)
        self.path, self.cap, self.appended = path, cap, 0
        self.stopped = threading.Event()

    def run(self):
        chunk = b"another line of a busy log\n" * 2400
        with open(self.path, "ab") as f:
            while not self.stopped.is_set() and self.appended < self.cap:
                f.write(chunk)
                f.flush()
                self.appended += len(chunk)
                time.sleep(0.002)

    def stop(self):
        self.stopped.set()
        self.join()


def a_growing_attachment_is_cut_and_another_crash_is_captured_meanwhile(build):
    """A handler asked to attach a log that holds 2 GiB (sparse, so no disk) and that another
    program keeps appending to: two clients crash into it at once, and both are captured and
    ended with their exception code. Each report takes the bound's worth of the log (the
    first 100 MiB), and its dump names the attachment as cut, with what the file held when
    the handler opened it. A handler used to copy such a file without end while the client
    waited, and so did every other capture that attached it."""
    with fresh_prefix(build, "crash_growing_attachment") as p:
        install_client(p)
        with open(p.path(GROWING), "wb") as f:
            f.truncate(SPARSE_SIZE)
        appender = Appender(p.path(GROWING))
        start_handler(p, GROWING_PIPE, "--attachment=" + GROWING)
        appender.start()
        runs = [None, None]

        def run_client(i):
            # Generous: a capture takes about a second; a copy without end is cut off here.
            runs[i] = p.run_with_output(CLIENT, "register-crash", GROWING_PIPE,
                                        r"C:\crash_note_%d.txt" % i, kill_after_ms=240000)

        clients = [threading.Thread(target=run_client, args=(i,)) for i in range(2)]
        try:
            for client in clients:
                client.start()
            for client in clients:
                client.join()
        finally:
            appender.stop()
        for i, (code, output) in enumerate(runs):
            check(code == ACCESS_VIOLATION, "client %d: exit code 0x%08x%s" % (
                i, code, "; it wrote: " + output.strip()[-500:] if output.strip() else ""))
        listed = listed_once_committed(p, p.path(DATABASE + r"\metadata"), 2)
        check(len(listed) == 2 and all(state == 0 for _, state in listed),
              "two reports listed pending: %s" % listed)
        for uuid, _ in listed:
            copy = p.path(DATABASE + "\\attachments\\" + uuid + "\\growing.log")
            check(os.path.isfile(copy), "report %s has no attachment" % uuid)
            size = os.path.getsize(copy)
            check(size == ATTACHMENT_BOUND, "report %s took %d bytes of the log, not the bound "
                  "(%d)" % (uuid, size, ATTACHMENT_BOUND))
            note = dump_annotations(p.path(DATABASE + "\\reports\\" + uuid + ".dmp")).get(
                "attachments-cut", "")
            match = re.fullmatch(r"growing\.log \((\d+) of (\d+) bytes\)", note)
            check(match, "report %s does not say its attachment was cut: %r" % (uuid, note))
            held = int(match.group(2))
            check(int(match.group(1)) == ATTACHMENT_BOUND and
                  SPARSE_SIZE <= held <= SPARSE_SIZE + appender.appended,
                  "report %s: %r; the log held %d to %d bytes" % (
                      uuid, note, SPARSE_SIZE, SPARSE_SIZE + appender.appended))


SAME_NAME_PIPE = r"\\.\pipe\snagwell_e2e_same_name_%d"

# (what, [(attachment path as given, the file's Windows path, contents)], {name: contents}).
SAME_NAME_ROWS = [
    ("two logs of one file name in different folders, and a third whose name differs only in "
     "case", [(r"C:\x\log.txt", r"C:\x\log.txt", "the first folder's log\n"),
              (r"C:\y\log.txt", r"C:\y\log.txt", "the second folder's log, longer\n"),
              (r"C:\z\LOG.TXT", r"C:\z\LOG.TXT", "the third\n")],
     {"log.txt": "the first folder's log\n", "log-2.txt": "the second folder's log, longer\n",
      "LOG-3.TXT": "the third\n"}),
    # The file system strips a name's trailing dots and spaces: the three paths name three
    # files "trail", and "trail." used to collide with "trail" and be dropped with no note.
    ("names with a trailing dot or space",
     [(r"C:\t1\trail", r"C:\t1\trail", "plain\n"),
      (r"C:\t2\trail.", r"C:\t2\trail", "trailing dot\n"),
      (r"C:\t3\trail ", r"C:\t3\trail", "trailing space\n")],
     {"trail": "plain\n", "trail-2": "trailing dot\n", "trail-3": "trailing space\n"}),
]


def attached_as(p, pipe, database, what, files, expected):
    """A handler of `pipe` and `database` given the attachments `files` ([(path as given, the
    file's Windows path, contents)], each file written here): after a crash, the one report
    listed holds the attachments {name: contents} `expected`, and its dump notes no cut."""
    for _, path, text in files:
        os.makedirs(os.path.dirname(p.path(path)), exist_ok=True)
        with open(p.path(path), "w") as f:
            f.write(text)
    start_handler(p, pipe, *["--attachment=" + given for given, _, _ in files],
                  database=database)
    register_crash(p, pipe, metadata=p.path(database + r"\metadata"))
    listed = read_metadata(p.path(database + r"\metadata"))
    check(len(listed) == 1 and listed[0][1] == 0,
          "%s: one report listed pending: %s" % (what, listed))
    uuid = listed[0][0]
    folder = p.path(database + "\\attachments\\" + uuid)
    found = {}
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name)) as f:
            found[name] = f.read()
    check(found == expected, "%s: attachments %r, expected %r" % (what, found, expected))
    note = dump_annotations(p.path(database + "\\reports\\" + uuid + ".dmp")).get(
        "attachments-cut")
    check(note is None, "%s: the dump notes a cut: %r" % (what, note))


def attachments_of_one_file_name_are_all_attached(build):
    """A handler given attachments whose file names are one as the file system stores them
    (the same name in different folders, names that differ in case only, names with a
    trailing dot or space): each is attached under a name of its own (the first keeps the
    stored name, the later ones "<stem>-<n><extension>") with its own file's bytes, and the
    dump notes no cut. The later ones used to be dropped with no note."""
    with fresh_prefix(build, "crash_same_name") as p:
        install_client(p)
        for row, (what, files, expected) in enumerate(SAME_NAME_ROWS):
            attached_as(p, SAME_NAME_PIPE % row, DATABASE + str(row), what, files, expected)


FULL_DISK_PIPE = r"\\.\pipe\snagwell_e2e_full_disk"
# Room for a dump (about 2 MB) and its commit's 1 MiB, the shares held for the crashes still
# to come (8 of 4 MiB and a commit's 1 MiB each), the commits' reserve and some of the
# attachment.
SMALL_DISK_BYTES = 56 * 1024 * 1024
BIG_LOG_LINE = b"a line of a big log\n"
# Twice the disk.
BIG_LOG_LINES = 2 * SMALL_DISK_BYTES // len(BIG_LOG_LINE)
BIG_ATTACHMENT_BYTES = len(BIG_LOG_LINE) * BIG_LOG_LINES


@contextlib.contextmanager
def small_disk(p, letter, size):
    """A disk of `size` bytes (a tmpfs mount; the e2e machine runs as root) as drive `letter`
    of the prefix; its Linux path."""
    mount_point = os.path.join(p.dir, "small_disk_" + letter.lower())
    os.makedirs(mount_point)
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs",
                             mount_point], capture_output=True, text=True)
    check(result.returncode == 0, "a small disk needs a tmpfs mount: " + result.stderr.strip())
    try:
        os.symlink(mount_point, os.path.join(p.dir, "dosdevices", letter.lower() + ":"))
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", mount_point], check=False)


def a_full_disk_cuts_the_attachment_above_the_commits_room(build):
    """A database on a small disk and an attachment twice the disk's size: the handler copies
    of it only what leaves the dump, the shares held for the eight crashes still to come and
    the commit their room, the report is committed and listed, and its dump (written before
    the copy with the note foreseen, and read back by dbghelp) says what was copied of the
    attachment. The copy used to take the disk's last byte, with no note, and the commit then
    failed, the report unlisted."""
    with fresh_prefix(build, "crash_full_disk") as p, small_disk(p, "S", SMALL_DISK_BYTES) as disk:
        install_client(p)
        database = r"S:\crashdb"
        with open(p.path(r"C:\big.log"), "wb") as f:
            f.write(BIG_LOG_LINE * BIG_LOG_LINES)
        start_handler(p, FULL_DISK_PIPE, r"--attachment=C:\big.log", database=database)
        root = os.path.join(disk, "crashdb")
        register_crash(p, FULL_DISK_PIPE, metadata=os.path.join(root, "metadata"))
        listed = read_metadata(os.path.join(root, "metadata"))
        check(len(listed) == 1 and listed[0][1] == 0, "one report listed pending: %s; reports "
              "%s" % (listed, os.listdir(os.path.join(root, "reports"))))
        uuid = listed[0][0]
        copy = os.path.join(root, "attachments", uuid, "big.log")
        check(os.path.isfile(copy), "the report has no attachment")
        copied = os.path.getsize(copy)
        check(0 < copied < BIG_ATTACHMENT_BYTES, "%d bytes of the attachment copied" % copied)
        dump = os.path.join(root, "reports", uuid + ".dmp")
        note = dump_annotations(dump).get("attachments-cut")
        check(note == "big.log (%d of %d bytes)" % (copied, BIG_ATTACHMENT_BYTES),
              "the dump's note %r, %d bytes copied" % (note, copied))
        shutil.copy(dump, p.path(r"C:\copied.dmp"))
        dump_code, _ = read_dump(p, r"C:\copied.dmp")
        check(dump_code == ACCESS_VIOLATION, "dump exception code 0x%08x" % dump_code)
        free = os.statvfs(disk)
        check(free.f_bavail * free.f_frsize > 0, "the disk is full")


CROWD_PIPE = r"\\.\pipe\snagwell_e2e_crowd_%s"
CROWD_GO = "snagwell_e2e_crowd_go_%s"
CROWD_ATTACHMENT = r"C:\crowd.log"
CROWD_ATTACHMENT_BYTES = 8 * 1024 * 1024
MIB = 1024 * 1024
# (drive letter, free MiB, clients): room for every dump (about 2 MB each), for what the
# handler holds for crashes (a share of 4 MiB and a commit's 1 MiB for each crash under way
# and for eight still to come, and the commits' reserve) and a few attachments.
CROWD_ROWS = [("S", 110, 12), ("T", 60, 3)]


def crash_together(p, pipe, go, count, *client_args, register_seconds=300, meanwhile=None):
    """Registers `count` clients with the handler at `pipe`, lets them crash at the same
    moment (the named event `go`; `client_args` follow it, such as the threads of each) and
    waits for each to end; [CrashRun] and the seconds from the go to the last client's end.
    With `meanwhile`, calls meanwhile(runs, notes) once the clients are let go, before their
    ends are waited for: runs[i] is client i's CrashRun once it has ended (None before), and
    notes[i] its note's path, which marks its process's command line."""
    notes = [r"C:\crowd_%s_%d.txt" % (go, i) for i in range(count)]
    runs = [None] * count

    def run_client(i):
        code, output = p.run_with_output(CLIENT, "register-crash", pipe, notes[i], go,
                                         *client_args, kill_after_ms=240000)
        runs[i] = CrashRun(code, {}, output)

    clients = [threading.Thread(target=run_client, args=(i,)) for i in range(count)]
    for client in clients:
        client.start()
    # A client has registered and waits for the go once its note exists.
    registered = p.wait_for(lambda: all(os.path.exists(p.path(n)) for n in notes),
                            register_seconds)
    if registered:
        result = p.probe("signal", go)
        check(result.returncode == 0, "could not signal the clients: %s" % result.stdout)
    started = time.monotonic()
    try:
        if registered and meanwhile:
            meanwhile(runs, notes)
    finally:
        for client in clients:
            client.join()
    check(registered, "not every client registered: %s" % [r.describe() for r in runs if r])
    return runs, time.monotonic() - started


def a_crowd_on_a_nearly_full_disk_keeps_every_dump_and_cuts_the_attachments(build):
    """Clients crash at once into a handler whose database has a little room (110 MiB for 12
    clients, 60 MiB for 3) and which attaches an 8 MiB log to every report: room for every
    dump and the room held for crashes, but not for every attachment. Every dump is listed;
    the attachments take what the dumps leave, and each one cut (or not copied at all) is
    named in its dump with what was copied of it. The attachments used to take the dumps'
    room, and a dump emptied to be written again with the note then found none: half the
    crashes were lost."""
    with fresh_prefix(build, "crash_crowd_small_disk") as p:
        install_client(p)
        with open(p.path(CROWD_ATTACHMENT), "wb") as f:
            f.write(b"a line of the crowd's log\n" * (CROWD_ATTACHMENT_BYTES // 26) +
                    b"x" * (CROWD_ATTACHMENT_BYTES % 26))
        for letter, free_mib, count in CROWD_ROWS:
            what = "%d clients on %d MiB" % (count, free_mib)
            with small_disk(p, letter, free_mib * MIB) as disk:
                database = letter + r":\crashdb"
                pipe, go = CROWD_PIPE % letter, CROWD_GO % letter
                start_handler(p, pipe, "--attachment=" + CROWD_ATTACHMENT, database=database)
                runs, _ = crash_together(p, pipe, go, count)
                wrong = [run.describe() for run in runs if run.code != ACCESS_VIOLATION]
                check(not wrong, "%s: %d clients not ended with their code: %s" % (
                    what, len(wrong), wrong[:3]))
                root = os.path.join(disk, "crashdb")
                records = dict(listed_once_committed(p, os.path.join(root, "metadata"), count))
                dumps = {name[:-4] for name in os.listdir(os.path.join(root, "reports"))}
                check(len(records) == count and set(records) == dumps and
                      set(records.values()) == {0},
                      "%s: %d listed, dumps %d (%s)" % (what, len(records), len(dumps),
                                                        sorted(dumps)))
                unnoted = [wrong for wrong in (cut_unnoted(root, uuid, "crowd.log",
                                                           CROWD_ATTACHMENT_BYTES)
                                               for uuid in records) if wrong]
                check(not unnoted, "%s: %s" % (what, "\n  ".join(unnoted)))
                cut = sum(attachment_copied(root, uuid, "crowd.log") < CROWD_ATTACHMENT_BYTES
                          for uuid in records)
                check(cut > 0, "%s: no attachment cut, with no room for all beside the room "
                      "held for crashes" % what)


# (arguments after --type=snagwell-handler, exit code, what the row is).
USAGE_ROWS = [
    ([], 1, "no option at all"),
    (["--help"], 0, "usage"),
    (["--version"], 0, "version"),
    (["/prefetch:1", "--version"], 0, "arguments starting with / are dropped"),
    (["--database=C:\\crashdb"], 1, "neither initial client data nor a pipe"),
    (["--pipe-name=\\\\.\\pipe\\x"], 1, "no database"),
    (["--database=C:\\crashdb", "--initial-client-data=1,2,3"], 1, "bad initial client data"),
    (["--database=C:\\crashdb", "--initial-client-data=0x1,0x2,0x3,0x4,0x5,0,0,0",
      "--pipe-name=\\\\.\\pipe\\x"], 1, "both initial client data and a pipe"),
    (["--database=C:\\crashdb", "--pipe-name=\\\\.\\pipe\\x", "--annotation=novalue"], 1,
     "an annotation without KEY=VALUE"),
    (["--database=C:\\crashdb", "--pipe-name=\\\\.\\pipe\\x", "leftover"], 1,
     "an argument after the options"),
    (["--database=C:\\crashdb", "--pipe-name=\\\\.\\pipe\\x", "--bogus"], 1,
     "an unknown option"),
]


def gave_up_after(output, name):
    """The milliseconds after which the handler gave up on the lock of the database's file
    `name`, one for each time it did (never before its deadline, a little after it)."""
    return [int(match.group(1)) for line in error_lines(output) for match in [re.search(
        r"LockFileEx [^ ]*\\%s: locked by another handle, gave up after (\d+) ms" %
        re.escape(name), line)] if match]


def a_client_that_crashes_holding_a_database_lock_is_still_captured(build):
    """A client that crashes while it holds the lock of "settings.dat" or "metadata" never lets
    go of it: it waits for its own capture. The handler gives up on the settings' lock at its
    deadline (5 s, taken twice by a first capture) before it suspends the client, and writes
    the dump without the client id. The report's commit waits for the metadata's lock only
    after the client was let go, so the client ends with its exception code at once, its lock
    goes with it, and the report is listed without the wait reaching its deadline (the client
    used to be kept suspended until the commit gave up at 20 s, and its report stayed
    unlisted until the next opening)."""
    with fresh_prefix(build, "crash_lock_held") as p:
        install_client(p)
        debug = {"WINEDEBUG": "+debugstr"}
        # Killed after two minutes at most, so that a handler that waits for good fails the
        # case instead of hanging it.
        run = crash(p, "settings-lock", kill_after_ms=120000, env=debug)
        check(run.code == ACCESS_VIOLATION, "settings.dat held: " + run.describe())
        gave_up = gave_up_after(run.output, "settings.dat")
        check(len(gave_up) == 2 and min(gave_up) >= 5000, "settings.dat held: the handler's "
              "log %s" % error_lines(run.output)[:6])
        first = reports(p)
        check(len(first) == 1, "settings.dat held: report files %s" % sorted(first))
        listed = dict(read_metadata(p.path(DATABASE + r"\metadata")))
        check(listed == {name[:-4]: 0 for name in first}, "settings.dat held: listed %s" % listed)

        run = crash(p, "metadata-lock", kill_after_ms=120000, env=debug)
        check(run.code == ACCESS_VIOLATION, "metadata held: " + run.describe())
        kept = reports(p) - first
        check(len(kept) == 1, "metadata held: new report files %s" % sorted(kept))
        # The commit follows the client's end (in its handler, which then ends).
        check(p.wait_for(lambda: len(read_metadata(p.path(DATABASE + r"\metadata"))) == 2, 60),
              "metadata held: the report is not listed after its client ended")
        check(not any("not committed" in line for line in error_lines(run.output)),
              "metadata held: the commit gave up: %s" % error_lines(run.output)[:6])
        dump_code, _ = read_dump(p, DATABASE + "\\reports\\" + next(iter(kept)))
        check(dump_code == ACCESS_VIOLATION, "metadata held: dump code 0x%08x" % dump_code)

        run = crash(p, "access-violation")
        check(run.code == ACCESS_VIOLATION, "after the holders: " + run.describe())
        listed = dict(read_metadata(p.path(DATABASE + r"\metadata")))
        check(set(listed) == {name[:-4] for name in reports(p)} and len(listed) == 3 and
              set(listed.values()) == {0}, "after the holders: listed %s, files %s" %
              (listed, sorted(reports(p))))


def usage_errors_exit_with_one(build):
    with fresh_prefix(build, "crash_handler_usage") as p:
        failures = []
        for args, expected, what in USAGE_ROWS:
            code = p.run(HANDLER, "--type=snagwell-handler", *args)
            if code != expected:
                failures.append("%s -> %d, expected %d (%s)" % (" ".join(args), code, expected,
                                                                what))
        check(not failures, "\n  ".join([""] + failures))
        # Nothing after the process type: the message and the hint, not a crash.
        result = p.wine(HANDLER, "--type=snagwell-handler")
        check(result.returncode == 1 and
              "setup.exe: --initial-client-data or --pipe-name is required\n"
              "Try 'setup.exe --help' for more information.\n" in result.stderr,
              "no options: exit %d, stderr %r" % (result.returncode, result.stderr))
        check(not os.path.exists(p.path(DATABASE)), "a usage error created the database")


CASES = [crashes_are_captured_into_the_database, a_handler_that_cannot_start_ends_the_client,
         attachments_that_are_no_files_are_skipped, damaged_database_files,
         usage_errors_exit_with_one,
         a_client_whose_handler_is_gone_ends_at_once,
         incomplete_dumps_of_an_ended_capture_are_removed,
         the_pipe_server_loses_no_reply_and_no_client_stalls_it,
         a_growing_attachment_is_cut_and_another_crash_is_captured_meanwhile,
         attachments_of_one_file_name_are_all_attached,
         a_full_disk_cuts_the_attachment_above_the_commits_room,
         a_crowd_on_a_nearly_full_disk_keeps_every_dump_and_cuts_the_attachments,
         a_client_that_crashes_holding_a_database_lock_is_still_captured]
