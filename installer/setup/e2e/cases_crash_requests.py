"""setup.exe's crash-handler mode serving dumps that a client asks for without a crash, end to
end: a client registered over the pipe (crash_test_client.exe dump-requests) sets its
registration's non-crash request event, and the handler writes a dump of it into the report
database (under the simulated exception's code, 0x0CCA11ED) and sets the non-crash completed
event, at once when it writes none. Such dumps and their attachments take only the room beyond
what the handler holds for crashes (eight dumps still to come and each crash under way, each
sized from the largest dump measured so far), so that a client asking for dumps over and over
does not take the room of crashes whose dumps are no larger than that: checked here with
eight crashes after forty requests."""

import os

from cases_crash_handler import (ACCESS_VIOLATION, CLIENT, MIB, crash_together, cut_unnoted,
                                 install_client, listed_once_committed, read_note, small_disk,
                                 start_handler)
from cases_crash_room import (dump_exception_code, dump_files, free_mib, kept_reports,
                              write_log)
from e2e_harness import check, fresh_prefix

# The code of a dump asked for without a crash (the client's simulated exception).
REQUESTED_DUMP_CODE = 0x0CCA11ED
REQUESTS = 40
CRASHES = 8
FREE_MIB = 100
ATTACHMENT = r"C:\requests16.log"
ATTACHMENT_NAME = "requests16.log"
ATTACHMENT_BYTES = 16 * MIB
# The crashes still to come that the handler holds room for, and the least room of each (a
# dump's least share and its commit's room), in MiB.
CRASHES_TO_COME = 8
SHARE_MIB = 5
# Generous: the client stops at the first request left unanswered for its own 60 s.
REQUESTS_KILL_AFTER_MS = 240000


def dumps_asked_for_without_a_crash_leave_the_room_of_the_crashes_after_them(build):
    """A client asks a handler for 40 dumps without a crash, one after another (each once the
    last one was answered), on a database with 100 MiB free and a 16 MiB log attached to every
    report; then eight clients crash at once. Every request is answered within the client's
    deadline (60 s each), also those whose dump did not fit beside the room held for crashes
    and was not written; the dumps written are listed (one, read back by dbghelp, holds the
    simulated code), and with their attachments they leave the room of eight crashes free. All
    eight crashes are kept: listed, each with its whole dump (read back by dbghelp), each
    attachment copied short named in its dump's note. The old handler wrote every requested
    dump and attachment while the disk had room, and the crashes after them found none: none
    of the eight was kept."""
    with fresh_prefix(build, "crash_requests_then_crashes") as p, \
            small_disk(p, "S", FREE_MIB * MIB) as disk:
        install_client(p)
        write_log(p.path(ATTACHMENT), ATTACHMENT_BYTES)
        pipe = r"\\.\pipe\snagwell_e2e_requests"
        start_handler(p, pipe, "--attachment=" + ATTACHMENT, database=r"S:\crashdb")
        root = os.path.join(disk, "crashdb")
        note = r"C:\requests_note.txt"
        code, output = p.run_with_output(CLIENT, "dump-requests", pipe, str(REQUESTS), note,
                                         kill_after_ms=REQUESTS_KILL_AFTER_MS)
        answered = read_note(p, note) if os.path.exists(p.path(note)) else {}
        check(code == 0 and answered.get("answered") == str(REQUESTS),
              "%s of %d requests answered, the longest after %s ms; exit code 0x%08x; %s" % (
                  answered.get("answered"), REQUESTS, answered.get("longest_ms"), code,
                  output.strip()[-500:]))
        requested = kept_reports(p, root)
        check(requested and set(requested.values()) == {0},
              "the requested dumps listed: %s; dumps %s" % (requested, sorted(dump_files(root))))
        left = free_mib(disk)
        first = sorted(requested)[0]
        dump_code = dump_exception_code(p, root, first)
        check(dump_code == REQUESTED_DUMP_CODE, "a requested dump holds the code 0x%08x" %
              dump_code)

        runs, _ = crash_together(p, pipe, "snagwell_e2e_requests_go", CRASHES)
        wrong = [run.describe()[:300] for run in runs if run.code != ACCESS_VIOLATION]
        check(not wrong, "%d of %d clients not ended with their code: %s" % (
            len(wrong), CRASHES, wrong[:3]))
        records = dict(listed_once_committed(p, os.path.join(root, "metadata"),
                                             len(requested) + CRASHES))
        crashes = set(records) - set(requested)
        problems = ["crash %s: its dump holds 0x%08x" % (uuid, code) for uuid, code in (
            (uuid, dump_exception_code(p, root, uuid)) for uuid in sorted(crashes))
            if code != ACCESS_VIOLATION]
        problems += [wrong for wrong in (cut_unnoted(root, uuid, ATTACHMENT_NAME,
                                                     ATTACHMENT_BYTES) for uuid in crashes)
                     if wrong]
        print("  %d requests answered, the longest after %s ms; %d requested dumps listed, "
              "%d MiB left free; %d of %d crashes kept" % (
                  REQUESTS, answered.get("longest_ms"), len(requested), left, len(crashes),
                  CRASHES))
        check(len(crashes) == CRASHES and set(records.values()) == {0},
              "%d of %d crashes listed after %d requested dumps; %d dumps, %d listed, %d "
              "not pending" % (len(crashes), CRASHES, len(requested), len(dump_files(root)),
                               len(records), sum(state != 0 for state in records.values())))
        check(left >= CRASHES_TO_COME * SHARE_MIB, "the requested dumps and their attachments "
              "left %d MiB free, less than %d crashes to come hold" % (left, CRASHES_TO_COME))
        check(not problems, "\n  ".join([""] + problems))


CASES = [dumps_asked_for_without_a_crash_leave_the_room_of_the_crashes_after_them]
