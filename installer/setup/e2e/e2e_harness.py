"""The harness of setup.exe's end-to-end tests.

Each case gets a fresh Wine prefix (a copy of a booted template prefix made once per build),
with setup.exe, its stand-in DLL and the probe (e2e_probe.exe) in C:\\installer and the
sample archives of every version in C:\\archives\\<version>; or a copy of a prefix set up
once per run of the group, such as installed_prefix's user-level install of the first
version. A case only looks at what a user or an administrator can see: exit codes (whole,
read by the probe from a Windows parent), files, registry values in both views, shortcuts and
the installer log.

Cases live in cases_<group>.py files beside this one: each module lists its cases in CASES, a
list of functions taking a Prefix. A case fails by raising AssertionError (use check()).
"""

import contextlib
import fcntl
import hashlib
import itertools
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
# Tries of a run that Wine failed during its start-up (see Prefix.wine).
START_TRIES = 3
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

# The client-state key and the uninstall entry of this build's install mode.
CLIENT_STATE = r"Software\Vorelund"
UNINSTALL_ENTRY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\Vorelund Vorelund"
ACTIVE_SETUP = (r"Software\Microsoft\Active Setup\Installed Components"
                r"\{7D2B3E1D-D096-4594-9D8F-A6667F12E0AC}")
# Installer values written outside the install's transaction (progress and result).
RESULT_VALUES = ("InstallerProgress", "InstallerResult", "InstallerError",
                 "InstallerResultUIString", "InstallerSuccessLaunchCmdLine")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def _env(prefix_dir, extra=None):
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
                 "BRELTO_SETUP_TEST_HOOK"):
        env.pop(name, None)
    env.update(WINEPREFIX=prefix_dir, WINEDEBUG="-all", WINELOADER=WINE)
    if extra:
        env.update(extra)
    return env


class Build:
    """What the build made: setup.exe, the probe, the sample archives."""

    def __init__(self, build_dir):
        self.dir = os.path.abspath(build_dir)
        self.bin = os.path.join(self.dir, "bin")
        self.archives = os.path.join(self.dir, "sample_archives")
        self.versions = sorted(
            (v for v in os.listdir(self.archives)
             if os.path.isfile(os.path.join(self.archives, v, "brelto.7z"))),
            key=lambda v: tuple(int(p) for p in v.split(".")))
        check(len(self.versions) >= 2, "need at least two sample archive versions")
        self.work = os.path.join(self.dir, "e2e")
        os.makedirs(self.work, exist_ok=True)
        # The group being run: names the prefixes shared by its cases (prepared_base), which
        # groups running side by side must not share.
        self.group = "e2e"

    def template(self):
        """A booted, configured prefix (made once; later runs reuse it)."""
        template = os.path.join(self.work, "template_prefix")
        with open(os.path.join(self.work, "template.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not os.path.exists(os.path.join(template, ".brelto-e2e-ready")):
                shutil.rmtree(template, ignore_errors=True)
                subprocess.run(["sh", os.path.join(REPO, "tools/wine/setup_prefix.sh"), template],
                               env=_env(template), check=True, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                subprocess.run([WINESERVER, "-k"], env=_env(template), check=False)
                subprocess.run([WINESERVER, "-w"], env=_env(template), check=False)
                open(os.path.join(template, ".brelto-e2e-ready"), "w").close()
            # Wine lacks "bcryptprimitives.dll"; the build's stand-in goes into the system
            # folder, so that setup copies installed anywhere find it too.
            place_file(os.path.join(self.bin, "bcryptprimitives.dll"),
                       os.path.join(template, "drive_c", "windows", "system32",
                                    "bcryptprimitives.dll"))
        return template


class Prefix:
    """One case's Wine prefix, with a persistent wineserver while the case runs."""

    # Numbers the holders this driver starts (their names stay apart).
    _holders = itertools.count(1)

    def __init__(self, build, name, source=None):
        self.build = build
        self.name = name
        self.dir = os.path.join(build.work, "cases", name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(os.path.dirname(self.dir), exist_ok=True)
        copy_prefix(source or build.template(), self.dir)
        self.c = os.path.join(self.dir, "drive_c")
        if source is None:
            installer = os.path.join(self.c, "installer")
            os.makedirs(installer, exist_ok=True)
            for name in ("setup.exe", "bcryptprimitives.dll", "e2e_probe.exe"):
                shutil.copy2(os.path.join(build.bin, name), installer)
            shutil.copytree(build.archives, os.path.join(self.c, "archives"))
        self.start_server()

    # ---- process control ------------------------------------------------------------------

    def start_server(self):
        subprocess.run([WINESERVER, "-p"], env=_env(self.dir), check=False)
        # Start the prefix's background services now, with no pipes of ours: a service that
        # a case's first process starts would inherit its output pipe and hold it open.
        subprocess.run([WINE, "wineboot"], env=_env(self.dir), check=False,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def stop_server(self):
        subprocess.run([WINESERVER, "-k"], env=_env(self.dir), check=False)
        subprocess.run([WINESERVER, "-w"], env=_env(self.dir), check=False)

    def wine(self, *args, env=None, timeout=300, retry_failed_start=False):
        """Runs a Windows program and waits for it alone, at most `timeout` seconds; its exit
        code and its output (text, universal newlines). The output goes through files, not
        pipes: a process that Wine starts on the side, such as the desktop's explorer.exe that
        the first window of a prefix brings up, inherits the Unix standard error of the
        process that started it and may outlive the case; reading a pipe to its end would
        wait for that process too.

        Under load Wine now and then fails a process during its start-up, before any of its
        code ran: the run ends with 1 and no output. With `retry_failed_start`, for a program
        whose own code never ends it that way (the probe, the crash client), such a run is
        tried again, three tries in all."""
        for attempt in range(1, START_TRIES + 1):
            with tempfile.TemporaryFile("w+", errors="replace") as out, \
                    tempfile.TemporaryFile("w+", errors="replace") as err:
                completed = subprocess.run([WINE] + list(args), env=_env(self.dir, env),
                                           timeout=timeout, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=err)
                out.seek(0)
                err.seek(0)
                result = subprocess.CompletedProcess(completed.args, completed.returncode,
                                                     out.read(), err.read())
            unstarted = result.returncode == 1 and not result.stdout and not result.stderr
            if not (retry_failed_start and unstarted) or attempt == START_TRIES:
                return result

    def probe(self, *args, env=None, timeout=300):
        return self.wine(r"C:\installer\e2e_probe.exe", *args, env=env, timeout=timeout,
                         retry_failed_start=True)

    def run(self, program, *args, env=None, kill_after_ms=None):
        """Runs `program` (a Windows path, blanks allowed) with `args` through the probe; the
        whole exit code. Wine quotes each argument it hands to the probe, which passes its
        command line on unchanged, so nothing is quoted here."""
        return self.run_with_output(program, *args, env=env, kill_after_ms=kill_after_ms)[0]

    def run_with_output(self, program, *args, env=None, kill_after_ms=None):
        """As run; (the exit code, what the program wrote to its standard error), the latter
        for a failing case's message."""
        command = [program] + list(args)
        if kill_after_ms is None:
            result = self.probe("run", *command, env=env)
        else:
            result = self.probe("kill-after", str(kill_after_ms), *command, env=env)
        match = re.search(r"exit_code=(\d+)", result.stdout)
        check(match, "the probe could not run %s: exit %d: %s %s" % (
            program, result.returncode, result.stdout, result.stderr))
        return int(match.group(1)), result.stderr

    def setup(self, *args, version=None, archive="brelto.packed.7z", env=None,
              program=r"C:\installer\setup.exe"):
        """Runs setup.exe with `args` (and the archive of `version`); the whole exit code."""
        switches = list(args)
        if version is not None:
            switch = "--install-archive" if archive == "brelto.packed.7z" else \
                "--uncompressed-archive"
            switches.insert(0, "%s=C:\\archives\\%s\\%s" % (switch, version, archive))
        return self.run(program, "--verbose-logging", *switches, env=env)

    def run_and_sigkill(self, marker, program, *args, env=None, seconds=120):
        """Starts `program` (a Windows path) with `args` straight under Wine, waits until the
        installer log holds one more line with `marker` than before (a hook's "hang" line),
        and ends Wine's process of it with SIGKILL, as the system ends a process from
        outside. True when it was ended so; False when it ended by itself or did not log
        `marker` within `seconds` (then it is ended all the same)."""
        before = self.log_count(marker)
        process = self.popen(program, *args, env=env)
        deadline = time.time() + seconds
        seen = False
        while not seen and process.poll() is None and time.time() < deadline:
            time.sleep(0.25)
            seen = self.log_count(marker) > before
        ended_by_us = process.poll() is None
        if ended_by_us:
            process.send_signal(signal.SIGKILL)
        process.wait(timeout=60)
        return seen and ended_by_us

    def popen(self, program, *args, env=None):
        """Starts `program` (a Windows path) with `args` straight under Wine without waiting;
        the Popen of Wine's process of it, which is the program's own Linux process (a signal
        sent to it reaches the program). Its output goes nowhere."""
        return subprocess.Popen([WINE, program] + list(args), env=_env(self.dir, env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def log_count(self, text):
        """How many lines of the installer log hold `text` (0 without a log)."""
        try:
            return sum(text in line for line in self.log().splitlines())
        except AssertionError:
            return 0

    def start(self, program, *args):
        """Starts `program` without waiting. Its output goes nowhere: a process that lives on
        would otherwise hold our pipe open."""
        result = subprocess.run(
            [WINE, r"C:\installer\e2e_probe.exe", "start", program] + list(args),
            env=_env(self.dir), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        check(result.returncode == 0, "could not start " + program)

    @contextlib.contextmanager
    def holding(self, windows_path, kind="file", seconds=300):
        """Another process holds `windows_path` while the block runs: kind "file" opens the
        file as a program reading it does (without delete sharing), kind "cwd" makes the
        folder its current directory. The holder is asked to let go when the block ends,
        and the block is left once it has gone; it lets go by itself after `seconds`."""
        name = "brelto_e2e_holder_%d_%d" % (os.getpid(), next(Prefix._holders))
        self.start(r"C:\installer\e2e_probe.exe", "hold-" + kind, name, windows_path,
                   str(seconds * 1000))
        ready = self.probe("wait-event", name + ".ready", "60000")
        try:
            check(ready.returncode == 0, "nothing holds %s (%s)" % (windows_path, kind))
            yield
        finally:
            gone = self.probe("release", name, "60000")
        check(gone.returncode == 0, "the holder of %s did not go" % windows_path)

    # ---- what a user or an administrator sees -----------------------------------------------

    def path(self, windows_path):
        """The Linux path of a C:\\ path."""
        check(windows_path[:3].upper() == "C:\\", "not a C: path: " + windows_path)
        return os.path.join(self.c, *[p for p in windows_path[3:].split("\\") if p])

    def windows_path(self, linux_path):
        """The C:\\ path of a path inside the prefix's drive_c."""
        rel = os.path.relpath(linux_path, self.c)
        return "C:\\" + rel.replace("/", "\\")

    def user_dir(self):
        users = os.path.join(self.c, "users")
        return os.path.join(users, next(u for u in sorted(os.listdir(users))
                                        if u not in ("Public", "Default")))

    def install_dir(self, system_level=False):
        if system_level:
            return os.path.join(self.c, "Program Files", "Vorelund", "Vorelund", "Application")
        return os.path.join(self.user_dir(), "AppData", "Local", "Vorelund", "Vorelund",
                            "Application")

    def reg(self, root, path, view=32):
        """{key path: {value name: "type:data"}} of `root`\\`path` and its subkeys."""
        return self.regs((root, path, view))[0]

    def regs(self, *keys):
        """As reg, for several (root, path, view) at once, read by one start of the probe
        (each start of a Windows program costs about as much as reading a whole hive): a
        list of what reg gives, in the order asked."""
        args = []
        for root, path, view in keys:
            args += [root, path, str(view)]
        result = self.probe("regdump", *args)
        dumps = []
        current = None
        for line in result.stdout.splitlines():
            if line.startswith("#"):
                dumps.append({})
                current = None
            elif line.startswith("[") and dumps:
                current = dumps[-1].setdefault(line[1:-1], {})
            elif line.startswith("  \"") and current is not None:
                name, _, data = line[3:].partition("\"=")
                current[name] = data
        check(len(dumps) == len(keys), "regdump read %d of %d keys: exit %d: %s" % (
            len(dumps), len(keys), result.returncode, result.stderr))
        return dumps

    def values(self, root, path, view=32):
        """The values of the one key `root`\\`path` ({} when it is missing)."""
        return self.values_of((root, path, view))[0]

    def values_of(self, *keys):
        """As values, for several (root, path, view) at once (one start of the probe)."""
        return [dump.get(root + "\\" + path, {})
                for dump, (root, path, _) in zip(self.regs(*keys), keys)]

    def set_value(self, root, path, name, data, view=32):
        """Writes the string value `name` = `data` into `root`\\`path` (created when missing)
        with Wine's reg.exe."""
        result = self.wine("reg", "add", root + "\\" + path, "/v", name, "/t", "REG_SZ", "/d",
                           data, "/f", "/reg:%d" % view)
        check(result.returncode == 0, "reg add %s\\%s %s: %s" % (root, path, name,
                                                                  result.stderr))

    def log(self):
        """The installer log (in the temporary directory setup's process has)."""
        for base, _, files in os.walk(self.c):
            if "tamsolin_installer.log" in files:
                with open(os.path.join(base, "tamsolin_installer.log"), encoding="utf-8",
                          errors="replace") as f:
                    return f.read()
        raise AssertionError("no installer log")

    def keep_log(self, label):
        """Copies the installer log (when there is one) out of the prefix, which goes when the
        case ends, to <build>/e2e/logs/<prefix>_<label>.log; that path and the log's last
        lines, for a failure message."""
        try:
            text = self.log()
        except AssertionError:
            return "(no installer log)"
        logs = os.path.join(self.build.work, "logs")
        os.makedirs(logs, exist_ok=True)
        kept = os.path.join(logs, "%s_%s.log" % (self.name, label))
        with open(kept, "w", encoding="utf-8") as f:
            f.write(text)
        return "log kept at %s; it ends:\n%s" % (kept, "\n".join(text.splitlines()[-15:]))

    def wait_for(self, predicate, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.25)
        return predicate()

    def close(self, keep=False):
        self.stop_server()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)


# The large system folders of a prefix, which no case writes: shared as hard links between
# the template and its copies, so that a copy takes a fraction of a second. A file in them is
# therefore never written in place (every copy, and the processes running in it, would see
# the write): see place_file.
SHARED_SYSTEM_DIRS = ("system32", "syswow64", "winsxs")


def place_file(source, destination):
    """Puts a copy of `source` at `destination` unless an equal file is there, through a
    temporary file renamed over it: the old file, hard-linked into the case prefixes and
    maybe loaded by a process running in one, stays whole for them."""
    with open(source, "rb") as f:
        data = f.read()
    if os.path.isfile(destination):
        with open(destination, "rb") as f:
            if f.read() == data:
                return
    temporary = "%s.%d.tmp" % (destination, os.getpid())
    with open(temporary, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    shutil.copystat(source, temporary)
    os.replace(temporary, destination)


def copy_prefix(source, destination):
    os.makedirs(destination)
    for name in os.listdir(source):
        if name != "drive_c":
            subprocess.run(["cp", "-a", os.path.join(source, name), destination], check=True)
    source_c = os.path.join(source, "drive_c")
    destination_c = os.path.join(destination, "drive_c")
    os.makedirs(destination_c)
    for name in os.listdir(source_c):
        if name != "windows":
            subprocess.run(["cp", "-a", os.path.join(source_c, name), destination_c], check=True)
    source_windows = os.path.join(source_c, "windows")
    destination_windows = os.path.join(destination_c, "windows")
    os.makedirs(destination_windows)
    for name in os.listdir(source_windows):
        link = "-al" if name in SHARED_SYSTEM_DIRS else "-a"
        subprocess.run(["cp", link, os.path.join(source_windows, name), destination_windows],
                       check=True)


@contextlib.contextmanager
def fresh_prefix(build, name, source=None):
    """A fresh prefix for one case, removed afterwards (kept after a failure when
    BRELTO_E2E_KEEP is set)."""
    prefix = Prefix(build, name, source)
    passed = False
    try:
        yield prefix
        passed = True
    finally:
        prefix.close(keep=not passed and bool(os.environ.get("BRELTO_E2E_KEEP")))


_PREPARED = {}


def prepared_base(build, name, prepare):
    """A prefix set up once per run of a group and copied by each case that starts from that
    state (fresh_prefix(build, case_name, source=base.dir)): a fresh prefix that
    `prepare(prefix)` set up, its server stopped. No case runs in it, so every copy starts
    from the same state and the cases stay independent of each other and of their order.
    Named "<group>_<name>"; removed when the run ends (prepared_bases_close)."""
    key = "%s_%s" % (build.group, name)
    base = _PREPARED.get(key)
    if base is None:
        base = Prefix(build, key)
        try:
            prepare(base)
            base.stop_server()
        except BaseException:
            base.close()
            raise
        _PREPARED[key] = base
    return base


def installed_base(build):
    """The group's prefix with the first sample version installed at user level, as a case's
    "first install" leaves it (prepared_base)."""
    def install(base):
        code = base.setup(version=build.versions[0])
        check(code == 0, "first install: %d; %s" % (code, base.keep_log("install")))
    return prepared_base(build, "installed_v1", install)


def installed_prefix(build, name):
    """A fresh prefix for one case, holding the first sample version installed at user level:
    a copy of installed_base (fresh_prefix)."""
    return fresh_prefix(build, name, source=installed_base(build).dir)


def prepared_bases_close():
    while _PREPARED:
        _PREPARED.popitem()[1].close()


def file_version(path):
    """The dotted file version of a PE file's version resource, or None."""
    with open(path, "rb") as f:
        data = f.read()
    # The fixed record follows the resource's key; code that reads version resources holds
    # the record's signature as a constant too.
    key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
    if key < 0:
        return None
    at = data.find(struct.pack("<I", 0xFEEF04BD), key)
    if at < 0:
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def tree_digest(root, exclude=None):
    """{relative path: sha256 or "<dir>"} of everything under `root`."""
    digest = {}
    if not os.path.isdir(root):
        return digest
    for base, dirs, files in os.walk(root):
        for name in dirs:
            rel = os.path.relpath(os.path.join(base, name), root)
            if not (exclude and exclude(rel)):
                digest[rel] = "<dir>"
        for name in files:
            full = os.path.join(base, name)
            rel = os.path.relpath(full, root)
            if exclude and exclude(rel):
                continue
            with open(full, "rb") as f:
                digest[rel] = hashlib.sha256(f.read()).hexdigest()
    return digest


def registry_snapshot(prefix, roots=("HKCU", "HKLM")):
    """Both views of HKCU\\Software and HKLM\\Software (or of the `roots` given), without the
    installer's progress and result values and without Wine's own bookkeeping keys."""
    wanted = [(root, "Software", view) for root in roots for view in (32, 64)]
    snapshot = {}
    for (_, _, view), dump in zip(wanted, prefix.regs(*wanted)):
        for key, values in dump.items():
            if "\\Wine" in key:
                continue
            snapshot["%d:%s" % (view, key)] = {
                n: d for n, d in values.items() if n not in RESULT_VALUES}
    return snapshot


def diff(before, after):
    """Readable differences of two {key: value} maps (at most 20 lines)."""
    lines = []
    for key in sorted(set(before) | set(after)):
        if before.get(key) != after.get(key):
            lines.append("  %s: %r -> %r" % (key, before.get(key), after.get(key)))
    return "\n".join(lines[:20])


def main():
    import argparse
    import importlib
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--group", required=True)
    parser.add_argument("--case", help="run only the case of this name")
    parser.add_argument("--keep", action="store_true", help="keep the prefixes of failed cases")
    options = parser.parse_args()
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    module = importlib.import_module("cases_" + options.group)
    build = Build(options.build_dir)
    build.group = options.group
    failed = []
    try:
        for case in module.CASES:
            if options.case and case.__name__ != options.case:
                continue
            started = time.time()
            try:
                case(build)
                print("[ PASS ] %s (%.1fs)" % (case.__name__, time.time() - started),
                      flush=True)
            except Exception as error:  # A case's failure, whatever its kind, fails the group.
                failed.append(case.__name__)
                print("[ FAIL ] %s: %s" % (case.__name__, error), flush=True)
    finally:
        prepared_bases_close()
    print("%d failed" % len(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
