// File: installer/setup/internal/setup_test_hook.h
//
// Fault injection for the end-to-end tests of setup.exe's transactional promise. Compiled in
// only when the build defines BRELTO_SETUP_TEST_HOOKS (test builds); a product build has
// none of it, and TestHookPoint does nothing there. In a test build the hook is armed by the
// environment variable BRELTO_SETUP_TEST_HOOK of the setup process:
//   "fail:N"  the Nth hook point of the run fails the install work-item list there;
//   "kill:N"  the process ends itself at the Nth hook point (exit code 99), as a kill would.
// Hook points, in the order they are passed: right after the start-up recovery of an
// interrupted run, before unpacking, before the install list, the start of every top-level
// item of the list, before the install journal's commit, and then the post-install steps
// (stages) that follow the list.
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
