"""setup.exe's crash-handler mode under its heaviest legitimate load, end to end: fifty clients
registered with one handler (--pipe-name) crash at the same moment, once while another process
holds the lock of the database's "metadata" for 90 s, once with a 100 MiB attachment each (the
most a report takes). The handler holds each crashed client from its crash on (every thread
but the crashing one suspended) and captures a few of them at a time (README); the others
wait for their turn, held, and a crashed client is ended with its exception code as soon as
its dump is written, before its attachments are copied and its report committed, so that no
other thread of it runs again. Every client is ended by the handler with its exception code:
a client that waited past its own 60 s deadline for the handler ends itself with 0xFFFF7001
instead, one whose main thread ended it before the handler held it has that thread's code,
and one the handler never let go is ended by the test (exit code 1). Every complete dump is
listed, at once or at the next opening of the database."""

import collections
import contextlib
import os
import subprocess
import threading
import time

from cases_crash_handler import (ACCESS_VIOLATION, CLIENT, DATABASE, HANDLER, CrashRun,
                                 crash, crash_together, database_lock_held, handler_pids,
                                 install_client,
                                 listed_once_committed, processes, read_metadata, reports)
from e2e_harness import check, fresh_prefix

CLIENTS = 50
# Threads of each client (a browser's process runs dozens): the capture suspends and reads
# every one.
THREADS = 20
GO = "snagwell_e2e_crash_at_once"
HOLD_SECONDS = 90
# A client the handler never lets go is ended here, long after its own deadline (60 s).
KILL_AFTER_MS = 240000
ATTACHMENT = r"C:\big.bin"
ATTACHMENT_BYTES = 100 * 1024 * 1024


def start_handler(p, pipe, *options):
    p.start(HANDLER, "--type=snagwell-handler", "--database=" + DATABASE,
            "--pipe-name=" + pipe, "--no-periodic-tasks", *options)
    result = p.wine(CLIENT, "ping", pipe, "1", retry_failed_start=True)
    check("lost=0" in result.stdout, "the handler does not answer: %s %s" %
          (result.stdout, result.stderr))


def crash_at_once(p, pipe):
    """Registers CLIENTS clients with the handler at `pipe`, lets them all crash at once, and
    waits for every one to end; [CrashRun] and the seconds from the crash to the last
    client's end."""
    return crash_together(p, pipe, GO, CLIENTS, str(THREADS), register_seconds=600)


def check_every_client_ended_with_its_code(runs, what):
    wrong = ["client %d: %s" % (i, run.describe()[:400])
             for i, run in enumerate(runs) if run.code != ACCESS_VIOLATION]
    check(not wrong, "%s: %d of %d clients were not ended by the handler with their code:\n  %s"
          % (what, len(wrong), len(runs), "\n  ".join(wrong[:10])))


def listed(p):
    return dict(read_metadata(p.path(DATABASE + r"\metadata")))


def fifty_clients_crash_at_once_while_another_process_holds_the_metadata(build):
    """Another process holds the lock of "metadata" for 90 s while fifty clients crash at once.
    Every client is captured and ended with its exception code (none waits for the lock: a
    report's commit follows after its client was let go, and gives up at the database's
    deadline). Once the holder let go, the next opening of the database lists every dump."""
    with fresh_prefix(build, "crash_many_metadata_held") as p:
        install_client(p)
        pipe = r"\\.\pipe\snagwell_e2e_many_held"
        start_handler(p, pipe)
        with database_lock_held(p, "metadata", HOLD_SECONDS, r"C:\held.txt"):
            runs, seconds = crash_at_once(p, pipe)
            print("  %d clients captured in %.1f s, the lock held elsewhere" % (CLIENTS, seconds))
            check_every_client_ended_with_its_code(runs, "metadata held")
        dumps = reports(p)
        check(len(dumps) == CLIENTS, "%d dumps for %d crashes: %s" % (
            len(dumps), CLIENTS, sorted(dumps)))
        # The next opening: a client that starts a handler of its own on the same database.
        run = crash(p, "access-violation")
        check(run.code == ACCESS_VIOLATION, "after the holder: " + run.describe())
        records = listed(p)
        files = {name[:-4] for name in reports(p)}
        check(set(records) == files and len(files) == CLIENTS + 1 and
              set(records.values()) == {0},
              "after the holder: %d listed, %d dumps; unlisted %s" % (
                  len(records), len(files), sorted(files - set(records))[:5]))


@contextlib.contextmanager
def handler_attaching_100_mib(build, name, pipe):
    """A fresh prefix `name` whose handler serves `pipe` and attaches a 100 MiB file (sparse)
    to every report."""
    with fresh_prefix(build, name) as p:
        install_client(p)
        with open(p.path(ATTACHMENT), "wb") as f:
            f.truncate(ATTACHMENT_BYTES)
        start_handler(p, pipe, "--attachment=" + ATTACHMENT)
        yield p


def check_listed_with_the_whole_attachment(p, count):
    """Checks that `count` crashes are listed pending, each with its dump and the whole 100 MiB
    attachment (a commit that found the lock taken follows in the background)."""
    records = dict(listed_once_committed(p, p.path(DATABASE + r"\metadata"), count, 120))
    check(len(records) == count, "%d of %d reports listed" % (len(records), count))
    check({name[:-4] for name in reports(p)} == set(records) and
          set(records.values()) == {0}, "listed %s" % records)
    short = []
    for uuid in records:
        copy = p.path(DATABASE + "\\attachments\\" + uuid + "\\big.bin")
        size = os.path.getsize(copy) if os.path.isfile(copy) else -1
        if size != ATTACHMENT_BYTES:
            short.append("%s: %d" % (uuid, size))
    check(not short, "reports without the whole attachment: %s" % short[:5])


def fifty_clients_with_a_100_mib_attachment_each_crash_at_once(build):
    """A handler that attaches a 100 MiB file (sparse) to every report: fifty clients crash at
    once, and every one is ended with its exception code and has its report listed, each
    with the whole file attached."""
    pipe = r"\\.\pipe\snagwell_e2e_many_attached"
    with handler_attaching_100_mib(build, "crash_many_attachments", pipe) as p:
        runs, seconds = crash_at_once(p, pipe)
        print("  %d clients captured in %.1f s, 100 MiB attached to each" % (CLIENTS, seconds))
        check_every_client_ended_with_its_code(runs, "100 MiB attached")
        check_listed_with_the_whole_attachment(p, CLIENTS)


EXITING_CLIENTS = 8
# The code each one's main thread ends it with, a second after its crash began, as a main
# thread shutting down would (crash_test_client's "register-crash").
MAIN_THREAD_EXIT_CODE = 0x55
EXIT_AFTER_MS = 1000


def clients_whose_main_thread_exits_after_their_crash_end_with_the_crashs_code(build):
    """Eight clients crash at once, each on a second thread, into a handler that attaches a
    100 MiB file to every report; a second after its crash began, each one's main thread ends
    its process with ExitProcess(0x55), as a main thread returning from main would. A crashed
    client never runs again once its capture suspended it: every client ends with its crash's
    code (0xC0000005) as its parent reads it, none with its main thread's, and every crash is
    listed with its attachment whole. The old handler resumed each client once its dump was
    written and ended it only after the attachment's copy: six or seven of eight ended with
    0x55, a crash reported to its parent as the code another thread chose."""
    pipe = r"\\.\pipe\snagwell_e2e_many_exiting"
    with handler_attaching_100_mib(build, "crash_many_exiting", pipe) as p:
        runs, seconds = crash_together(p, pipe, "snagwell_e2e_exiting_go", EXITING_CLIENTS, "1",
                                       str(EXIT_AFTER_MS))
        by_code = collections.Counter(run.code for run in runs)
        print("  %d clients captured in %.1f s; exit codes %s" % (
            EXITING_CLIENTS, seconds,
            ", ".join("0x%08x: %d" % (code, n) for code, n in sorted(by_code.items()))))
        check(by_code[MAIN_THREAD_EXIT_CODE] == 0, "%d of %d crashed clients ended with their "
              "main thread's code 0x%x" % (by_code[MAIN_THREAD_EXIT_CODE], EXITING_CLIENTS,
                                            MAIN_THREAD_EXIT_CODE))
        check_every_client_ended_with_its_code(runs, "main threads exiting")
        check_listed_with_the_whole_attachment(p, EXITING_CLIENTS)


# The handler's threads (README): at most 19 of its own (the main thread, two pipe threads,
# the pipe deadline's timer, the session-end watcher, the prune thread, eight capture threads,
# four threads finishing reports and one commit thread), plus Wine's wait threads, one per 63
# waits (three per registered client).
HANDLER_FIXED_THREADS = 19


def handler_thread_bound(clients):
    return HANDLER_FIXED_THREADS + (3 * clients + 62) // 63


def handler_threads(p):
    """The threads of the prefix's handler process now (Wine runs each Windows thread as a
    Linux thread of the process), or 0 when none runs."""
    for pid in handler_pids(p):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("Threads:"):
                        return int(line.split()[1])
        except OSError:
            continue
    return 0


def storm(p, pipe, clients):
    """`clients` processes started at once, each registering with the handler at `pipe` and
    crashing as soon as it has (no client waits for another); [CrashRun]
    and the most threads the handler had meanwhile."""
    runs = [None] * clients

    def run_client(i):
        code, output = p.run_with_output(CLIENT, "register-crash", pipe,
                                         r"C:\storm_note_%d.txt" % i, "-", str(THREADS),
                                         kill_after_ms=KILL_AFTER_MS)
        runs[i] = CrashRun(code, {}, output)

    threads = [threading.Thread(target=run_client, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    most = 0
    while any(thread.is_alive() for thread in threads):
        most = max(most, handler_threads(p))
        time.sleep(0.2)
    for thread in threads:
        thread.join()
    return runs, most


def a_crowd_registering_as_it_crashes_after_a_first_crash(build, clients=CLIENTS):
    """In a fresh prefix, the handler captures one client, then a crowd of clients that each
    register and crash at once. Every client is ended with its exception code, every crash
    is listed, and the handler's threads stay within the bound whatever the crowd's size
    (captures beyond eight and commits waiting for the lock are queued work, not threads)."""
    with fresh_prefix(build, "crash_many_crowd_%d" % clients) as p:
        install_client(p)
        pipe = r"\\.\pipe\snagwell_e2e_crowd"
        start_handler(p, pipe)
        code, output = p.run_with_output(CLIENT, "register-crash", pipe, r"C:\first_note.txt",
                                         kill_after_ms=KILL_AFTER_MS)
        check(code == ACCESS_VIOLATION, "the first crash: exit code 0x%08x; %s" % (
            code, output.strip()[-500:]))
        started = time.monotonic()
        runs, most = storm(p, pipe, clients)
        print("  %d clients captured in %.1f s; the handler had at most %d threads" % (
            clients, time.monotonic() - started, most))
        check_every_client_ended_with_its_code(runs, "a crowd of %d" % clients)
        records = dict(listed_once_committed(p, p.path(DATABASE + r"\metadata"), clients + 1,
                                             120))
        check(len(records) == clients + 1, "%d of %d crashes listed; %d dumps" % (
            len(records), clients + 1, len(reports(p))))
        check({name[:-4] for name in reports(p)} == set(records) and
              set(records.values()) == {0}, "listed %s" % records)
        check(0 < most <= handler_thread_bound(clients + 1),
              "the handler had %d threads, over its bound %d" % (
                  most, handler_thread_bound(clients + 1)))


def wine_servers(p):
    """The process ids of the prefix's Wine servers now, oldest first: the one serving it, and
    for a moment one that a starting Wine process ran and that found it. A server works in a
    folder named after the prefix folder's device and inode, so one left by an earlier
    prefix of the same path is not taken for it; a server that died is not listed."""
    info = os.stat(p.dir)
    folder = "server-%x-%x" % (info.st_dev, info.st_ino)
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if (os.path.basename(os.readlink("/proc/%s/exe" % pid)) == "wineserver64" and
                    os.path.basename(os.readlink("/proc/%s/cwd" % pid)) == folder):
                with open("/proc/%s/stat" % pid) as f:
                    started = int(f.read().rsplit(")", 1)[1].split()[19])
                found.append((started, int(pid)))
        except (OSError, IndexError, ValueError):
            continue
    return [pid for _, pid in sorted(found)]


def server_alive(pid):
    """Whether the Wine server `pid` (found by wine_servers) still runs. Its folder is no
    mark of it later on: the server changes its working folder for a moment whenever it
    opens a file relative to a folder handle, so a server under a crowd's load is now and
    then not found by its folder."""
    try:
        if os.path.basename(os.readlink("/proc/%d/exe" % pid)) != "wineserver64":
            return False
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def client_running(note):
    """Whether a crash client whose note is `note` (a Windows path) has a process now."""
    return bool(processes(note.encode(), b"crash_test_client", without=(b"e2e_probe",)))


# Other processes of the prefix that keep starting while the crowd is captured, each a ping
# of the handler from Linux: a process starts with no handle, and only a steady stream of
# starts meets a capture's moments often enough to show a fault of Wine's server with them.
STARTERS = 4


def launch_one_after_another(p, pipe, clients, server):
    """Launches `clients` crash clients from this thread, one after another: each registers
    with the handler at `pipe` and crashes at once, and the next launch follows as soon as
    the last one's process exists, whatever the earlier clients are doing (the launches
    overlap their captures). Meanwhile STARTERS threads keep starting pings of the handler.
    Launching stops once the prefix's Wine server `server` is gone. Waits for every
    client launched to end; ([CrashRun] of those, the count of pings started)."""
    runs = [None] * clients
    crowd_over = threading.Event()
    pings = []

    def run_client(i, note):
        try:
            code, output = p.run_with_output(CLIENT, "register-crash", pipe, note, "-",
                                             str(THREADS), kill_after_ms=KILL_AFTER_MS)
        except AssertionError as error:  # The probe itself did not run to its end.
            code, output = -1, str(error)
        runs[i] = CrashRun(code, {}, output)

    def start_pings():
        while not crowd_over.is_set() and server_alive(server):
            pings.append(1)
            try:
                p.wine(CLIENT, "ping", pipe, "1", timeout=120)
            except subprocess.TimeoutExpired:
                pass  # Only its start matters here.

    # Daemon threads: after a failure, a client of a dead server may wait out its deadline.
    starters = [threading.Thread(target=start_pings, daemon=True) for _ in range(STARTERS)]
    for starter in starters:
        starter.start()
    clients_started = []
    for i in range(clients):
        if not server_alive(server):
            break  # Wine's server died: the clients left would only start a new one.
        note = r"C:\launched_note_%d.txt" % i
        thread = threading.Thread(target=run_client, args=(i, note), daemon=True)
        thread.start()
        clients_started.append(thread)
        p.wait_for(lambda note=note, thread=thread:
                   client_running(note) or not thread.is_alive(), 60)
    # Every client ends within KILL_AFTER_MS; once the server died they are not waited for.
    deadline = time.monotonic() + KILL_AFTER_MS / 1000 + 60
    while (any(thread.is_alive() for thread in clients_started) and
           server_alive(server) and time.monotonic() < deadline):
        time.sleep(0.5)
    crowd_over.set()
    for starter in starters:
        starter.join(150)
    return [run for run in runs[:len(clients_started)] if run], len(pings)


def a_crowd_launched_while_it_is_captured(build, clients=CLIENTS, attachment=False):
    """In a fresh prefix, clients launched one after another, each registering and crashing
    at once, so that processes keep starting while earlier clients are captured (with a
    100 MiB attachment each: longer captures). Wine's server dies when a capture asks it for
    the system's handle list while a process of the prefix has no handle yet; here it stays
    the same server throughout, every client is ended with its exception code and every
    crash is listed."""
    name = "crash_many_launched_%d%s" % (clients, "_attached" if attachment else "")
    with fresh_prefix(build, name) as p:
        install_client(p)
        options = []
        if attachment:
            with open(p.path(ATTACHMENT), "wb") as f:
                f.truncate(ATTACHMENT_BYTES)
            options.append("--attachment=" + ATTACHMENT)
        start_handler(p, r"\\.\pipe\snagwell_e2e_launched", *options)
        servers = wine_servers(p)
        check(servers, "no Wine server runs in the prefix")
        server = servers[0]
        started = time.monotonic()
        runs, pings = launch_one_after_another(p, r"\\.\pipe\snagwell_e2e_launched", clients,
                                               server)
        seconds = time.monotonic() - started
        after = wine_servers(p)
        print("  %d clients launched and captured in %.1f s%s, %d pings started meanwhile; "
              "Wine's server %d, then %s" % (
                  clients, seconds, ", 100 MiB attached to each" if attachment else "",
                  pings, server, after))
        check(server_alive(server) and len(runs) == clients,
              "Wine's server %d did not last the crowd (now: %s); %d of %d clients ended, "
              "with %s" % (server, after, len(runs), clients,
                           dict(collections.Counter("0x%08x" % (run.code & 0xFFFFFFFF)
                                                    for run in runs))))
        check_every_client_ended_with_its_code(runs, "a crowd launched while captured")
        records = dict(listed_once_committed(p, p.path(DATABASE + r"\metadata"), clients, 120))
        check(len(records) == clients, "%d of %d crashes listed; %d dumps" % (
            len(records), clients, len(reports(p))))
        check({name[:-4] for name in reports(p)} == set(records) and
              set(records.values()) == {0}, "listed %s" % records)


def a_crowd_with_100_mib_attachments_launched_while_it_is_captured(build):
    """As a_crowd_launched_while_it_is_captured, each report with a 100 MiB attachment."""
    a_crowd_launched_while_it_is_captured(build, attachment=True)


def crowds_of_the_sizes_in_brelto_e2e_crash_crowds(build):
    """Heavier crowds on demand: BRELTO_E2E_CRASH_CROWDS="100,200" runs the crowd cases (the
    one registering as it crashes, the one launched while it is captured) with each size
    (not in CI)."""
    for size in os.environ.get("BRELTO_E2E_CRASH_CROWDS", "").split(","):
        if size.strip():
            a_crowd_registering_as_it_crashes_after_a_first_crash(build, int(size))
            a_crowd_launched_while_it_is_captured(build, int(size))


CASES = [fifty_clients_crash_at_once_while_another_process_holds_the_metadata,
         fifty_clients_with_a_100_mib_attachment_each_crash_at_once,
         clients_whose_main_thread_exits_after_their_crash_end_with_the_crashs_code,
         a_crowd_registering_as_it_crashes_after_a_first_crash,
         a_crowd_launched_while_it_is_captured,
         a_crowd_with_100_mib_attachments_launched_while_it_is_captured,
         crowds_of_the_sizes_in_brelto_e2e_crash_crowds]
