"""Tests of the end-to-end harness itself (plain Python, no Wine): the template prefix's
shared system files are never written in place under the case prefixes that link them, a
run waits for the program it started, not for processes left behind with its output, a
probe run that Wine failed during its start-up is tried again, one start of the probe reads
several registry keys apart, a holder of a file or folder is let go whatever the block it
guards does, and the registry diff of the uninstall group reads Wine's saved
hives whole."""

import os
import signal
import tempfile
import unittest
from unittest import mock

import cases_uninstall_registry
import e2e_harness


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class TemplateSystemFilesTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        root = self.scratch.name
        self.build_dir = os.path.join(root, "build")
        self.dll = os.path.join(self.build_dir, "bin", "bcryptprimitives.dll")
        for version in ("1.0.0.0", "2.0.0.0"):
            write(os.path.join(self.build_dir, "sample_archives", version, "brelto.7z"), b"7z")
        write(self.dll, b"first build " * 1000)
        # A template that counts as booted already, so no Wine runs here.
        self.template = os.path.join(self.build_dir, "e2e", "template_prefix")
        write(os.path.join(self.template, ".brelto-e2e-ready"), b"")
        write(os.path.join(self.template, "system.reg"), b"")
        write(os.path.join(self.template, "drive_c", "windows", "system32", "kernel32.dll"),
              b"k")
        write(os.path.join(self.template, "drive_c", "windows", "win.ini"), b"")
        self.build = e2e_harness.Build(self.build_dir)

    def tearDown(self):
        self.scratch.cleanup()

    def system_dll(self, prefix):
        return os.path.join(prefix, "drive_c", "windows", "system32", "bcryptprimitives.dll")

    def test_a_case_prefix_keeps_its_dll_whole_when_the_template_takes_a_new_one(self):
        template = self.build.template()
        case = os.path.join(self.scratch.name, "case")
        e2e_harness.copy_prefix(template, case)
        self.assertEqual(read(self.dll), read(self.system_dll(case)))
        # The system folder is shared as hard links: the case sees the template's file.
        self.assertEqual(os.stat(self.system_dll(template)).st_ino,
                         os.stat(self.system_dll(case)).st_ino)

        # A rebuilt (here: shorter) DLL, then the next case's template call: a process of the
        # first case that loads its DLL now must find the old one, whole.
        write(self.dll, b"second")
        self.assertEqual(b"second", read(self.system_dll(self.build.template())))
        self.assertEqual(b"first build " * 1000, read(self.system_dll(case)))

    def test_an_unchanged_dll_is_not_rewritten(self):
        template = self.build.template()
        before = os.stat(self.system_dll(template))
        self.build.template()
        after = os.stat(self.system_dll(template))
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
        self.assertEqual([], [n for n in os.listdir(os.path.dirname(self.system_dll(template)))
                              if n.endswith(".tmp")])


# Stands in for Wine: a program that leaves a process behind which keeps its Unix standard
# error (as Wine's desktop process does when a window of the program brought it up), prints
# the probe's answer with Windows line ends, and ends.
LEAVES_A_PROCESS_BEHIND = """#!/bin/sh
sleep 120 >/dev/null </dev/null &
echo $! >> "$LEFT_PID"
printf 'exit_code=7\\r\\n'
printf 'a line\\r\\nanother\\n' >&2
"""


class StandInWineTest(unittest.TestCase):
    """A prefix object (no real prefix) whose runs go to a shell script standing in for Wine,
    `self.wine`, in a scratch folder."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.wine = os.path.join(self.scratch.name, "wine")
        self.prefix = e2e_harness.Prefix.__new__(e2e_harness.Prefix)
        self.prefix.dir = os.path.join(self.scratch.name, "prefix")

    def tearDown(self):
        self.scratch.cleanup()

    def stand_in(self, script):
        """Makes `script` the stand-in."""
        with open(self.wine, "w") as f:
            f.write(script)
        os.chmod(self.wine, 0o755)


class RunOutputTest(StandInWineTest):
    def setUp(self):
        super().setUp()
        self.stand_in(LEAVES_A_PROCESS_BEHIND)
        self.left_pid = os.path.join(self.scratch.name, "left.pid")

    def tearDown(self):
        if os.path.exists(self.left_pid):
            with open(self.left_pid) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        super().tearDown()

    def test_a_run_ends_with_its_program_and_keeps_its_output(self):
        with mock.patch.object(e2e_harness, "WINE", self.wine), \
                mock.patch.dict(os.environ, {"LEFT_PID": self.left_pid}):
            # Waiting for the process left behind would run into the time-out.
            result = self.prefix.wine("C:\\installer\\e2e_probe.exe", timeout=60)
            self.assertEqual(7, self.prefix.run("C:\\installer\\setup.exe"))
        self.assertEqual(0, result.returncode)
        self.assertEqual("exit_code=7\n", result.stdout)
        self.assertEqual("a line\nanother\n", result.stderr)


# Stands in for Wine failing a process during its start-up: the first $FAILED_STARTS runs end
# with 1 and say nothing; later runs print the probe's answer. Each run is counted in $STARTS.
FAILS_ITS_FIRST_STARTS = """#!/bin/sh
echo x >> "$STARTS"
if [ "$(wc -l < "$STARTS")" -le "$FAILED_STARTS" ]; then exit 1; fi
printf 'exit_code=0\\r\\n'
"""


class FailedStartTest(StandInWineTest):
    def setUp(self):
        super().setUp()
        self.stand_in(FAILS_ITS_FIRST_STARTS)
        self.starts = os.path.join(self.scratch.name, "starts")

    def starts_of(self, failed_starts, run):
        """(what `run` returned, how many times the stand-in was started)."""
        if os.path.exists(self.starts):
            os.remove(self.starts)
        with mock.patch.object(e2e_harness, "WINE", self.wine), \
                mock.patch.dict(os.environ, {"STARTS": self.starts,
                                             "FAILED_STARTS": str(failed_starts)}):
            result = run()
        with open(self.starts) as f:
            return result, len(f.read().split())

    def test_the_probe_is_started_again_up_to_three_times(self):
        for failed, runs, answered in ((0, 1, True), (1, 2, True), (2, 3, True),
                                       (3, 3, False), (9, 3, False)):
            with self.subTest(failed_starts=failed):
                result, started = self.starts_of(failed, lambda: self.prefix.probe("run", "x"))
                self.assertEqual(runs, started)
                self.assertEqual(answered, "exit_code=0" in result.stdout)

    def test_other_programs_and_runs_that_said_something_are_not_repeated(self):
        result, started = self.starts_of(1, lambda: self.prefix.wine("C:\\setup.exe"))
        self.assertEqual((1, 1), (result.returncode, started))
        # A run that wrote anything ran its own code: its exit code is its own.
        self.stand_in('#!/bin/sh\necho x >> "$STARTS"\necho usage >&2\nexit 1\n')
        result, started = self.starts_of(9, lambda: self.prefix.probe("run", "x"))
        self.assertEqual((1, 1), (result.returncode, started))


# Stands in for the probe's regdump of two keys, as the probe prints them (Windows line ends):
# the first key with a subkey, the second missing (its number line alone).
TWO_DUMPS = r"""#!/bin/sh
printf "%s\\n" "$*" > "$ARGS"
printf '#0\r\n[HKCU\\Software\\A]\r\n  "v"=sz:one\r\n[HKCU\\Software\\A\\B]\r\n'
printf '  "w"=dword:2\r\n#1\r\n'
"""


class RegistryDumpTest(StandInWineTest):
    def test_several_keys_are_read_by_one_start_and_kept_apart(self):
        self.stand_in(TWO_DUMPS)
        args = os.path.join(self.scratch.name, "args")
        with mock.patch.object(e2e_harness, "WINE", self.wine), \
                mock.patch.dict(os.environ, {"ARGS": args}):
            dumps = self.prefix.regs(("HKCU", r"Software\A", 32), ("HKLM", r"Software\A", 64))
            values = self.prefix.values_of(("HKCU", r"Software\A", 32),
                                           ("HKLM", r"Software\A", 64))
        self.assertEqual([{r"HKCU\Software\A": {"v": "sz:one"},
                           r"HKCU\Software\A\B": {"w": "dword:2"}}, {}], dumps)
        self.assertEqual([{"v": "sz:one"}, {}], values)
        with open(args) as f:
            self.assertEqual(r"C:\installer\e2e_probe.exe regdump HKCU Software\A 32 HKLM "
                             r"Software\A 64", f.read().strip())

    def test_a_probe_that_dumped_fewer_keys_fails_the_read(self):
        self.stand_in("#!/bin/sh\nprintf '#0\\r\\n'\n")
        with mock.patch.object(e2e_harness, "WINE", self.wine):
            self.assertEqual([{}], self.prefix.regs(("HKCU", "Software", 32)))
            with self.assertRaises(AssertionError):
                self.prefix.regs(("HKCU", "Software", 32), ("HKCU", "Software", 64))


# Stands in for the probe's verbs of a holder: each run's arguments go to $ARGS, one line
# each; "wait-event" answers $READY, "release" answers $GONE, anything else 0.
HOLDER = """#!/bin/sh
printf "%s\\n" "$*" >> "$ARGS"
case "$2" in
  wait-event) exit "$READY" ;;
  release) exit "$GONE" ;;
esac
exit 0
"""


class HoldingTest(StandInWineTest):
    def setUp(self):
        super().setUp()
        self.stand_in(HOLDER)
        self.args = os.path.join(self.scratch.name, "args")

    def runs(self, ready, gone, body):
        """The probe runs of one `holding` block that runs `body`, and what it raised."""
        raised = None
        with mock.patch.object(e2e_harness, "WINE", self.wine), \
                mock.patch.dict(os.environ, {"ARGS": self.args, "READY": str(ready),
                                             "GONE": str(gone)}):
            try:
                with self.prefix.holding(r"C:\App\1.0\resources.pak", "file", seconds=5):
                    body()
            except AssertionError as error:
                raised = error
        with open(self.args) as f:
            return [line.split()[1:] for line in f.read().splitlines()], raised

    def test_the_holder_is_started_waited_for_and_released_after_the_block(self):
        runs, raised = self.runs(0, 0, lambda: None)
        self.assertIsNone(raised)
        name = runs[0][3]
        self.assertEqual(["start", r"C:\installer\e2e_probe.exe", "hold-file", name,
                          r"C:\App\1.0\resources.pak", "5000"], runs[0])
        self.assertEqual([["wait-event", name + ".ready", "60000"],
                          ["release", name, "60000"]], runs[1:])

    def test_a_failing_block_or_a_holder_never_ready_still_releases_it(self):
        def fails():
            raise AssertionError("the block failed")
        for ready, body, message in ((0, fails, "the block failed"),
                                     (2, lambda: None, "nothing holds")):
            with self.subTest(message=message):
                if os.path.exists(self.args):
                    os.remove(self.args)
                runs, raised = self.runs(ready, 0, body)
                self.assertIn(message, str(raised))
                self.assertEqual("release", runs[-1][0])

    def test_a_holder_that_does_not_go_fails_the_block(self):
        runs, raised = self.runs(0, 2, lambda: None)
        self.assertIn("did not go", str(raised))


if __name__ == "__main__":
    unittest.main()


# A hive as Wine saves it: a bookkeeping line after each key, a value name holding an escaped
# quote and backslash, and a multi-string value continued over two lines.
SAVED_HIVE = r"""WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Classes\\.pdf\\OpenWithProgids] 1797370679
#time=1dd8cdc8e30d118
"TamsolinPDF"=""

[Software\\RegisteredApplications] 1797370679
#time=1dd8cdc8e30d118
@="default"
"Vorelund \"x\\y\""="Software\\Clients\\StartMenuInternet\\Vorelund\\Capabilities"
"List"=hex(7):41,00,00,00,\
  42,00,00,00,00,00
"""


class SavedHiveTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.hive = os.path.join(self.scratch.name, "system.reg")
        write(self.hive, SAVED_HIVE.encode("utf-8"))

    def tearDown(self):
        self.scratch.cleanup()

    def test_every_key_and_value_is_read_with_continued_lines_joined(self):
        keys = cases_uninstall_registry.parse_reg_file(self.hive, "HKLM")
        self.assertEqual({
            "HKLM\\Software\\Classes\\.pdf\\OpenWithProgids": {"TamsolinPDF": '""'},
            "HKLM\\Software\\RegisteredApplications": {
                "@": '"default"',
                'Vorelund \\"x\\y\\"': '"Software\\\\Clients\\\\StartMenuInternet\\\\Vorelund'
                                       '\\\\Capabilities"',
                "List": "hex(7):41,00,00,00,42,00,00,00,00,00",
            },
        }, keys)

    def test_a_value_left_in_a_listed_shared_key_is_reported(self):
        after = cases_uninstall_registry.parse_reg_file(self.hive, "HKLM")
        changes = cases_uninstall_registry.registry_changes({}, after)
        leftovers = [pattern.format(root="HKLM")
                     for pattern, _ in cases_uninstall_registry.SHARED_KEYS]
        left = cases_uninstall_registry.undocumented(changes, leftovers)
        # The keys themselves may stay; the browser's values in them may not.
        self.assertNotIn("+HKLM\\Software\\Classes\\.pdf\\OpenWithProgids", left)
        self.assertNotIn("+HKLM\\Software\\RegisteredApplications", left)
        self.assertIn('HKLM\\Software\\Classes\\.pdf\\OpenWithProgids: TamsolinPDF: None -> ""',
                      left)
        self.assertEqual(4, len(left))
        # A key gone since is a change too.
        self.assertEqual(["-HKLM\\Software\\RegisteredApplications"],
                         [c for c in cases_uninstall_registry.registry_changes(after, {
                             k: v for k, v in after.items() if "Registered" not in k})
                          if c.startswith("-")])
