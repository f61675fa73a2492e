"""setup.exe ended at every hook point of an update (before unpacking, before the install
list, before every top-level item of the list, between the steps after it) must leave either
the old version or the new one complete, with registry and disk agreeing.

Not part of the ctest run: today an end between the executable swap and the version-key
write leaves the new executable with the old version recorded (the list's undo journal lives
in the process that ended). Run it by hand:
  python3 installer/setup/e2e/e2e_harness.py --build-dir out/build --group atomic_kill
"""

from cases_atomic import KILLED_EXIT_CODE, HOOK, hook_points, installed_base, installed_version
from e2e_harness import check, fresh_prefix


def killed_update_leaves_one_version(build):
    v1, v2 = build.versions[0], build.versions[1]
    with installed_base(build, "atomic_kill_base") as base:
        points = hook_points(build, base)
        check(len(points) >= 20, "only %d hook points" % len(points))
        torn = []
        for point, label in points:
            with fresh_prefix(build, "atomic_kill_%d" % point, source=base.dir) as p:
                code = p.setup(version=v2, env={HOOK: "kill:%d" % point})
                check(code == KILLED_EXIT_CODE, "the run was not ended at %d: %d" %
                      (point, code))
                version, why = installed_version(p)
                if version not in (v1, v2):
                    torn.append("point %d (%s): %s" % (point, label, why))
        check(not torn, "torn installs:\n  " + "\n  ".join(torn))


CASES = [killed_update_leaves_one_version]
