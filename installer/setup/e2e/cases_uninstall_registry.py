"""An install, an update and the uninstall, at each level, through the real setup.exe, leave
the registry as they found it but for the leftovers listed here, each with the reason it
stays. The whole registry is compared as Wine saves it when the prefix's server ends: the
machine's hive, the user's and the default user's, both views (the 32-bit view is the
Wow6432Node keys)."""

import os
import re

from e2e_harness import CLIENT_STATE, check, fresh_prefix

# Wine's files of the three hives, and the name each key is given here.
HIVES = (("system.reg", "HKLM"), ("user.reg", "HKCU"), ("userdef.reg", "HKU\\.DEFAULT"))

# The file types whose open-with lists the browser joins (and ".pdf").
FILE_TYPES = (".htm", ".html", ".mhtml", ".pdf", ".shtml", ".svg", ".webp", ".xht", ".xhtml")

# What an uninstall leaves, as patterns of the change lines below ("+key" is a key that is
# new and holds no value: a value left in it is a change line of its own, and is no leftover).
# Each stays for the reason given.
SHARED_KEYS = [
    # Lists that every program registered for a file type shares; the uninstall takes out
    # only the browser's ProgID value.
    (r"\+{root}\\Software\\Classes\\(%s)\\OpenWithProgids" %
     "|".join(re.escape(t) for t in FILE_TYPES), "a file type's open-with list"),
    # Shared lists from which the uninstall removes only the browser's own key or value.
    (r"\+{root}\\Software\\Classes\\CLSID", "the class registry (the toast activator's class "
     "key goes)"),
    (r"\+{root}\\Software\\Clients\\StartMenuInternet", "the list of browsers (this browser's "
     "client key goes)"),
    (r"\+{root}\\Software\\RegisteredApplications", "the list of registered applications "
     "(the browser's value goes)"),
    (r"\+{root}\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths", "the App Paths "
     "list (vorelund.exe's entry goes)"),
    (r"\+{root}\\Software\\(Wow6432Node\\)?Microsoft\\Windows\\CurrentVersion\\Uninstall",
     "the list of installed programs (the browser's entry goes)"),
    (r"\+{root}\\Software\\Microsoft\\Windows\\Windows Error Reporting\\"
     r"RuntimeExceptionHelperModules", "the error-reporting helper list (the browser's helper "
     "goes)"),
    (r"\+HKLM\\Software\\Microsoft\\MediaPlayer\\ShimInclusionList", "the media player's list "
     "(the browser's key goes at system level)"),
]
RUN_ONLY = [
    # The uninstall runs the install's own setup.exe, which cannot delete itself: it moves
    # itself to a temporary file and has that one file deleted at the next restart.
    (r"HKLM\\System\\CurrentControlSet\\Control\\Session Manager: "
     # One entry: a "\\??\\" path, no second entry's start ("\0\\??") in it, and the end of
     # the list. A random file name that starts with a zero shows "\0" after its separator,
     # which ends no entry.
     r'PendingFileRenameOperations: None -> str\(7\):"\\\\\?\?\\\\(?:(?!\\0\\\\\?\?).)*\.tmp\\0\\0"',
     "the deletion at restart of the uninstalling setup.exe's moved copy"),
]
USER_LEVEL_ONLY = [
    # Made by every install that may write the machine's hive; it names only the
    # executable's file name, which a system-level install of the browser shares, so only a
    # system-level uninstall removes it.
    (r"\+HKLM\\Software\\Microsoft\\MediaPlayer\\ShimInclusionList\\vorelund\.exe",
     "the media player's key of vorelund.exe, shared with a system-level install"),
]
# Wine's own records, which no program of the prefix writes through the registry calls:
# the menu entries it made for shortcuts (kept after the shortcuts go) and the device data
# its start-up rewrites.
WINE_OWN = [
    r"[-+]?HKCU\\Software\\Wine\\.*",
    r"[-+]?HKLM\\System\\CurrentControlSet\\Control\\Class\\.*",
    r"[-+]?HKLM\\System\\CurrentControlSet\\Enum\\.*",
]


def parse_reg_file(path, root):
    """{root\\key: {value name: data}} of one of Wine's saved hive files. The data stays as
    Wine writes it ("text", dword:..., hex(n):... joined across its continuation lines);
    Wine's own bookkeeping lines (#time, #link, ...) are left out."""
    keys = {}
    current = None
    pending = ""
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = pending + raw.rstrip("\n").lstrip() if pending else raw.rstrip("\n")
            pending = ""
            if current is not None and line.endswith("\\") and not line.startswith("["):
                pending = line[:-1]
                continue
            key = re.match(r"^\[(.*)\] \d+$", line)
            if key:
                current = keys.setdefault(root + "\\" + key.group(1).replace("\\\\", "\\"), {})
                continue
            if current is None or not line or line[0] not in "\"@":
                continue
            if line.startswith("@="):
                current["@"] = line[2:]
                continue
            value = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
            if value:
                current[value.group(1).replace("\\\\", "\\")] = value.group(2)
    return keys


def saved_registry(p):
    """The whole registry of the prefix: its server is ended (which saves the hives to their
    files) and started again."""
    p.stop_server()
    registry = {}
    for file_name, root in HIVES:
        registry.update(parse_reg_file(os.path.join(p.dir, file_name), root))
    p.start_server()
    return registry


def registry_changes(before, after):
    """"+key" / "-key" for every key added or removed, and "key: name: old -> new" for every
    value added, removed or changed (None for a missing one)."""
    changes = []
    for key in sorted(set(before) | set(after)):
        if key not in before:
            changes.append("+" + key)
        elif key not in after:
            changes.append("-" + key)
        old, new = before.get(key, {}), after.get(key, {})
        for name in sorted(set(old) | set(new)):
            if old.get(name) != new.get(name):
                changes.append("%s: %s: %s -> %s" % (key, name, old.get(name), new.get(name)))
    return changes


def undocumented(changes, leftovers):
    patterns = [re.compile(pattern, re.IGNORECASE) for pattern in leftovers + WINE_OWN]
    return [c for c in changes if not any(p.fullmatch(c) for p in patterns)]


def check_install_then_uninstall_leaves_only_documented_keys(build, level):
    system_level = level == "system"
    root = "HKLM" if system_level else "HKCU"
    switches = ("--system-level",) if system_level else ()
    leftovers = [pattern.format(root=root) for pattern, _ in SHARED_KEYS]
    leftovers += [pattern for pattern, _ in RUN_ONLY]
    if not system_level:
        leftovers += [pattern for pattern, _ in USER_LEVEL_ONLY]
    with fresh_prefix(build, "uninstall_registry_" + level) as p:
        before = saved_registry(p)
        check(p.setup(*switches, version=build.versions[0]) == 0, "install")
        # An update writes what the install wrote, for the new version (and removes the old
        # version's entries), which the uninstall must remove all the same.
        check(p.setup(*switches, version=build.versions[1]) == 0, "update")
        program = p.values(root, CLIENT_STATE, 32).get("UninstallString", "")
        check(program.startswith("sz:"), "no UninstallString: %r" % program)
        installed_setup = program[3:]
        # The commands the install leaves for the system to run: after an upgrade of the
        # operating system, and (system level) Active Setup's for each user.
        code = p.run(installed_setup, "--verbose-logging", "--on-os-upgrade", *switches)
        check(code == 0, "on-os-upgrade exit code %d" % code)
        if system_level:
            code = p.run(installed_setup, "--verbose-logging", "--configure-user-settings",
                         *switches)
            check(code == 0, "configure-user-settings exit code %d" % code)
        installed = registry_changes(before, saved_registry(p))
        # The install registered both ProgIDs with open commands running the browser; the
        # check below is about their removal.
        for prefix in ("TamsolinHTM", "TamsolinPDF"):
            check([c for c in installed if re.fullmatch(
                r"%s\\Software\\Classes\\%s(\.\w+)?\\shell\\open\\command: @: None -> .*"
                r"vorelund\.exe.*" % (root, prefix), c)],
                "the install registered no %s ProgID: %s" % (prefix, "\n".join(installed)))
        code = p.run(installed_setup, "--verbose-logging", "--uninstall", *switches)
        check(code == 19, "uninstall exit code %d: %s" % (code, p.keep_log("uninstall")))
        left = undocumented(registry_changes(before, saved_registry(p)), leftovers)
        check(not left, "the uninstall left in the registry:\n  " + "\n  ".join(left))


def user_level_uninstall_leaves_no_registration(build):
    check_install_then_uninstall_leaves_only_documented_keys(build, "user")


def system_level_uninstall_leaves_no_registration(build):
    check_install_then_uninstall_leaves_only_documented_keys(build, "system")


CASES = [user_level_uninstall_leaves_no_registration,
         system_level_uninstall_leaves_no_registration]
