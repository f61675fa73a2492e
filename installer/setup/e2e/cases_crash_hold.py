"""setup.exe's crash-handler mode holding a crashed client, end to end: the handler holds a
client from the moment it hears of its crash (its crash event), not only once its capture
begins. It suspends the whole client and resumes the crashing thread alone (named in the
crash record the client wrote before it signalled): no other thread of the client runs again,
so a main thread that ends its process a second after the crash (ExitProcess(0x55), as one
shutting down would) never takes the crash's place, whether the crash waits for one of the
eight capture turns or for the lock of the database's "settings.dat". The crashing thread
stays free, so that a client whose handler is killed before its capture began still ends by
itself with 0xFFFF7001 at its own deadline; only a client whose capture was under way may
stay suspended for good."""

import collections
import contextlib
import os
import signal
import time

from cases_crash_handler import (ACCESS_VIOLATION, CLIENT, DATABASE, HANDLER_FAILED_TO_START,
                                 crash_together, database_lock_held, handler_arguments,
                                 install_client, listed_once_committed, processes, reports,
                                 start_handler, wait_for_handler)
from cases_crash_many import (THREADS, check_every_client_ended_with_its_code,
                              check_listed_with_the_whole_attachment,
                              handler_attaching_100_mib)
from e2e_harness import check, fresh_prefix

CLIENTS = 16
# The most captures the handler runs at once (README): the crashes beyond wait for a turn.
CAPTURES_AT_ONCE = 8
# Each client's main thread ends its process with this code this long after its crash began
# (crash_test_client's "register-crash").
MAIN_THREAD_EXIT_CODE = 0x55
EXIT_AFTER_MS = 1000


def counted(codes):
    """"0x<code>: <clients>, ..." of exit codes, for a summary line."""
    return ", ".join("0x%08x: %d" % (code, n)
                     for code, n in sorted(collections.Counter(codes).items()))


def check_listed(p, count):
    """Checks that `count` crashes are listed pending, each with its dump (a commit that found
    the lock taken follows in the background)."""
    records = dict(listed_once_committed(p, p.path(DATABASE + r"\metadata"), count, 120))
    check(len(records) == count, "%d of %d crashes listed; %d dumps" % (
        len(records), count, len(reports(p))))
    check({name[:-4] for name in reports(p)} == set(records) and
          set(records.values()) == {0}, "listed %s" % records)


@contextlib.contextmanager
def plain_handler(build, name, pipe):
    """A fresh prefix `name` whose handler serves `pipe`."""
    with fresh_prefix(build, name) as p:
        install_client(p)
        start_handler(p, pipe)
        yield p


# (what, the prefix and its handler: made from the build, a prefix name and a pipe, the check
# of the listing: from the prefix and the count of crashes).
WAITING_ROWS = [
    ("no attachment", plain_handler, check_listed),
    ("a 100 MiB attachment", handler_attaching_100_mib, check_listed_with_the_whole_attachment),
]


def crowd_whose_main_threads_exit(build, row, what, handler, check_listing):
    """One row of the case below; raises AssertionError naming `what`."""
    pipe = r"\\.\pipe\snagwell_e2e_hold_waiting_%d" % row
    with handler(build, "crash_hold_waiting_%d" % row, pipe) as p:
        runs, seconds = crash_together(p, pipe, "snagwell_e2e_hold_waiting_go_%d" % row, CLIENTS,
                                       str(THREADS), str(EXIT_AFTER_MS))
        codes = [run.code for run in runs]
        print("  %s: %d clients ended in %.1f s; exit codes %s" % (
            what, CLIENTS, seconds, counted(codes)))
        check(MAIN_THREAD_EXIT_CODE not in codes, "%s: %d of %d crashed clients ended with "
              "their main thread's code 0x%x, their crashes lost" % (
                  what, codes.count(MAIN_THREAD_EXIT_CODE), CLIENTS, MAIN_THREAD_EXIT_CODE))
        check_every_client_ended_with_its_code(runs, what)
        check_listing(p, CLIENTS)


def crashes_waiting_for_a_turn_are_held_from_the_crash(build):
    """Sixteen clients of one handler crash at once, each on a second thread, with twenty
    threads each: half of them wait for a capture turn. A second after its crash each one's
    main thread ends its process with ExitProcess(0x55). Every client ends with its crash's
    code (0xC0000005) as its parent reads it, none with 0x55, and every crash is listed
    pending with its dump; a table of two rows, each in a prefix of its own: no attachment,
    and a 100 MiB attachment (sparse), which every report then holds whole. A handler that
    held a client only once its capture began left the waiting ones running: about eight of
    sixteen ended with 0x55, their crashes lost."""
    failures = []
    for row, (what, handler, check_listing) in enumerate(WAITING_ROWS):
        try:
            crowd_whose_main_threads_exit(build, row, what, handler, check_listing)
        except AssertionError as error:
            failures.append(str(error))
    check(not failures, "\n  ".join([""] + failures))


SETTINGS_PIPE = r"\\.\pipe\snagwell_e2e_hold_settings"
# The holder lets go by itself only after this; the case ends it once it has seen enough.
SETTINGS_HOLD_SECONDS = 600
# The handler waits up to 5 s, twice, for the settings' lock; a generous bound on the client's
# end after that.
SETTINGS_CLIENT_KILL_AFTER_MS = 120000


def client_pids(p, note):
    """The Linux pids of the prefix's client processes (not the probes running them) whose
    command line names `note` (a Windows path)."""
    return processes(b"crash_test_client", note.encode(), prefix=p.dir, without=(b"e2e_probe",))


def end_clients(p, note):
    """Ends with SIGKILL the prefix's client processes whose command line names `note`; how
    many there were."""
    pids = client_pids(p, note)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return len(pids)


def a_crash_waiting_for_the_settings_lock_is_held_from_the_crash(build):
    """Another process holds the lock of the database's "settings.dat" (which the handler
    waits for, up to 5 s twice, to read the client id) while a client crashes on a second
    thread; a second after the crash its main thread ends its process with ExitProcess(0x55).
    The client ends with its crash's code (0xC0000005), with the lock still held then, and
    its crash is listed pending with its dump (without the client id: fine). A handler that
    held the client only once its capture began left it running through the wait: it ended
    with 0x55 and its crash was lost."""
    with fresh_prefix(build, "crash_hold_settings") as p:
        install_client(p)
        start_handler(p, SETTINGS_PIPE)
        held_note = r"C:\settings_held.txt"
        with database_lock_held(p, "settings.dat", SETTINGS_HOLD_SECONDS, held_note):
            try:
                started = time.monotonic()
                code, output = p.run_with_output(
                    CLIENT, "register-crash", SETTINGS_PIPE, r"C:\crash_note.txt", "-",
                    str(THREADS), str(EXIT_AFTER_MS),
                    kill_after_ms=SETTINGS_CLIENT_KILL_AFTER_MS)
                seconds = time.monotonic() - started
                still_held = bool(client_pids(p, held_note))
                print("  the client ended in %.1f s with 0x%08x, the lock %s" % (
                    seconds, code, "still held" if still_held else "let go meanwhile"))
                check(still_held, "the holder let go of the lock before the client ended")
                check(code == ACCESS_VIOLATION, "exit code 0x%08x (0x%x: its main thread's, the "
                      "crash lost); %s" % (code, MAIN_THREAD_EXIT_CODE, output.strip()[-500:]))
                check_listed(p, 1)
            finally:
                end_clients(p, held_note)


KILLED_PIPE = r"\\.\pipe\snagwell_e2e_hold_killed"
# Three turns' worth: once a first capture has ended, about eight clients were captured,
# about eight are under way and eight or more wait for their turn.
KILLED_CLIENTS = 3 * CAPTURES_AT_ONCE
# Each client's own deadline for its handler: it ends itself with 0xFFFF7001 this long after
# its crash (crash_test_client's "register-crash").
KILLED_CLIENT_DEADLINE_MS = 15000
# After the client's deadline, how long a client still running is taken for one suspended.
KILLED_CLIENT_MARGIN_SECONDS = 30
# The longest a first capture may take to end its client.
FIRST_CAPTURE_SECONDS = 120


def kill_once_a_capture_is_done(p, handler, sightings):
    """What crash_together does meanwhile: once a first client has ended with its crash's
    code (captures under way, the others waiting for their turn), ends the handler by SIGKILL
    to Wine's process of it; then waits until every client has ended or its deadline and a
    margin have passed, and ends those still running with SIGKILL. Fills `sightings` with
    the clients ended before the kill ("before"), the seconds from the go to the kill
    ("kill_seconds") and the indexes of the clients the case ended ("ended_here")."""
    def meanwhile(runs, notes):
        go = time.monotonic()
        p.wait_for(lambda: any(run and run.code == ACCESS_VIOLATION for run in runs),
                   FIRST_CAPTURE_SECONDS)
        handler.send_signal(signal.SIGKILL)
        handler.wait(timeout=60)
        sightings["kill_seconds"] = time.monotonic() - go
        sightings["before"] = sum(run is not None for run in runs)
        p.wait_for(lambda: all(runs),
                   KILLED_CLIENT_DEADLINE_MS / 1000 + KILLED_CLIENT_MARGIN_SECONDS -
                   (time.monotonic() - go))
        sightings["ended_here"] = [i for i, note in enumerate(notes)
                                   if runs[i] is None and end_clients(p, note)]
    return meanwhile


def clients_of_a_killed_handler_end_by_themselves_unless_captured(build):
    """Twenty-four clients of one handler crash at once, each on a second thread, with twenty
    threads each and a main thread that ends its process with ExitProcess(0x55) a second after
    the crash; each client ends itself with 0xFFFF7001 15 s after its crash unless ended
    before. Once a first client has ended with its crash's code (every crash long heard of by
    then), the handler is killed (SIGKILL), with captures under way and others waiting for
    their turn. No client ends with 0x55; every client that ends by itself ends with
    0xC0000005 (captured before the kill) or 0xFFFF7001 (its capture had not begun), and some
    do with 0xFFFF7001; only clients whose capture was under way stay running (suspended for
    good) past their deadline and a 30 s margin, at most eight, and the case ends them
    (SIGKILL) and counts them. A handler that held clients only once their capture began left
    the waiting ones running: they ended with 0x55. One that held a whole client without
    freeing its crashing thread left every waiting client suspended for good."""
    with fresh_prefix(build, "crash_hold_killed") as p:
        install_client(p)
        handler = p.popen(*handler_arguments(KILLED_PIPE))
        try:
            wait_for_handler(p, KILLED_PIPE)
            sightings = {}
            runs, seconds = crash_together(
                p, KILLED_PIPE, "snagwell_e2e_hold_killed_go", KILLED_CLIENTS, str(THREADS),
                str(EXIT_AFTER_MS), str(KILLED_CLIENT_DEADLINE_MS),
                meanwhile=kill_once_a_capture_is_done(p, handler, sightings))
        finally:
            if handler.poll() is None:
                handler.send_signal(signal.SIGKILL)
                handler.wait(timeout=60)
        ended_here = sightings["ended_here"]
        by_itself = [run.code for i, run in enumerate(runs) if i not in ended_here]
        print("  killed %.1f s after the go, %d clients ended before; %d clients ended in "
              "%.1f s: by themselves %s; %d still running (suspended), ended by the case" % (
                  sightings["kill_seconds"], sightings["before"], KILLED_CLIENTS, seconds,
                  counted(by_itself), len(ended_here)))
        check(MAIN_THREAD_EXIT_CODE not in by_itself,
              "%d of %d crashed clients ended with their main thread's code 0x%x" % (
                  by_itself.count(MAIN_THREAD_EXIT_CODE), KILLED_CLIENTS, MAIN_THREAD_EXIT_CODE))
        wrong = ["client %d: %s" % (i, run.describe()[:400]) for i, run in enumerate(runs)
                 if i not in ended_here and
                 run.code not in (ACCESS_VIOLATION, HANDLER_FAILED_TO_START)]
        check(not wrong, "%d clients ended with neither their crash's code nor 0x%08x:\n  %s" %
              (len(wrong), HANDLER_FAILED_TO_START, "\n  ".join(wrong[:10])))
        check(len(ended_here) <= CAPTURES_AT_ONCE,
              "%d clients were still running %d s after their deadline, more than the %d "
              "captures under way at most" % (len(ended_here), KILLED_CLIENT_MARGIN_SECONDS,
                                               CAPTURES_AT_ONCE))
        check(HANDLER_FAILED_TO_START in by_itself,
              "no client ended with 0x%08x: the kill came after every capture had begun" %
              HANDLER_FAILED_TO_START)


CASES = [crashes_waiting_for_a_turn_are_held_from_the_crash,
         a_crash_waiting_for_the_settings_lock_is_held_from_the_crash,
         clients_of_a_killed_handler_end_by_themselves_unless_captured]
