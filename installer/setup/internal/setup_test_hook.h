// File: installer/setup/internal/setup_test_hook.h
//
// Fault injection for the end-to-end tests of setup.exe's transactional promise. Compiled in
// only when the build defines BRELTO_SETUP_TEST_HOOKS (test builds); a product build has
// none of it, and TestHookPoint does nothing there. In a test build the hook is armed by the
// environment variable BRELTO_SETUP_TEST_HOOK of the setup process:
//   "fail:N"  the Nth hook point of the run fails the install work-item list there;
//   "kill:N"  the process ends itself at the Nth hook point (exit code 99), as a kill would;
//   "hang:N"  the process logs "Test hook: hanging at point N" there and sleeps, for the test
//             to end it from outside (a signal to Wine's process of it);
//   "fail:<name>", "kill:<name>", "hang:<name>"  the same at the first point passed with that
//             name (the names below, e.g. "kill:before the install list"), wherever it falls
//             in the run.
// Hook points, in the order they are passed, with their names: right after the start-up
// recovery of an interrupted run ("after recovery"), "before unpacking", "before the install
// list", the start of every top-level item of the list ("install item"), "before the journal
// commit", "after the install list", and then the post-install steps that follow the list
// ("before shortcuts", "before registration", "before removing old versions", "install done").
// An uninstall passes "after recovery", then "before the install files" (its registrations
// removed), "uninstall entry" before each entry of the install directory it deletes, "before
// the installer files", "after moving setup" (out of its Installer folder), and, when it
// succeeded, "before the install record" and "after the install record".
//
// Thread-safety: main thread only.

#ifndef INSTALLER_SETUP_INTERNAL_SETUP_TEST_HOOK_H_
#define INSTALLER_SETUP_INTERNAL_SETUP_TEST_HOOK_H_

#include <memory>

namespace installer {

class WorkItemList;

namespace internal {

// The exit code of a run that the hook ended.
inline constexpr int kTestHookKillExitCode = 99;

// A new, empty list for the install; in a test build with the hook armed, a list that puts a
// hook point before each item added to it.
std::unique_ptr<WorkItemList> CreateInstallWorkItemList();

// Passes one hook point named `where`: false when the hook says this point fails; ends the
// process when it says so. With an armed hook every point passed is logged as
// "Test hook point <n>: <where>". True (and nothing else) without an armed hook.
bool TestHookPoint(const char* where);

}  // namespace internal
}  // namespace installer

#endif  // INSTALLER_SETUP_INTERNAL_SETUP_TEST_HOOK_H_
