"""Every mode of the dispatch chain reached from setup.exe's command line, with its exit
code, on a machine where nothing is installed (and, for the row-order rule, with two mode
switches at once)."""

import os
import re

from e2e_harness import (ACTIVE_SETUP, CLIENT_STATE, check, file_version, fresh_prefix,
                         installed_prefix)

# (arguments, expected exit code, what the row is).
NOTHING_INSTALLED_ROWS = [
    (["--show-eula"], 25, "EULA: the renderer cannot show the page here, so rejected"),
    (["--show-eula", "--uninstall"], 25, "the first switch of the chain wins"),
    (["--on-os-upgrade"], 47, "no installed version folder to refresh"),
    (["--configure-user-settings"], 47, "per-user configuration of a user-level state"),
    (["--register-dev-brelto=C:\\nowhere\\vorelund.exe"], 7, "developer registration, no file"),
    (["--register-brelto-browser=C:\\nowhere\\vorelund.exe", "--register-url-protocol=%%"],
     22, "browser registration with unparsable protocols"),
    (["--delete-old-versions"], 62, "nothing old to delete"),
    (["--rename-brelto-exe"], 24, "nothing staged to swap"),
    (["--cleanup-for-downgrade-version=1.0", "--cleanup-for-downgrade-operation=Revert"], 70,
     "operation names are case-sensitive"),
    (["--reenable-autoupdates"], 55, "re-enabling updates"),
    (["--create-shortcuts=3", "--install-level=0"], 53, "shortcut operation out of range"),
    (["--create-shortcuts=", "--install-level=0"], 53, "empty shortcut operation"),
    (["--create-shortcuts=0", "--install-level=2"], 53, "shortcut level out of range"),
    (["--configure-browser-in-directory="], 79, "empty directory"),
    (["--configure-browser-in-directory=relative\\dir"], 79, "relative directory"),
    (["--configure-browser-in-directory=C:\\windows"], 79, "a directory outside the install"),
    (["--enable-system-tracing"], 7, "system tracing needs a system-level install"),
    (["--disable-system-tracing"], 7, "system tracing needs a system-level install"),
    (["--enable-system-tracing", "--developer"], 7,
     "the developer service comes only from a version directory of the install"),
    (["--quick-enable-bx"], 53, "a retired switch"),
    (["--type=snagwell-handler"], 1, "the crash handler without a pipe or a client"),
    (["--uninstall", "--msi"], 0, "an MSI-driven uninstall always reports success"),
    (["--uninstall"], 15, "the same uninstall without the package: nothing installed"),
]


def build_version(build):
    """The version setup.exe is built with (its own version resource)."""
    with open(os.path.join(build.dir, "CMakeCache.txt")) as f:
        return re.search(r"^BRELTO_PRODUCT_VERSION:\w+=(.*)$", f.read(), re.M).group(1)


def every_row_reachable(build):
    with fresh_prefix(build, "every_row_reachable") as p:
        failures = []
        for args, expected, what in NOTHING_INSTALLED_ROWS:
            code = p.setup(*args)
            if code != expected:
                failures.append("%s -> %d, expected %d (%s)" % (" ".join(args), code, expected,
                                                                what))
        check(not failures, "\n  ".join([""] + failures))
        check(not os.path.exists(p.install_dir()), "a mode installed files")
        # Only the install, update and uninstall flow writes result values here.
        check("InstallerError" not in p.values("HKCU", CLIENT_STATE), "result values written")


def modes_on_an_install(build):
    v1 = build.versions[0]
    with installed_prefix(build, "modes_on_an_install") as p:
        install_dir = p.install_dir()
        own_dir = p.windows_path(os.path.join(install_dir, v1))
        code = p.setup("--configure-browser-in-directory=" + own_dir)
        check(code == 78, "app-container grant on the install's own directory: %d" % code)
        code = p.setup("--configure-browser-in-directory=" + own_dir + "\\..\\..")
        check(code == 79, "a path leaving the install through '..': %d" % code)
        check(p.setup("--delete-old-versions") == 62, "delete-old-versions on a clean install")
        check(p.setup("--rename-brelto-exe") == 24, "rename without a staged executable")


def run_registered_os_upgrade_command(p, root):
    """Runs the command an install registered under `root` for the system's upgrades, as the
    system would; its argument list and exit code."""
    command = p.values(root, CLIENT_STATE + r"\Commands\on-os-upgrade").get("CommandLine", "")
    check(command.startswith("sz:") and "--on-os-upgrade" in command,
          "registered command %r" % command)
    # "%1" is where the system puts the versions it upgraded between.
    argv = [a or b for a, b in re.findall(r'"([^"]*)"|(\S+)',
                                           command[3:].replace("%1", "10.0.19045"))]
    return argv, p.run(*argv)


def on_os_upgrade_runs_the_registered_command(build):
    """The command every install registers for the system's upgrades runs its refresh: it
    reads setup's own version from its version resource and exits with 0 (status 1)."""
    v1 = build.versions[0]
    with installed_prefix(build, "on_os_upgrade") as p:
        argv, code = run_registered_os_upgrade_command(p, "HKCU")
        check(code == 0, "on-os-upgrade exit code %d" % code)
        log = p.log()
        check("Updating and registering shortcuts for --on-os-upgrade." in log,
              "the refresh did not run")
        check("Failed to extract product version" not in log, "no version read")
        check("LastOsUpgrade" in p.values("HKCU", CLIENT_STATE),
              "no LastOsUpgrade beacon")
        # The setup that ran carries the build's version and the maker's names.
        setup = p.path(argv[0])
        with open(setup, "rb") as f:
            data = f.read()
        for text in ("CompanyName", "Vorelund", "ProductName", "Tamsolin", "ProductVersion"):
            check(text.encode("utf-16-le") in data, "no %s in the version resource" % text)
        version = build_version(build)
        check(file_version(setup) == version, "setup's file version %s, the build's %s" %
              (file_version(setup), version))


def system_level_on_os_upgrade_keeps_the_installed_version(build):
    """setup.exe carries the build's version while the archive installed its own: the
    refresh after an operating-system upgrade, run from the installed copy, points the Active
    Setup stub and the event-log provider at the version folder the install holds."""
    v1 = build.versions[0]
    check(build_version(build) != v1, "the sample archive carries the build's version")
    with fresh_prefix(build, "system_on_os_upgrade") as p:
        check(p.setup("--system-level", version=v1) == 0, "system-level install")
        install_dir = p.windows_path(p.install_dir(system_level=True))
        stub = p.values("HKLM", ACTIVE_SETUP, 64).get("StubPath", "")
        installed_stub = "%s\\%s\\Installer\\brlstp.exe" % (install_dir, v1)
        check(installed_stub.lower() in stub.lower(), "StubPath after the install: %r" % stub)
        argv, code = run_registered_os_upgrade_command(p, "HKLM")
        check("--system-level" in argv, "registered command %s" % argv)
        check(code == 0, "on-os-upgrade exit code %d" % code)
        stub = p.values("HKLM", ACTIVE_SETUP, 64).get("StubPath", "")
        check(installed_stub.lower() in stub.lower(), "StubPath after the refresh: %r" % stub)
        check("\\%s\\" % build_version(build) not in stub, "StubPath names the build's "
              "version: %r" % stub)
        services = p.reg("HKLM", r"System\CurrentControlSet\Services", 64)
        providers = [" ".join(v.values()) for k, v in services.items()
                     if "\\eventlog\\" in k.lower() and
                     "eventlog_provider.dll" in " ".join(v.values())]
        check(providers and all(("\\%s\\" % v1) in text for text in providers),
              "event-log provider: %s" % providers)
        log = p.log()
        check("Updating and registering shortcuts for --on-os-upgrade." in log,
              "the refresh did not run")
        check("carries version %s" % build_version(build) in log, "no line on the difference")


CASES = [every_row_reachable, modes_on_an_install, on_os_upgrade_runs_the_registered_command,
         system_level_on_os_upgrade_keeps_the_installed_version]
