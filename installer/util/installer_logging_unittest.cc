#include "installer/util/installer_logging.h"

#include <windows.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/at_exit.h"
#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "installer/util/initial_preferences.h"
#include "testing/host_fifos_and_links.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

class InstallerLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.IsValid()); }

  base::FilePath log_path() const { return temp_.path().Append(L"setup.log"); }

  // A file of `size` bytes whose byte i is (i * 7 + i / 251) mod 256, so any shifted
  // window differs from the true tail.
  static std::string Pattern(int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i)
      data[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
  }

  testing_support::ScopedTempDir temp_;
};

TEST_F(InstallerLoggingTest, TruncatesOnlyAboveOneMebibyte) {
  struct Case {
    int64_t size;
    TruncateResult result;
  } cases[] = {
      {0, LOGFILE_UNTOUCHED},
      {kMaxInstallerLogSize - 1, LOGFILE_UNTOUCHED},
      {kMaxInstallerLogSize, LOGFILE_UNTOUCHED},
      {kMaxInstallerLogSize + 1, LOGFILE_TRUNCATED},
      {3 * kMaxInstallerLogSize + 17, LOGFILE_TRUNCATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Pattern(c.size);
    ASSERT_TRUE(base::WriteFileFromView(log_path(), data));
    EXPECT_EQ(c.result, TruncateInstallerLog(log_path()));
    std::string after;
    ASSERT_TRUE(base::ReadFileToString(log_path(), &after));
    if (c.result == LOGFILE_UNTOUCHED)
      EXPECT_TRUE(after == data);
    else
      EXPECT_TRUE(after == data.substr(data.size() - kTruncatedInstallerLogSize));
    EXPECT_FALSE(base::PathExists(base::FilePath(log_path().value() + L".tmp")));
  }
}

TEST_F(InstallerLoggingTest, MissingLogIsUntouched) {
  EXPECT_EQ(LOGFILE_UNTOUCHED, TruncateInstallerLog(log_path()));
  EXPECT_FALSE(base::PathExists(log_path()));
}

// Whatever stands under the temporary name is somebody's (a user's file, what an ended run
// left): it is never replaced or deleted; the old log takes the next free name, and goes.
TEST_F(InstallerLoggingTest, FilesUnderTheTemporaryNameAreKept) {
  const base::FilePath tmp(log_path().value() + L".tmp");
  const base::FilePath tmp1(log_path().value() + L".tmp.1");
  const base::FilePath tmp2(log_path().value() + L".tmp.2");
  ASSERT_TRUE(base::WriteFileFromView(tmp, "the user's"));
  ASSERT_TRUE(base::CreateDirectoryTree(tmp1));
  ASSERT_TRUE(base::WriteFileFromView(log_path(), Pattern(kMaxInstallerLogSize + 100)));
  EXPECT_EQ(LOGFILE_TRUNCATED, TruncateInstallerLog(log_path()));
  EXPECT_EQ(kTruncatedInstallerLogSize, base::GetFileSizeOf(log_path()).value_or(-1));
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(tmp, &text));
  EXPECT_EQ("the user's", text);
  EXPECT_TRUE(base::DirectoryExists(tmp1));
  EXPECT_FALSE(base::PathExists(tmp2));  // The old log took it, and is gone.
}

// A log named on a device or a folder is never written, truncated or attached: the default
// log in the temporary directory is used instead.
TEST_F(InstallerLoggingTest, DeviceOrFolderLogFallsBackToTheDefault) {
  InitialPreferences none;
  ASSERT_TRUE(none.Parse("{}"));
  const base::FilePath fallback = GetInstallerLogFilePath(none);
  testing_support::ScopedHostSpecialFiles special(temp_.path());
  ASSERT_TRUE(special.MakeFifo(L"fifo.log"));
  ASSERT_TRUE(special.MakeLink(L"zero.log", L"/dev/zero"));
  for (const base::FilePath& named :
       {base::FilePath(L"COM1"), base::FilePath(L"COM1:"), base::FilePath(L"AUX:.log"),
        base::FilePath(L"C:\\logs\\nul.log"), temp_.path().Append(L"fifo.log"),
        temp_.path().Append(L"zero.log"), log_path().DirName()}) {
    SCOPED_TRACE(named.value());
    std::string json_path;
    for (char c : named.AsUTF8Unsafe())
      json_path += c == '\\' ? std::string("\\\\") : std::string(1, c);
    InitialPreferences prefs;
    ASSERT_TRUE(prefs.Parse(R"({"distribution": {"log_file": ")" + json_path + R"("}})"));
    EXPECT_EQ(fallback, GetInstallerLogFilePath(prefs));
  }
}

TEST_F(InstallerLoggingTest, LogFileComesFromPreferencesElseTemporaryDirectory) {
  InitialPreferences with_file;
  ASSERT_TRUE(with_file.Parse(R"({"distribution": {"log_file": "relative\\x.log"}})"));
  EXPECT_EQ(L"relative\\x.log", GetInstallerLogFilePath(with_file).value());

  InitialPreferences empty_file_name;
  ASSERT_TRUE(empty_file_name.Parse(R"({"distribution": {"log_file": ""}})"));
  InitialPreferences none;
  ASSERT_TRUE(none.Parse("{}"));
  for (const InitialPreferences* prefs : {&empty_file_name, &none}) {
    base::FilePath path = GetInstallerLogFilePath(*prefs);
    EXPECT_EQ(L"tamsolin_installer.log", path.BaseName().value());
    base::FilePath system_temp, user_temp;
    ASSERT_TRUE(base::PathService::Get(base::SYSTEM_TEMP_DIR, &system_temp));
    ASSERT_TRUE(base::PathService::Get(base::TEMP_DIR, &user_temp));
    EXPECT_TRUE(path.DirName() == system_temp || path.DirName() == user_temp) << path.value();
  }
}

// The whole life of installer logging, with the log file at `log_file`.
void CheckFirstInitializationWinsAndLogsVerbose(const base::FilePath& log_file) {
  base::AtExitManager exit_manager;
  const int32_t old_level = base::GetMinLogLevel();
  const base::LogMessageHandlerFunction old_handler = base::GetLogMessageHandler();

  InitialPreferences prefs;
  std::string escaped;
  for (wchar_t c : log_file.value()) {
    if (c == L'\\')
      escaped += "\\\\";
    else
      escaped += static_cast<char>(c);
  }
  const std::string json =
      R"({"distribution": {"verbose_logging": true, "log_file": ")" + escaped + "\"}}";
  ASSERT_TRUE(prefs.Parse(json));
  InitInstallerLogging(prefs);
  EXPECT_EQ(base::LOGGING_VERBOSE, base::GetMinLogLevel());
  VLOG(1) << "verbose line for the installer log";

  // A second call changes nothing, even when it asks to disable logging.
  InitialPreferences disable;
  ASSERT_TRUE(disable.Parse(R"({"distribution": {"disable_logging": true}})"));
  InitInstallerLogging(disable);
  EXPECT_EQ(base::LOGGING_VERBOSE, base::GetMinLogLevel());
  LOG(ERROR) << "error after the second call";

  // Hand logging a handle of our own so the log file is closed, then stop file logging.
  base::LogSettings release;
  release.destinations = base::LogToFile;
  release.log_file_path.clear();
  release.log_file_handle =
      ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  base::InitLogging(release);
  base::LogSettings none;
  none.destinations = base::LogToNone;
  base::InitLogging(none);
  base::SetMinLogLevel(old_level);
  base::SetLogMessageHandler(old_handler);

  std::string contents;
  ASSERT_TRUE(base::ReadFileToString(log_file, &contents));
  EXPECT_NE(std::string::npos, contents.find("verbose line for the installer log"));
  EXPECT_NE(std::string::npos, contents.find("error after the second call"));
}

// The once flag is process-wide: the whole life of installer logging is one test, run in a
// child process of its own so that it holds however often this process runs it.
TEST_F(InstallerLoggingTest, FirstInitializationWinsAndLogsVerboseToFile) {
  EXPECT_EXIT(
      {
        CheckFirstInitializationWinsAndLogsVerbose(log_path());
        ::ExitProcess(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// Runs only as the child of RunsConfigureLoggingFromTheCommandLine (switch
// "installer-logging-child"): a setup-like run that configures installer logging from the
// process's own command line, writes one verbose and one error line, and exits with 42.
TEST(InstallerLoggingChildTest, LogsOneVerboseAndOneErrorLine) {
  if (!base::CommandLine::ForCurrentProcess()->HasSwitch("installer-logging-child"))
    GTEST_SKIP() << "runs only as the child of RunsConfigureLoggingFromTheCommandLine";
  base::AtExitManager exit_manager;
  InitInstallerLogging(InitialPreferences::ForCurrentProcess());
  VLOG(1) << "child verbose line";
  LOG(ERROR) << "child error line";
  exit(42);
}

// Starts this executable as a setup-like child with `switches` and returns its exit code.
DWORD RunLoggingChild(const std::vector<std::pair<std::string, std::wstring>>& switches) {
  wchar_t module[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  base::CommandLine child{base::FilePath(std::wstring_view(module, length))};
  child.AppendSwitchASCII("gtest_filter", "InstallerLoggingChildTest.*");
  child.AppendSwitch("installer-logging-child");
  for (const auto& [name, value] : switches) {
    if (value.empty())
      child.AppendSwitch(name);
    else
      child.AppendSwitchNative(name, value);
  }
  std::wstring text = child.GetCommandLineString();
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  if (!base::CreateProcessRetryingStartupFailure([&] {
        return ::CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &process);
      })) {
    return 0xFFFFFFFF;
  }
  DWORD exit_code = 0xFFFFFFFE;
  if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process.hProcess, &exit_code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return exit_code;
}

TEST_F(InstallerLoggingTest, SwitchesConfigureTheLogOfARun) {
  if (base::CommandLine::ForCurrentProcess()->HasSwitch("installer-logging-child"))
    GTEST_SKIP();
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool file_written;
    bool verbose_line;
  } cases[] = {
      {"error level by default", {}, true, false},
      {"verbose on request", {"verbose-logging"}, true, true},
      {"disabled wins", {"disable-logging", "verbose-logging"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::FilePath log = temp_.path().Append(L"run.log");
    base::DeletePath(log);
    std::vector<std::pair<std::string, std::wstring>> switches = {{"log-file", log.value()}};
    for (const std::string& flag : c.flags)
      switches.emplace_back(flag, L"");
    ASSERT_EQ(42u, RunLoggingChild(switches));
    std::string contents;
    EXPECT_EQ(c.file_written, base::ReadFileToString(log, &contents));
    EXPECT_EQ(c.file_written, contents.find("child error line") != std::string::npos);
    EXPECT_EQ(c.verbose_line, contents.find("child verbose line") != std::string::npos);
  }
}

}  // namespace
}  // namespace installer
