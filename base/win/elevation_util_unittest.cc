/*
 * Tests RunDeElevated and its helpers. FakeDeElevation answers both the administrator question and
 * the shell questions, records the order in which they are asked, and is installed for exactly its
 * own lifetime. Each RunDeElevated test also compares the own token's impersonate privilege before
 * and after the call. Launched children report that they ran through their exit code.
 */
#include "base/win/elevation_util.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/process/launch.h"
#include "base/process/launch_test_child.h"
#include "base/process/process_info.h"
#include "base/time/time.h"
#include "base/win/administrator_api.h"

namespace base {
namespace {

// Answers the administrator question and those about the shell as a test says, records
// which were asked, and is installed for its lifetime.
class FakeDeElevation : public DeElevationApi, public AdministratorApi {
 public:
  // Both scope members install this object when it is constructed and restore the previous
  // instances when it is destroyed.
  FakeDeElevation() : admin_scope_(this), shell_scope_(this) {}

  bool IsUserAnAdmin() override {
    asked.push_back("admin");
    return admin;
  }
  std::optional<DWORD> GetShellProcessId() override {
    asked.push_back("shell");
    return shell_pid;
  }
  bool ProcessHasLinkedToken(DWORD pid) override {
    asked.push_back("linked");
    // Checks the pid RunDeElevated passes on: the given one, or else the one GetShellProcessId
    // returned.
    EXPECT_EQ(expected_pid, pid);
    return linked;
  }
  int32_t GetProcessIntegrityLevel(DWORD pid) override {
    asked.push_back("integrity");
    EXPECT_EQ(expected_pid, pid);
    return integrity;
  }

  bool admin = true;
  std::optional<DWORD> shell_pid;
  DWORD expected_pid = 0;
  bool linked = true;
  int32_t integrity = MEDIUM_INTEGRITY;
  std::vector<std::string> asked;

 private:
  ScopedAdministratorApiForTesting admin_scope_;
  ScopedDeElevationApiForTesting shell_scope_;
};

// Whether the own token has "SeImpersonatePrivilege" enabled.
bool ImpersonatePrivilegeEnabled() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  LUID luid;
  EXPECT_TRUE(::LookupPrivilegeValueW(nullptr, L"SeImpersonatePrivilege", &luid));
  // One privilege, all of which must be enabled, so PrivilegeCheck reports exactly whether
  // SeImpersonatePrivilege is enabled.
  PRIVILEGE_SET set = {1, PRIVILEGE_SET_ALL_NECESSARY, {{luid, 0}}};
  BOOL enabled = FALSE;
  EXPECT_TRUE(::PrivilegeCheck(token, &set, &enabled));
  ::CloseHandle(token);
  return enabled;
}

// Waiting for this child and reading its exit code proves the launch ran the given command line.
CommandLine ExitChild(int code) {
  return CommandLine::FromString(LaunchTestChildCommandLine(L"exit", {std::to_wstring(code)}));
}

int ExitCodeOf(ProcessOrError& result) {
  // Streams the error code into the failure message when no process was started.
  EXPECT_TRUE(result.has_process()) << result.error();
  if (!result.has_process())
    return -1;
  int exit_code = -1;
  EXPECT_TRUE(result.process().WaitForExit(&exit_code));
  return exit_code;
}

// The test system has no shell window and runs everything as an elevated administrator:
// the real path ends in the refusal without a shell.
TEST(RunDeElevatedTest, WithoutShellWindowAccessIsDenied) {
  const bool privilege_before = ImpersonatePrivilegeEnabled();
  ProcessOrError result = RunDeElevated(ExitChild(0), std::nullopt);
  EXPECT_FALSE(result.has_process());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), result.error());
  // The refusal comes before the privilege change, so the privilege must be unchanged.
  EXPECT_EQ(privilege_before, ImpersonatePrivilegeEnabled());
}

TEST(RunDeElevatedTest, ShellQuestionsDecideTheOutcome) {
  struct Case {
    const char* what;
    bool admin;
    std::optional<DWORD> given_pid;
    std::optional<DWORD> shell_pid;
    bool linked;
    int32_t integrity;
    std::optional<DWORD> expected_error;  // None: an ordinary launch.
    std::vector<std::string> expected_asked;
  } cases[] = {
      {"not an administrator",
       false,
       std::nullopt,
       1234,
       true,
       MEDIUM_INTEGRITY,
       std::nullopt,
       {"admin"}},
      {"no shell window",
       true,
       std::nullopt,
       std::nullopt,
       true,
       MEDIUM_INTEGRITY,
       ERROR_ACCESS_DENIED,
       {"admin", "shell"}},
      {"shell window without a thread",
       true,
       std::nullopt,
       0,
       true,
       MEDIUM_INTEGRITY,
       ERROR_ACCESS_DENIED,
       {"admin", "shell"}},
      {"given process id 0", true, 0, 1234, true, MEDIUM_INTEGRITY, ERROR_ACCESS_DENIED, {"admin"}},
      {"shell token not split",
       true,
       1234,
       std::nullopt,
       false,
       MEDIUM_INTEGRITY,
       std::nullopt,
       {"admin", "linked"}},
      {"shell at high integrity",
       true,
       1234,
       std::nullopt,
       true,
       HIGH_INTEGRITY,
       ERROR_ACCESS_DENIED,
       {"admin", "linked", "integrity"}},
      {"shell integrity unknown",
       true,
       std::nullopt,
       1234,
       true,
       INTEGRITY_UNKNOWN,
       ERROR_ACCESS_DENIED,
       {"admin", "shell", "linked", "integrity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDeElevation environment;
    environment.admin = c.admin;
    environment.shell_pid = c.shell_pid;
    // Example: for "shell integrity unknown" no pid is given and the fake shell is 1234, so 1234
    // is expected; for "given process id 0" the given 0 wins, though no pid question is ever
    // asked.
    environment.expected_pid = c.given_pid.value_or(c.shell_pid.value_or(0));
    environment.linked = c.linked;
    environment.integrity = c.integrity;
    const bool privilege_before = ImpersonatePrivilegeEnabled();
    // Ordinary launches exit with 21; a refusal returns before any launch.
    ProcessOrError result = RunDeElevated(ExitChild(21), c.given_pid);
    if (c.expected_error) {
      EXPECT_FALSE(result.has_process());
      EXPECT_EQ(*c.expected_error, result.error());
    } else {
      EXPECT_EQ(21, ExitCodeOf(result));
    }
    // The recorded questions show where RunDeElevated stopped; for example, a non-administrator is
    // asked nothing after "admin".
    EXPECT_EQ(c.expected_asked, environment.asked);
    EXPECT_EQ(privilege_before, ImpersonatePrivilegeEnabled());
  }
}

// With a shell that passes every test, the child starts with a primary copy of the shell's
// token; a child of this test stands in for the shell.
TEST(RunDeElevatedTest, StartsTheChildWithTheShellsToken) {
  // The child runs with this test's own token, so the real token steps run while the fake answers
  // the linked and integrity questions.
  Process shell = LaunchProcess(LaunchTestChildCommandLine(L"sleep", {L"10000"}), LaunchOptions());
  ASSERT_TRUE(shell.IsValid());
  FakeDeElevation environment;
  environment.expected_pid = shell.Pid();
  const bool privilege_before = ImpersonatePrivilegeEnabled();
  // Passing the pid skips GetShellProcessId; the child exits with 33 only if
  // CreateProcessWithTokenW started it.
  ProcessOrError result = RunDeElevated(ExitChild(33), shell.Pid());
  EXPECT_EQ(33, ExitCodeOf(result));
  EXPECT_EQ(privilege_before, ImpersonatePrivilegeEnabled());
  shell.Terminate(0, true);
}

TEST(RunDeElevatedTest, ShellThatCannotBeOpenedReportsTheError) {
  constexpr DWORD kNoSuchProcess = 0x7FFFFFFC;
  FakeDeElevation environment;
  environment.expected_pid = kNoSuchProcess;
  const bool privilege_before = ImpersonatePrivilegeEnabled();
  // The fake passes the admin, linked and integrity questions, so the failure comes from opening
  // the process, with a nonzero last error, before the privilege is touched.
  ProcessOrError result = RunDeElevated(ExitChild(0), kNoSuchProcess);
  EXPECT_FALSE(result.has_process());
  EXPECT_NE(0u, result.error());
  EXPECT_EQ(privilege_before, ImpersonatePrivilegeEnabled());
}

TEST(ProcessHasLinkedTokenTest, MissingProcessHasNone) {
  // Process id 0 cannot be opened, so the answer is false.
  EXPECT_FALSE(ProcessHasLinkedToken(0));
}

TEST(LaunchWithForegroundRightsTest, LaunchesOrReportsTheError) {
  ProcessOrError launched = LaunchWithForegroundRights(ExitChild(5));
  EXPECT_EQ(5, ExitCodeOf(launched));
  ProcessOrError failed =
      LaunchWithForegroundRights(CommandLine(FilePath(L"C:\\no\\such\\program.exe")));
  EXPECT_FALSE(failed.has_process());
  EXPECT_NE(0u, failed.error());
}

}  // namespace
}  // namespace base
