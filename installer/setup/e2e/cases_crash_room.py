"""setup.exe's crash-handler mode where room runs short, end to end: crashes into a database on
a nearly full disk (a tmpfs mount as a drive of the prefix), a handler ended from outside while
it copies an attachment, another program filling the disk while the handler copies one, and
attachments whose file names the report database refuses. A capture writes its complete dump
before it copies any attachment, and ends its crashed client with the crash's code as soon as
the dump is written. From its start the handler holds room for the dumps of eight crashes
still to come, and beside them for every crash under way or waiting in its queue: a share
each, the largest dump measured so far (at least 4 MiB; once a capture has measured its dump,
every share grows to it before that capture reserves any attachment) and 1 MiB for its
commit, and the commits' reserve. The attachments take only what lies beyond: each one cut
short, or not copied at all on a disk with less room than that, is named in its dump's
"attachments-cut". Checked here: dumps no larger than the shares held (crowds of dumps of
about 2.1 and 8.4 MB, a series of dumps within the least share) are all written; a dump
larger than any measured before may find no room (README)."""

import errno
import os
import shutil
import signal
import threading
import time

from cases_crash_handler import (ACCESS_VIOLATION, CLIENT, DATABASE, HANDLER,
                                 HANDLER_FAILED_TO_START, MIB, NOTE, CrashRun, attached_as,
                                 attachment_copied, crash, crash_together, cut_unnoted,
                                 dump_annotations, handler_arguments, install_client,
                                 listed_once_committed, read_dump, read_metadata,
                                 read_metadata_now, register_crash, run_crash_client,
                                 small_disk, start_handler, wait_for_handler)
from cases_crash_many import client_running
from e2e_harness import check, fresh_prefix


def write_log(path, size):
    """A log of `size` bytes at the Linux path `path`."""
    line = b"a line of a log the handler attaches\n"
    with open(path, "wb") as f:
        f.write(line * (size // len(line)) + b"x" * (size % len(line)))


def dump_files(root):
    """The uuids of the dumps in "reports" of the database at `root`."""
    return {name[:-4] for name in os.listdir(os.path.join(root, "reports"))
            if name.endswith(".dmp")}


def free_mib(disk):
    """The MiB left free on the small disk mounted at `disk`."""
    room = os.statvfs(disk)
    return room.f_bavail * room.f_frsize // MIB


def dump_exception_code(p, root, uuid):
    """The exception code the system's dbghelp reads from report `uuid`'s dump (copied to
    C:), which it reads only from a whole dump."""
    shutil.copy(os.path.join(root, "reports", uuid + ".dmp"), p.path(r"C:\read.dmp"))
    return read_dump(p, r"C:\read.dmp")[0]


CROWD_ATTACHMENT_BYTES = 16 * MIB
# (what, clients, threads of each, seconds between launches or None for all at once, free
# MiB, whether attachments may be copied): dumps of about 2.1 MB with one thread and 8.4 MB
# with seven.
CROWD_ROWS = [
    # Room for every dump, but less than the room held for crashes (8 shares of 5 MiB, one for
    # each crash under way, the commits' reserve): no attachment byte is copied.
    ("18 clients at once on 44 MiB", 18, 1, None, 44, False),
    # Dumps over the least share: the shares must grow to the first dump measured before the
    # first attachment takes room. Room for every dump (about 101 MB), not for the shares of
    # 9 MiB held once the first dump is measured; a crash the handler hears of late may
    # still see some room copied.
    ("12 clients of seven threads at once on 130 MiB", 12, 7, None, 130, True),
    # Each crash comes after the earlier ones' attachments had their turn: the room held for
    # the crashes still to come keeps theirs (the dumps need about 38 MB).
    ("18 clients launched 0.3 s apart on 44 MiB", 18, 1, 0.3, 44, False),
]


def crash_one_by_one(p, pipe, count, apart, threads):
    """Launches `count` clients of `threads` threads, `apart` seconds one after another, each
    registering with the handler at `pipe` and crashing at once, and waits for each to end;
    [CrashRun] and the seconds from the first launch to the last client's end."""
    runs = [None] * count

    def run_client(i):
        code, output = p.run_with_output(CLIENT, "register-crash", pipe,
                                         r"C:\apart_%d.txt" % i, "-", str(threads),
                                         kill_after_ms=240000)
        runs[i] = CrashRun(code, {}, output)

    clients = [threading.Thread(target=run_client, args=(i,)) for i in range(count)]
    started = time.monotonic()
    for i, client in enumerate(clients):
        if i:
            time.sleep(apart)
        client.start()
    for client in clients:
        client.join()
    return runs, time.monotonic() - started


def a_crowd_on_a_nearly_full_disk_keeps_every_dump_and_notes_every_cut(build):
    """Crowds of clients crash into a handler whose database has little room and which
    attaches a 16 MiB log to every report (CROWD_ROWS, each on a fresh disk): 18 at once with
    dumps of about 2.1 MB on 44 MiB, 12 at once with dumps of about 8.4 MB on 130 MiB, and 18
    launched 0.3 s apart on 44 MiB. Every client ends with its exception code, every dump is
    listed, and every attachment copied short or not at all is named in its dump with what
    its copy holds and the 16 MiB the log held; on 44 MiB, less than the handler holds for
    crashes, no attachment byte is copied. The old handler held 5 MiB for each dump whatever
    the dumps measured, and a single share for the crashes it did not know of yet: two or
    three of the twelve crashes with 8.4 MB dumps were lost, and most of those launched apart
    (5 of 18 listed), their dumps' room taken by the attachments of the crashes before
    them."""
    with fresh_prefix(build, "crash_room_crowd") as p:
        install_client(p)
        log = r"C:\crowd16.log"
        write_log(p.path(log), CROWD_ATTACHMENT_BYTES)
        failures = []
        for letter, row in zip("STU", CROWD_ROWS):
            with small_disk(p, letter, row[4] * MIB) as disk:
                try:
                    crowd_keeps_every_dump(p, letter, disk, log, *row)
                except AssertionError as error:
                    failures.append(str(error))
        check(not failures, "\n  ".join([""] + failures))


def crowd_keeps_every_dump(p, letter, disk, log, what, clients, threads, apart, free, copies):
    """One row of the case above on the small disk `letter` of `free` MiB, mounted at `disk`;
    raises AssertionError naming `what`."""
    pipe = r"\\.\pipe\snagwell_e2e_room_crowd_" + letter
    start_handler(p, pipe, "--attachment=" + log, database=letter + r":\crashdb")
    if apart is None:
        runs, seconds = crash_together(p, pipe, "snagwell_e2e_room_crowd_go_" + letter,
                                       clients, str(threads))
    else:
        runs, seconds = crash_one_by_one(p, pipe, clients, apart, threads)
    wrong = [run.describe()[:300] for run in runs if run.code != ACCESS_VIOLATION]
    check(not wrong, "%s: %d of %d clients not ended with their code: %s" % (
        what, len(wrong), clients, wrong[:3]))
    root = os.path.join(disk, "crashdb")
    records = dict(listed_once_committed(p, os.path.join(root, "metadata"), clients))
    dumps = dump_files(root)
    check(len(records) == clients and set(records) == dumps and
          set(records.values()) == {0},
          "%s: %d of %d crashes listed; %d dumps; unlisted %s" % (
              what, len(records), clients, len(dumps), sorted(dumps - set(records))))
    unnoted = [wrong for wrong in (cut_unnoted(root, uuid, "crowd16.log",
                                               CROWD_ATTACHMENT_BYTES) for uuid in records)
               if wrong]
    check(not unnoted, "%s: %d attachments cut without their note:\n  %s" % (
        what, len(unnoted), "\n  ".join(unnoted)))
    copied = [attachment_copied(root, uuid, "crowd16.log") for uuid in records]
    sizes = [os.path.getsize(os.path.join(root, "reports", uuid + ".dmp")) for uuid in records]
    print("  %s: captured in %.1f s; dumps of %d to %d bytes; %d attachments whole, %d cut, "
          "%d bytes copied" % (what, seconds, min(sizes), max(sizes),
                               copied.count(CROWD_ATTACHMENT_BYTES),
                               clients - copied.count(CROWD_ATTACHMENT_BYTES), sum(copied)))
    check(copies or not any(copied), "%s: %d bytes of attachments copied on %d MiB" % (
        what, sum(copied), free))


# Room for the dumps, what the handler holds for crashes (a share of 4 MiB and a commit's
# 1 MiB for the crash under way and for eight still to come, and the commits' reserve) and a
# part of the attachment, larger than the disk.
SERIES_FREE_MIB = 56
SERIES_ATTACHMENT_BYTES = 64 * MIB
SERIES_CRASHES = 6
# Threads of the clients after the first: the second thread adds about 1 MB to a dump (its
# stack's memory with it), so that their dumps (about 3.2 MB) are larger than the first
# client's (one thread, about 2.1 MB) but within a dump's least share (4 MiB).
SERIES_THREADS = 2


def kept_reports(p, root, seconds=20):
    """{uuid: state} of the reports listed with their dump in the database at `root`, once
    every dump there is listed (a dump the capture could not write whole goes with its
    report), or after `seconds` (the metadata lock's deadline: with no other crash under way
    a report is committed before its client ends)."""
    metadata = os.path.join(root, "metadata")
    p.wait_for(lambda: dump_files(root) <= set(dict(read_metadata_now(metadata))), seconds)
    files = dump_files(root)
    return {uuid: state for uuid, state in read_metadata(metadata) if uuid in files}


def crashes_one_after_another_each_find_room_for_a_larger_dump(build):
    """A fresh handler whose database has 56 MiB free attaches a 64 MiB log to every report;
    six clients crash one after another, each once the previous one ended, the first with one
    thread and the later ones with two, so that their dumps are larger than the first one's.
    The first crash's attachment is cut to what the room held for later crashes and the
    commit leaves, with its note; the crashes after it still find room for their larger dumps:
    all six are kept (listed, each dump whole), and each report whose attachment is short has
    its note. The old handler, which held room for a single crash to come, kept three."""
    with fresh_prefix(build, "crash_room_series") as p, \
            small_disk(p, "S", SERIES_FREE_MIB * MIB) as disk:
        install_client(p)
        log = r"C:\series.log"
        write_log(p.path(log), SERIES_ATTACHMENT_BYTES)
        pipe = r"\\.\pipe\snagwell_e2e_room_series"
        start_handler(p, pipe, "--attachment=" + log, database=r"S:\crashdb")
        root = os.path.join(disk, "crashdb")
        kept_in_turn, sizes, problems = [], [], []
        kept = {}
        for turn in range(SERIES_CRASHES):
            register_crash(p, pipe, *(["-", str(SERIES_THREADS)] if turn else []),
                           listed=False)
            now = kept_reports(p, root)
            new = set(now) - set(kept)
            check(len(new) <= 1, "crash %d: %d new reports %s" % (turn + 1, len(new), new))
            kept = now
            kept_in_turn.append(bool(new))
            if not new:
                continue
            uuid = new.pop()
            sizes.append(os.path.getsize(os.path.join(root, "reports", uuid + ".dmp")))
            code = dump_exception_code(p, root, uuid)
            if code != ACCESS_VIOLATION:
                problems.append("crash %d: dump exception code 0x%08x" % (turn + 1, code))
            wrong = cut_unnoted(root, uuid, "series.log", SERIES_ATTACHMENT_BYTES)
            if wrong:
                problems.append("crash %d: %s" % (turn + 1, wrong))
            if turn == 0 and attachment_copied(root, uuid, "series.log") == \
                    SERIES_ATTACHMENT_BYTES:
                problems.append("crash 1: the whole %d MiB attached on a %d MiB disk" % (
                    SERIES_ATTACHMENT_BYTES // MIB, SERIES_FREE_MIB))
        print("  %d of %d crashes kept (%s); dumps of %s bytes" % (
            sum(kept_in_turn), SERIES_CRASHES,
            " ".join("kept" if k else "lost" for k in kept_in_turn), sizes))
        check(all(kept_in_turn), "not every crash is kept: %s; dumps of %s bytes; %d MiB free" % (
            kept_in_turn, sizes, free_mib(disk)))
        check(len(sizes) < 2 or sizes[1] > sizes[0],
              "the second dump (%d bytes) is not larger than the first (%d)" % (
                  sizes[1], sizes[0]))
        check(not problems, "\n  ".join(problems))


KILL_PIPE = r"\\.\pipe\snagwell_e2e_room_killed"
KILL_ATTACHMENT = r"C:\big.bin"
KILL_ATTACHMENT_BYTES = 100 * MIB
# The note of the client of each row (the rows run side by side, and a client is told from
# the other row's by its note).
KILL_NOTE = r"C:\crash_note_%s.txt"
# Tries of a kill that landed only after the copy had ended.
KILL_TRIES = 4
# A client waits this long for its handler's capture (then ends itself with 0xFFFF7001); one
# left suspended or running is ended by the probe once the margin too has passed.
CLIENT_DEADLINE_MS = 60000
CLIENT_MARGIN_MS = 60000
# How long a client ended before the handler stopped may take to be seen ended (well within
# its own deadline, so that a client left running is not taken for one ended).
CLIENT_END_SECONDS = 30


def copy_under_way(root, name):
    """(report uuid, bytes) of the copy of attachment `name` in the database at the Linux path
    `root`, or None before it exists."""
    folder = os.path.join(root, "attachments")
    for uuid in os.listdir(folder) if os.path.isdir(folder) else []:
        copy = os.path.join(folder, uuid, name)
        if os.path.isfile(copy):
            return uuid, os.path.getsize(copy)
    return None


def copy_begun(root, name, running, seconds=120):
    """copy_under_way(root, name) once the copy holds a byte, looked at every millisecond (a
    copy takes a fraction of a second); what it is then (None before it exists) once
    `running()` is false or after `seconds`."""
    deadline = time.monotonic() + seconds
    copy = copy_under_way(root, name)
    while not (copy and copy[1] > 0) and running() and time.monotonic() < deadline:
        time.sleep(0.001)
        copy = copy_under_way(root, name)
    return copy


def dump_bytes(p, uuid):
    """The bytes of report `uuid`'s dump file in the database (-1 without one)."""
    dump = p.path(DATABASE + "\\reports\\" + uuid + ".dmp")
    return os.path.getsize(dump) if os.path.isfile(dump) else -1


def stopped(pid):
    """Whether every thread of the Linux process `pid` is stopped."""
    try:
        states = []
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rpartition(")")[2].split()[0])
    except OSError:
        return False
    return all(state in "tT" for state in states)


def pause(p, handler):
    """Stops every thread of the running `handler` (the Popen of Wine's process of it) by
    SIGSTOP, so that what it wrote holds still while it is looked at."""
    handler.send_signal(signal.SIGSTOP)
    check(p.wait_for(lambda: stopped(handler.pid), 30), "the handler did not stop")


def handler_windows_pid(p):
    """The Windows process id of the one setup.exe running in the prefix, the handler (Wine's
    wmic, whose output is UTF-16: a line per process, its name and its id; Wine gives no other
    process's command line)."""
    result = p.wine("wmic", "process", "get", "name,processid")
    text = result.stdout.replace("\0", "").replace("\ufffd", "")
    pids = [int(fields[1]) for fields in (line.split() for line in text.splitlines())
            if len(fields) == 2 and fields[0].lower() == "setup.exe" and fields[1].isdigit()]
    check(len(pids) == 1, "%d setup.exe processes running: exit %d: %s" % (
        len(pids), result.returncode, text[-2000:]))
    return pids[0]


def sigkill(p, handler):
    """What ends the running `handler` (the Popen of Wine's process of it) by SIGKILL."""
    return lambda: handler.send_signal(signal.SIGKILL)


def terminate_process(p, handler):
    """What ends the running `handler` by TerminateProcess from another Windows process
    (Wine's taskkill /f), which needs the handler's Windows process id."""
    pid = handler_windows_pid(p)

    def end():
        result = p.wine("taskkill", "/f", "/pid", str(pid))
        check(result.returncode == 0, "taskkill /f /pid %d: exit %d: %s %s" % (
            pid, result.returncode, result.stdout, result.stderr))
    return end


# (how, what ends a handler: made from the prefix and the handler's Popen while it runs).
KILL_ROWS = [("SIGKILL", sigkill), ("TerminateProcess", terminate_process)]


def end_handler_during_the_copy(p, ender, note):
    """Starts a handler attaching big.bin and crashes a client (whose note is `note`) into it
    through the probe, which ends the client once its own deadline and a margin have passed;
    once the copy holds some of the file, stops the handler's process (SIGSTOP, so that the
    copy holds at the kill what it holds when looked at), waits for the client's end while
    the handler is stopped (an end the handler can no longer bring), and ends the handler as
    `ender` makes. (report uuid, bytes copied, bytes of its dump) at the kill, and the client's
    CrashRun, or None when it had not ended by the kill: the whole file copied when the copy
    had ended before the handler stopped."""
    handler = p.popen(*handler_arguments(KILL_PIPE, "--attachment=" + KILL_ATTACHMENT))
    runs = []

    def run_client():
        code, output = p.run_with_output(CLIENT, "register-crash", KILL_PIPE, note,
                                         kill_after_ms=CLIENT_DEADLINE_MS + CLIENT_MARGIN_MS)
        runs.append(CrashRun(code, {}, output))

    client = threading.Thread(target=run_client)
    try:
        wait_for_handler(p, KILL_PIPE)
        end = ender(p, handler)
        client.start()
        root = p.path(DATABASE)
        copy = copy_begun(root, "big.bin", lambda: handler.poll() is None)
        check(copy and copy[1] > 0, "no copy of the attachment began: %r; the handler %s, the "
              "client %s" % (copy, "running" if handler.poll() is None else "ended",
                             "running" if client.is_alive() else "ended"))
        pause(p, handler)
        uuid, copied = copy_under_way(root, "big.bin")
        dump = dump_bytes(p, uuid)
        client.join(timeout=CLIENT_END_SECONDS)
        at_the_kill = runs[0] if runs else None
        end()
        handler.send_signal(signal.SIGCONT)
        handler.wait(timeout=60)
        check(copy_under_way(root, "big.bin")[1] == copied,
              "the attachment grew after the handler stopped")
        client.join()
        check(runs, "the client's run did not end")
        return uuid, copied, dump, at_the_kill or runs[0], at_the_kill is not None
    finally:
        if handler.poll() is None:
            handler.send_signal(signal.SIGKILL)
            handler.wait(timeout=60)
        if client.ident:
            client.join()


def the_next_opening_lists_a_crash_whose_handler_was_ended_mid_copy(build, how, ender):
    """One row of the case below; raises AssertionError naming `how`."""
    with fresh_prefix(build, "crash_room_killed_" + how.lower()) as p:
        install_client(p)
        with open(p.path(KILL_ATTACHMENT), "wb") as f:
            f.truncate(KILL_ATTACHMENT_BYTES)
        note = KILL_NOTE % how.lower()
        for attempt in range(1, KILL_TRIES + 1):
            uuid, copied, dump, run, ended = end_handler_during_the_copy(p, ender, note)
            print("  %s, try %d: ended at %d of %d bytes copied, the dump %d bytes; the client "
                  "%s; %s" % (how, attempt, copied, KILL_ATTACHMENT_BYTES, dump,
                              "ended before the kill" if ended else "running at the kill",
                              run.describe()[:200]))
            if copied < KILL_ATTACHMENT_BYTES:
                break
            print("  %s, try %d: the copy had ended before the kill; again" % (how, attempt))
            shutil.rmtree(p.path(DATABASE))
        check(copied < KILL_ATTACHMENT_BYTES, "%s: in %d tries the copy always ended before the "
              "kill" % (how, KILL_TRIES))
        check(ended and run.code == ACCESS_VIOLATION and not client_running(note),
              "%s: the client had not ended with its crash's code (0x%08x) when the handler "
              "was ended mid-copy: it %s then; %s (0x%08x: it ended itself at its deadline; "
              "the probe's 0x0000dead: still suspended or running %d ms after its start); a "
              "client still running: %s" % (
                  how, ACCESS_VIOLATION, "had ended" if ended else "was still running",
                  run.describe(), HANDLER_FAILED_TO_START, CLIENT_DEADLINE_MS + CLIENT_MARGIN_MS,
                  client_running(note)))
        run = crash(p, "access-violation")
        check(run.code == ACCESS_VIOLATION, "%s: the next opening: %s" % (how, run.describe()))
        listed = dict(read_metadata(p.path(DATABASE + r"\metadata")))
        check(listed.get(uuid) == 0, "%s: the crash ended at %d bytes of its attachment (its dump "
              "%d bytes then) is not listed at the next opening: listed %s; dumps %s" % (
                  how, copied, dump, listed,
                  sorted(os.listdir(p.path(DATABASE + r"\reports")))))
        code, _ = read_dump(p, DATABASE + "\\reports\\" + uuid + ".dmp")
        check(code == ACCESS_VIOLATION, "%s: the ended crash's dump holds 0x%08x" % (how, code))


def a_handler_ended_during_an_attachments_copy_leaves_its_dump_to_the_next_opening(build):
    """A handler copying a 100 MiB attachment is ended from outside mid-copy, by SIGKILL to
    Wine's process of it and by TerminateProcess (Wine's taskkill /f), each in a prefix of its
    own, side by side. The dump was written and the client ended with its crash's code before
    the copy began: it has ended, with 0xC0000005, when the handler is stopped for the kill
    (seen while the handler is stopped, so the handler's later end plays no part). The next
    opening of the database (a client that starts its own handler on it) lists the crash, its
    dump whole. A kill that came after the copy ended is tried again. A handler that resumed
    its client for the copy left it to end itself at its own deadline (0xFFFF7001); one that
    let it go only after the copies left it suspended for good, until the probe ended it."""
    failures = []

    def row(how, ender):
        try:
            the_next_opening_lists_a_crash_whose_handler_was_ended_mid_copy(build, how, ender)
        except AssertionError as error:
            failures.append(str(error))

    rows = [threading.Thread(target=row, args=kill_row) for kill_row in KILL_ROWS]
    for thread in rows:
        thread.start()
    for thread in rows:
        thread.join()
    check(not failures, "\n  ".join([""] + failures))


FILL_PIPE = r"\\.\pipe\snagwell_e2e_room_filled_%s"
FILL_ATTACHMENT = r"C:\filled.log"
FILL_NAME = "filled.log"
FILL_ATTACHMENT_BYTES = 48 * MIB
# Room for the attachment whole besides the dump (about 2 MB) and its commit's 1 MiB, the
# shares held for the crashes still to come (8 of 4 MiB and a commit's 1 MiB each) and the
# commits' reserve: the dump is written with no cut foreseen.
FILL_DISK_BYTES = 100 * MIB
# The drives of the tries, a fresh disk each: a try whose copy had ended before the handler
# stopped is made again.
FILL_DRIVES = "STUV"


def fill(disk):
    """Another program's file, "filler", written into the small disk mounted at `disk` until
    the disk is full; the bytes it holds."""
    chunk = b"\xa5" * MIB
    written = 0
    fd = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    try:
        while written <= FILL_DISK_BYTES:
            try:
                written += os.write(fd, chunk)
            except OSError as error:
                if error.errno != errno.ENOSPC:
                    raise
                break
    finally:
        os.close(fd)
    return written


def a_disk_filled_during_the_copy_loses_no_crash(p, letter, disk, attempt):
    """One try of the case below on the small disk `letter`, mounted at `disk`: False when the
    copy had ended before the handler stopped; raises AssertionError otherwise when the crash
    is not kept."""
    database, pipe = letter + r":\crashdb", FILL_PIPE % letter
    root = os.path.join(disk, "crashdb")
    handler = p.popen(*handler_arguments(pipe, "--attachment=" + FILL_ATTACHMENT,
                                         database=database))
    runs = []
    client = threading.Thread(target=lambda: runs.append(p.run_with_output(
        CLIENT, "register-crash", pipe, r"C:\crash_note.txt", kill_after_ms=120000)))
    try:
        wait_for_handler(p, pipe)
        client.start()
        copy = copy_begun(root, FILL_NAME, lambda: handler.poll() is None)
        check(copy and copy[1] > 0, "try %d: no copy of the attachment began: %r" % (
            attempt, copy))
        pause(p, handler)
        uuid, at_stop = copy_under_way(root, FILL_NAME)
        filler = fill(disk) if at_stop < FILL_ATTACHMENT_BYTES else 0
        full = free_mib(disk) == 0
        handler.send_signal(signal.SIGCONT)
        client.join(timeout=180)
        check(runs, "try %d: the client's run did not end" % attempt)
        code, output = runs[0]
        check(code == ACCESS_VIOLATION, "try %d: client exit code 0x%08x; %s" % (
            attempt, code, output.strip()[-500:]))
        if not filler:
            print("  try %d: the copy had ended before the handler stopped; again" % attempt)
            return False
        check(full, "try %d: the filler left the disk room" % attempt)
        metadata = os.path.join(root, "metadata")
        at_once = uuid in dict(read_metadata_now(metadata))
        reports_folder = os.path.join(root, "reports")
        dump = os.path.join(reports_folder, uuid + ".dmp")
        copied = attachment_copied(root, uuid, FILL_NAME)
        check(os.path.isfile(dump), "try %d: the disk filled at %d of %d bytes copied, and "
              "the crash has no dump: reports %s, attachment copy %d bytes, listed %s" % (
                  attempt, at_stop, FILL_ATTACHMENT_BYTES, sorted(os.listdir(reports_folder)),
                  copied, read_metadata_now(metadata)))
        note = dump_annotations(dump).get(NOTE)
        print("  try %d: the handler stopped at %d of %d bytes copied, the filler took %d "
              "bytes; the copy holds %d bytes; the note %s; the commit %s" % (
                  attempt, at_stop, FILL_ATTACHMENT_BYTES, filler, copied,
                  "made it: %r" % note if note else "did not make it",
                  "listed the crash at once" if at_once else "did not list it"))
        dump_code = dump_exception_code(p, root, uuid)
        check(dump_code == ACCESS_VIOLATION, "try %d: the dump holds 0x%08x" % (
            attempt, dump_code))
        check(copied < FILL_ATTACHMENT_BYTES, "try %d: the whole attachment copied onto a "
              "full disk" % attempt)
        wrong = cut_unnoted(root, uuid, FILL_NAME, FILL_ATTACHMENT_BYTES)
        check(note is None or not wrong, "try %d: %s" % (attempt, wrong))

        os.remove(os.path.join(disk, "filler"))
        code, output = run_crash_client(p, HANDLER, database, "access-violation",
                                        r"C:\crash_note.txt", kill_after_ms=120000)
        check(code == ACCESS_VIOLATION, "try %d: the next opening's crash: exit code 0x%08x; "
              "%s" % (attempt, code, output.strip()[-500:]))
        records = read_metadata(metadata)
        left = sorted(name for name in os.listdir(reports_folder) if name.endswith(".dmp.new"))
        check([state for listed, state in records if listed == uuid] == [0],
              "try %d: the crash is not listed once pending after the next opening: listed "
              "%s; reports %s" % (attempt, records, sorted(os.listdir(reports_folder))))
        check(not left, "try %d: the next opening left %s" % (attempt, left))
        check(dump_files(root) == set(dict(records)), "try %d: dumps %s, listed %s" % (
            attempt, sorted(dump_files(root)), records))
        return True
    finally:
        if handler.poll() is None:
            handler.send_signal(signal.SIGKILL)
            handler.wait(timeout=60)
        if client.ident:
            client.join(timeout=180)


def another_program_filling_the_disk_during_an_attachments_copy_loses_no_crash(build):
    """A handler whose database is on a 100 MiB disk attaches a 48 MiB log, room for it whole
    beside what it holds for crashes: its dump foresees no cut. While the handler copies it
    (stopped once the copy holds some of it, so that the disk fills mid-copy, and let go on
    once full), another program fills the disk. The client ends with its exception code; the
    crash keeps its complete dump, read back by dbghelp, whose note, if the dump could be
    written again with one, names what the copy holds; once the other program's file is gone,
    the crash is listed once, pending: by its own commit, or by the next opening of the
    database (a client starting its own handler on it), which leaves no "<uuid>.dmp.new".
    Which way it went is printed. A stop that came after the copy ended is tried again on a
    fresh disk."""
    with fresh_prefix(build, "crash_room_filled") as p:
        install_client(p)
        write_log(p.path(FILL_ATTACHMENT), FILL_ATTACHMENT_BYTES)
        for attempt, letter in enumerate(FILL_DRIVES, 1):
            with small_disk(p, letter, FILL_DISK_BYTES) as disk:
                if a_disk_filled_during_the_copy_loses_no_crash(p, letter, disk, attempt):
                    return
        check(False, "in %d tries the copy always ended before the handler stopped" %
              len(FILL_DRIVES))


NAMES_PIPE = r"\\.\pipe\snagwell_e2e_room_names"
# (path as given, the file's Windows path, contents): names with a blank and parentheses, a
# "+", an accented letter, and a plain name that an earlier one's takes after the mapping.
REFUSED_NAMES = [(r"C:\names\setup (1).log", r"C:\names\setup (1).log", "the run's log\n"),
                 (r"C:\names\a+b.txt", r"C:\names\a+b.txt", "a plus b\n"),
                 ("C:\\names\\\u00e9.log", "C:\\names\\\u00e9.log", "an accented name\n"),
                 (r"C:\names\a_b.txt", r"C:\names\a_b.txt", "a plain name\n")]
REFUSED_NAMES_ATTACHED = {"setup__1_.log": "the run's log\n", "a_b.txt": "a plus b\n",
                          "_.log": "an accented name\n", "a_b-2.txt": "a plain name\n"}


def attachments_the_database_refuses_by_name_are_attached_under_names_it_takes(build):
    """Attachments whose file names hold characters the report database refuses (a blank,
    "(", "+", an accented letter) are attached with each such character replaced by "_",
    made distinct as any attachment ("a_b.txt" given after "a+b.txt" becomes "a_b-2.txt"),
    each with its whole content, and the dump notes no cut. A setup run whose log is named "setup (1).log" starts no handler of its own (its
    request for one does nothing), so the handler's own --attachment stands for it."""
    with fresh_prefix(build, "crash_room_names") as p:
        install_client(p)
        attached_as(p, NAMES_PIPE, DATABASE, "names the database refuses", REFUSED_NAMES,
                    REFUSED_NAMES_ATTACHED)


CASES = [a_crowd_on_a_nearly_full_disk_keeps_every_dump_and_notes_every_cut,
         crashes_one_after_another_each_find_room_for_a_larger_dump,
         a_handler_ended_during_an_attachments_copy_leaves_its_dump_to_the_next_opening,
         another_program_filling_the_disk_during_an_attachments_copy_loses_no_crash,
         attachments_the_database_refuses_by_name_are_attached_under_names_it_takes]
