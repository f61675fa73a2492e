#include "installer/setup/launch_brelto.h"

#include <windows.h>

#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/elevation_util.h"
#include "gtest/gtest.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// A copy of this test executable named "vorelund.exe" plays the browser: before gtest runs it
// records the command line it was given in "launched_with.txt" beside itself and exits with
// the value of its switch "test-exit-code" (0 without it).
constexpr wchar_t kRecordName[] = L"launched_with.txt";

[[maybe_unused]] const bool g_is_browser = [] {
  wchar_t module[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  const base::FilePath self(std::wstring(module, length));
  if (_wcsicmp(self.BaseName().value().c_str(), L"vorelund.exe") != 0)
    return false;
  const std::wstring line = ::GetCommandLineW();
  const base::FilePath partial = self.DirName().Append(L"launched_with.tmp");
  HANDLE file = ::CreateFileW(partial.value().c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE ||
      !::WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(wchar_t)),
                   &written, nullptr)) {
    ::ExitProcess(99);
  }
  ::CloseHandle(file);
  // Renamed only once complete, so the test never reads half a record.
  ::MoveFileW(partial.value().c_str(), self.DirName().Append(kRecordName).value().c_str());
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  UINT exit_code = 0;
  for (int i = 1; argv && i < argc; ++i) {
    if (wcsncmp(argv[i], L"--test-exit-code=", 17) == 0)
      exit_code = static_cast<UINT>(wcstoul(argv[i] + 17, nullptr, 0));
  }
  ::ExitProcess(exit_code);
  return true;
}();

// Says the caller is no administrator, so the de-elevated launch is an ordinary one; the
// emulator has no shell whose token could be borrowed.
class NotAdminEnvironment : public base::DeElevationEnvironment {
 public:
  bool IsUserAnAdmin() override { return false; }
};

// An elevated caller on a desktop without a shell window.
class ElevatedWithoutShellEnvironment : public base::DeElevationEnvironment {
 public:
  bool IsUserAnAdmin() override { return true; }
  std::optional<DWORD> GetShellProcessId() override { return std::nullopt; }
};

class LaunchBreltoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    // A space in the directory shows whether the program path is quoted.
    install_dir_ = temp_.path().Append(L"Brelto App").Append(L"Application");
    ASSERT_TRUE(base::CreateDirectoryTree(install_dir_));
  }

  void InstallFakeBrowser() {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_TRUE(base::CopyFileToPath(base::FilePath(std::wstring(self, length)), browser()));
  }

  base::FilePath browser() const { return install_dir_.Append(L"vorelund.exe"); }
  base::FilePath record() const { return install_dir_.Append(kRecordName); }

  // The argv the fake browser was started with, waiting up to 20 s for it to appear.
  std::vector<std::wstring> WaitForLaunchedArgv() {
    std::string bytes;
    for (int i = 0; i < 400 && !base::ReadFileToString(record(), &bytes); ++i)
      base::PlatformThread::Sleep(base::TimeDelta::FromMilliseconds(50));
    std::vector<std::wstring> argv;
    if (bytes.empty())
      return argv;
    const std::wstring line(reinterpret_cast<const wchar_t*>(bytes.data()),
                            bytes.size() / sizeof(wchar_t));
    int argc = 0;
    wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &argc);
    for (int i = 0; parsed && i < argc; ++i)
      argv.emplace_back(parsed[i]);
    ::LocalFree(parsed);
    return argv;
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
  EXPECT_EQ(L"\"" + browser().value() + L"\" --from-installer", cmd.GetCommandLineString());
}

TEST_F(LaunchBreltoTest, EmptyDirectoryStartsNothingAndLogsNothing) {
  InstallFakeBrowser();
  testing_support::ScopedLogCapture log;
  NotAdminEnvironment environment;
  int exit_code = -1;
  EXPECT_FALSE(LaunchBreltoBrowser(base::FilePath()));
  EXPECT_FALSE(LaunchBreltoAndWait(base::FilePath(), base::CommandLine(base::FilePath()),
                                   &exit_code));
  EXPECT_FALSE(LaunchBreltoAndWait(base::FilePath(), base::CommandLine(base::FilePath()),
                                   &exit_code, environment));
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
  EXPECT_FALSE(LaunchBreltoBrowser(install_dir_));
}

TEST_F(LaunchBreltoTest, LaunchAndWaitPassesSwitchesAndArgumentsButNotTheProgram) {
  InstallFakeBrowser();
  base::CommandLine options(base::FilePath(L"C:\\elsewhere\\other.exe"));
  options.AppendSwitch("uninstall");
  options.AppendSwitchASCII("test-exit-code", "12");
  options.AppendArgNative(L"an argument with spaces");
  NotAdminEnvironment environment;
  int exit_code = -1;
  ASSERT_TRUE(LaunchBreltoAndWait(install_dir_, options, &exit_code, environment));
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
  NotAdminEnvironment environment;
  EXPECT_TRUE(LaunchBreltoAndWait(install_dir_, options, nullptr, environment));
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
    NotAdminEnvironment not_admin;
    ElevatedWithoutShellEnvironment elevated;
    base::DeElevationEnvironment& environment =
        c.elevated_without_shell ? static_cast<base::DeElevationEnvironment&>(elevated)
                                 : not_admin;
    base::CommandLine options(base::FilePath{});
    options.AppendSwitch("uninstall");
    testing_support::ScopedLogCapture log;
    int exit_code = -1;
    EXPECT_FALSE(LaunchBreltoAndWait(install_dir_, options, &exit_code, environment));
    EXPECT_EQ(-1, exit_code);
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to launch: \"" +
                                                      browser().AsUTF8Unsafe() +
                                                      "\" --uninstall"));
    EXPECT_FALSE(base::PathExists(record()));
  }
}

}  // namespace
}  // namespace installer
