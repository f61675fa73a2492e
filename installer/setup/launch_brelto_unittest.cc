/*
 * Tests the browser launch helpers against a recording copy of the test executable, placed as
 * vorelund.exe in a scratch install directory whose path holds a space. Each test either inspects
 * the built command line or starts the copy and reads back the argv it recorded. Small environment
 * classes fix whether the caller looks elevated and whether a shell process exists for the
 * de-elevated launch.
 */
#include "installer/setup/launch_brelto.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/win/elevation_util.h"
#include "testing/recording_child.h"
#include "testing/scoped_fake_administrator.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// The browser is a copy of this test executable that records its command line and exits
// with its switch "test-exit-code" (testing/recording_child.h).
using testing_support::kRecordingChildRecord;

// The caller is no administrator, so the de-elevated launch is an ordinary one; the
// emulator has no shell whose token could be borrowed.
class NotAdminEnvironment {
 private:
  // Held for the object's lifetime, so a test scopes the non-admin state by where it declares the
  // object.
  testing_support::ScopedFakeAdministrator not_admin_{/*admin=*/false};
};

// An elevated caller on a desktop without a shell window.
class ElevatedWithoutShellEnvironment : public base::DeElevationApi {
 public:
  // With no shell process id, RunDeElevated has nothing to launch through and fails, which drives
  // the failed-start path.
  std::optional<DWORD> GetShellProcessId() override { return std::nullopt; }

 private:
  testing_support::ScopedFakeAdministrator admin_{/*admin=*/true};
  // Declared after admin_, so it is destroyed first and the de-elevation hook is removed before
  // the administrator state is restored.
  base::ScopedDeElevationApiForTesting scope_{this};
};

class LaunchBreltoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    // A space in the directory shows whether the program path is quoted.
    install_dir_ = temp_.path().Append(L"Brelto App").Append(L"Application");
    ASSERT_TRUE(base::CreateDirectoryTree(install_dir_));
  }

  // The browser exists only when a test calls this, so a test that skips it exercises a missing
  // executable.
  void InstallFakeBrowser() { ASSERT_TRUE(testing_support::InstallRecordingChild(browser())); }

  base::FilePath browser() const { return install_dir_.Append(L"vorelund.exe"); }
  base::FilePath record() const { return install_dir_.Append(kRecordingChildRecord); }

  // Returns the argv recorded by the started copy, with the program path as argv[0].
  std::vector<std::wstring> WaitForLaunchedArgv() {
    return testing_support::WaitForRecordedArgv(install_dir_);
  }

  testing_support::ScopedTempDir temp_;
  base::FilePath install_dir_;
};

TEST_F(LaunchBreltoTest, LaunchCommandIsTheQuotedBrowserWithFromInstaller) {
  const base::CommandLine cmd = GetLaunchCommandLine(install_dir_);
  EXPECT_EQ(browser().value(), cmd.GetProgram().value());
  ASSERT_EQ(1u, cmd.GetSwitches().size());
  EXPECT_TRUE(cmd.HasSwitch("from-installer"));
  EXPECT_TRUE(cmd.GetArgs().empty());
  // The full string shows the program quoted, because of the space in "Brelto App", followed by
  // the one switch.
  EXPECT_EQ(L"\"" + browser().value() + L"\" --from-installer", cmd.GetCommandLineString());
}

TEST_F(LaunchBreltoTest, EmptyDirectoryStartsNothingAndLogsNothing) {
  InstallFakeBrowser();
  testing_support::ScopedLogCapture log;
  int exit_code = -1;
  EXPECT_FALSE(LaunchBreltoBrowser(base::FilePath()));
  EXPECT_FALSE(
      LaunchBreltoAndWait(base::FilePath(), base::CommandLine(base::FilePath()), &exit_code));
  // The call is repeated under a non-admin environment, so the early return does not depend on
  // elevation; the empty log and the absent record show nothing ran.
  NotAdminEnvironment not_admin;
  EXPECT_FALSE(
      LaunchBreltoAndWait(base::FilePath(), base::CommandLine(base::FilePath()), &exit_code));
  EXPECT_EQ(-1, exit_code);
  EXPECT_TRUE(log.captured().empty());
  EXPECT_FALSE(base::PathExists(record()));
}

TEST_F(LaunchBreltoTest, LaunchBrowserStartsItWithFromInstallerOnly) {
  InstallFakeBrowser();
  ASSERT_TRUE(LaunchBreltoBrowser(install_dir_));
  const std::vector<std::wstring> argv = WaitForLaunchedArgv();
  ASSERT_EQ(2u, argv.size());
  EXPECT_EQ(browser().value(), argv[0]);
  EXPECT_EQ(L"--from-installer", argv[1]);
}

TEST_F(LaunchBreltoTest, LaunchBrowserReportsAMissingBrowser) {
  // No InstallFakeBrowser call here, so the start fails and false comes back.
  EXPECT_FALSE(LaunchBreltoBrowser(install_dir_));
}

TEST_F(LaunchBreltoTest, LaunchAndWaitPassesSwitchesAndArgumentsButNotTheProgram) {
  InstallFakeBrowser();
  // The program of `options` points elsewhere; argv[0] below must still be the installed browser.
  base::CommandLine options(base::FilePath(L"C:\\elsewhere\\other.exe"));
  options.AppendSwitch("uninstall");
  // The recording copy exits with this value, so exit code 12 proves that the wait returned the
  // child's real code.
  options.AppendSwitchASCII("test-exit-code", "12");
  options.AppendArgNative(L"an argument with spaces");
  NotAdminEnvironment not_admin;
  int exit_code = -1;
  ASSERT_TRUE(LaunchBreltoAndWait(install_dir_, options, &exit_code));
  EXPECT_EQ(12, exit_code);
  const std::vector<std::wstring> argv = WaitForLaunchedArgv();
  ASSERT_EQ(4u, argv.size());
  EXPECT_EQ(browser().value(), argv[0]);
  EXPECT_EQ(L"--uninstall", argv[1]);
  EXPECT_EQ(L"--test-exit-code=12", argv[2]);
  EXPECT_EQ(L"an argument with spaces", argv[3]);
}

TEST_F(LaunchBreltoTest, LaunchAndWaitWithoutAnExitCodeOut) {
  InstallFakeBrowser();
  base::CommandLine options(base::FilePath{});
  options.AppendSwitchASCII("test-exit-code", "3");
  NotAdminEnvironment not_admin;
  // A null out pointer is accepted; the call still succeeds after the wait.
  EXPECT_TRUE(LaunchBreltoAndWait(install_dir_, options, nullptr));
}

TEST_F(LaunchBreltoTest, FailedStartsAreLoggedWithTheCommandLine) {
  struct Case {
    const char* name;
    bool install_browser;
    bool elevated_without_shell;
  } const cases[] = {
      {"no browser executable", false, false},
      {"elevated, no shell to de-elevate through", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.install_browser)
      InstallFakeBrowser();
    std::optional<NotAdminEnvironment> not_admin;
    std::optional<ElevatedWithoutShellEnvironment> elevated;
    // Exactly one environment is active per case; both optionals are rebuilt in each iteration and
    // destroyed at its end.
    if (c.elevated_without_shell)
      elevated.emplace();
    else
      not_admin.emplace();
    base::CommandLine options(base::FilePath{});
    options.AppendSwitch("uninstall");
    testing_support::ScopedLogCapture log;
    int exit_code = -1;
    EXPECT_FALSE(LaunchBreltoAndWait(install_dir_, options, &exit_code));
    EXPECT_EQ(-1, exit_code);
    // The logged command line has the browser as its program, not the empty program of `options`,
    // followed by the switch.
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR,
                             "Failed to launch: \"" + browser().AsUTF8Unsafe() + "\" --uninstall"));
    // In the elevated case the browser exists but no record appears, so it was never started.
    EXPECT_FALSE(base::PathExists(record()));
  }
}

}  // namespace
}  // namespace installer
