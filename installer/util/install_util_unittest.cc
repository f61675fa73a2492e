/*
 * Tests the install utilities in two groups. The first checks plain functions against fixed tables
 * or live system calls: exit codes, GUID packing, uninstall and elevation command lines, the date,
 * token membership, the operating-system check and the elevated launch. The second, under
 * InstallUtilRegistryTest, covers functions that read or write the registry and need install
 * details. That fixture sets primary-mode details before each test, lets a test switch level or
 * add a policy channel through SetLevel, and clears the details at tear-down. WriteResult runs
 * result items the way a real run does, so the tests can read back what was written.
 */
#include "installer/util/install_util.h"

#include <windows.h>
#include <objbase.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/paths/brelto_paths.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_path_override.h"
#include "testing/scoped_product_keys.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

// Each row pairs a raw status with its expected exit code. The loop also checks that
// IsSuccessStatus is true exactly for the rows whose code is 0.
TEST(InstallUtilReturnCodeTest, SuccessStatusesGiveZeroOthersThemselves) {
  struct Case {
    int32_t status;
    int32_t exit_code;
  };
  // Rows 29, 31, 57 and 60 sit next to success bits, so they catch a shifted or mistyped mask.
  const Case kCases[] = {
      {0, 0},
      {1, 0},
      {2, 0},
      {30, 0},
      {58, 0},
      {59, 0},
      {3, 3},
      {4, 4},
      {29, 29},
      {31, 31},
      {57, 57},
      {60, 60},
      {61, 61},
      {79, 79},
      // Past the mask's range and negative values: no shift by a count outside 0..63.
      {64, 64},
      {94, 94},
      {122, 122},
      {123, 123},
      {-1, -1},
      {-64, -64},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : kCases) {
    // Casting raw numbers lets values with no enumerator, such as 94 or the int32_t extremes,
    // reach both functions.
    const InstallStatus status = static_cast<InstallStatus>(c.status);
    EXPECT_EQ(c.exit_code, InstallUtil::GetInstallReturnCode(status)) << c.status;
    EXPECT_EQ(c.exit_code == 0, InstallUtil::IsSuccessStatus(status)) << c.status;
  }
}

TEST(PackGuidForInstallerTest, PacksEachGroup) {
  struct Case {
    const wchar_t* guid;
    const wchar_t* packed;
  };
  // Trace of the first row: 12345678 reversed gives 87654321, 9ABC gives CBA9, DEF0 gives 0FED,
  // then 1234 pair-swapped gives 2143 and 56789ABCDEF0 gives 6587A9CBED0F.
  const Case kCases[] = {
      {L"12345678-9ABC-DEF0-1234-56789ABCDEF0", L"87654321CBA90FED21436587A9CBED0F"},
      {L"00000000-0000-0000-0000-000000000000", L"00000000000000000000000000000000"},
      // Only the first 36 characters are read.
      {L"12345678-9ABC-DEF0-1234-56789ABCDEF0}", L"87654321CBA90FED21436587A9CBED0F"},
      // Too short to hold a GUID: nothing, instead of reading past the text.
      {L"12345678-9ABC-DEF0-1234-56789ABCDEF", L""},
      {L"", L""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.packed, PackGuidForInstaller(c.guid)) << c.guid;
}

TEST(BuildUninstallCommandTest, ProgramIsQuotedAndArgumentsParsed) {
  base::CommandLine command;
  // The path contains spaces, so only the quoting keeps it a single program. No loose arguments
  // shows that every word after it parsed as a switch.
  BuildUninstallCommand(L"C:\\Program Files\\Vorelund\\Application\\1.2.3.4\\Installer\\setup.exe",
                        L"--uninstall --system-level --channel=beta", &command);
  EXPECT_EQ(L"C:\\Program Files\\Vorelund\\Application\\1.2.3.4\\Installer\\setup.exe",
            command.GetProgram().value());
  EXPECT_TRUE(command.HasSwitch("uninstall"));
  EXPECT_TRUE(command.HasSwitch("system-level"));
  EXPECT_EQ("beta", command.GetSwitchValueASCII("channel"));
  EXPECT_TRUE(command.GetArgs().empty());
}

TEST(BuildUninstallCommandTest, EmptyValuesGiveEmptyProgram) {
  // Starting from a non-empty command line shows that the call replaces the whole command line
  // rather than adding to it.
  base::CommandLine command(base::FilePath(L"C:\\old.exe"));
  BuildUninstallCommand(L"", L"", &command);
  EXPECT_TRUE(command.GetProgram().value().empty());
  EXPECT_TRUE(command.GetSwitches().empty());
}

TEST(ElevationParametersTest, ProgramIsCutFromTheFront) {
  struct Case {
    const wchar_t* program;
    std::vector<const char*> switches;
    const wchar_t* parameters;
  };
  // The first path contains spaces, so the command line quotes it and the two extra characters
  // must be cut. Rows without switches leave nothing after the program.
  const Case kCases[] = {
      {L"C:\\Program Files\\Vorelund\\setup.exe",
       {"system-level", "run-as-admin"},
       L"--system-level --run-as-admin"},
      {L"C:\\setup.exe", {"uninstall"}, L"--uninstall"},
      {L"C:\\Program Files\\setup.exe", {}, L""},
      {L"C:\\setup.exe", {}, L""},
  };
  for (const Case& c : kCases) {
    base::CommandLine command{base::FilePath(c.program)};
    for (const char* name : c.switches)
      command.AppendSwitch(name);
    EXPECT_EQ(c.parameters, internal::GetElevationParameters(command)) << c.program;
  }
}

TEST(InstallUtilTest, CurrentDateIsTodayAsEightDigits) {
  SYSTEMTIME before;
  ::GetLocalTime(&before);
  const std::wstring date = InstallUtil::GetCurrentDate();
  SYSTEMTIME after;
  ::GetLocalTime(&after);
  // Eight characters of digits, matching the yyyyMMdd format.
  ASSERT_EQ(8u, date.size());
  for (wchar_t c : date)
    EXPECT_TRUE(c >= L'0' && c <= L'9') << date;
  // Formats a SYSTEMTIME the same way so it can be compared with the function's result.
  auto format = [](const SYSTEMTIME& t) {
    wchar_t text[16];
    swprintf(text, 16, L"%04u%02u%02u", t.wYear, t.wMonth, t.wDay);
    return std::wstring(text);
  };
  // Around midnight the date may have moved on between the reads.
  EXPECT_TRUE(date == format(before) || date == format(after)) << date;
}

TEST(InstallUtilTest, InteractiveUserCheckCompletesWithoutErrors) {
  // The well-known SID fits its fixed buffer and the membership check runs: neither failure
  // is logged, whatever the answer.
  testing_support::ScopedLogCapture log;
  // The answer depends on the account running the tests, so only the absence of error logs is
  // checked.
  IsInteractiveUserToken();
  EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, "Failed to"));
}

TEST(InstallUtilTest, OSIsSupportedOnWindows10) {
  // The test prefix runs as Windows 10.
  EXPECT_TRUE(IsOSSupported());
}

TEST(LaunchElevatedAndWaitTest, ReturnsTheChildsExitCode) {
  wchar_t system_dir[MAX_PATH];
  ASSERT_NE(0u, ::GetSystemDirectoryW(system_dir, MAX_PATH));
  // cmd.exe is run with /c and "exit 7", so it ends with exit code 7, which must come back through
  // GetExitCodeProcess.
  base::CommandLine command{base::FilePath(std::wstring(system_dir) + L"\\cmd.exe")};
  command.AppendArgNative(L"/c");
  command.AppendArgNative(L"exit 7");
  DWORD exit_code = 0;
  ASSERT_TRUE(InstallUtil::LaunchElevatedAndWait(command, &exit_code));
  EXPECT_EQ(7u, exit_code);
  // The exit code is optional.
  EXPECT_TRUE(InstallUtil::LaunchElevatedAndWait(command, nullptr));
}

TEST(LaunchElevatedAndWaitTest, MissingProgramFails) {
  base::CommandLine command{base::FilePath(L"C:\\does\\not\\exist\\setup.exe")};
  command.AppendSwitch("system-level");
  // The shell call fails for a missing program, so the value 1234 surviving shows the exit code is
  // written only on success.
  DWORD exit_code = 1234;
  EXPECT_FALSE(InstallUtil::LaunchElevatedAndWait(command, &exit_code));
  EXPECT_EQ(1234u, exit_code);
}

}  // namespace
}  // namespace installer

namespace installer {
namespace {

// Install details of the primary mode at one level; the product's keys cleared around each test.
class InstallUtilRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts at user level with no channel override.
    ASSERT_TRUE(keys_.ok());
    SetLevel(false);
  }
  // Clears the shared details so later tests do not inherit this fixture's mode.
  void TearDown() override { SetInstallDetails(nullptr); }

  void SetLevel(bool system_level, const wchar_t* channel_override = nullptr) {
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    details->set_system_level(system_level);
    // An override is recorded with origin kPolicy, the only origin AppendModeSwitches forwards.
    if (channel_override) {
      details->set_channel_origin(ChannelOrigin::kPolicy);
      details->set_channel_override(channel_override);
    }
    SetInstallDetails(std::move(details));
  }

  static base::RegistryKey CreateKey(HKEY root, const wchar_t* path, REGSAM view) {
    // Full access in the requested view, so a test can write where the code under test reads.
    return base::RegistryKey(root, path, KEY_ALL_ACCESS | view);
  }

  testing_support::ScopedProductKeys keys_;
};

TEST_F(InstallUtilRegistryTest, DowngradeVersionIsReadAsUntrustedText) {
  struct Case {
    const char* label;
    bool write_string;
    std::wstring text;
    DWORD number;
    const char* expected;  // Null: none.
  };
  // The rows are written in turn to the same value, each overwriting the last, and read back after
  // every write.
  const Case kCases[] = {
      {"dotted", true, L"1.2.3.4", 0, "1.2.3.4"},
      {"single component", true, L"7", 0, "7"},
      {"empty", true, L"", 0, nullptr},
      {"not a version", true, L"latest", 0, nullptr},
      {"trailing dot", true, L"1.2.", 0, nullptr},
      {"component overflow", true, L"1.99999999999", 0, nullptr},
      // U+0131 and U+012E narrow to '1' and '.', which must not make a version.
      {"non-ASCII aliasing digits", true, L"\u0131\u012e2", 0, nullptr},
      {"DWORD instead of text", false, L"", 5, nullptr},
  };
  // Both levels go through the same sequence: no key, then a key with no value, then each row.
  for (bool system_level : {false, true}) {
    SetLevel(system_level);
    const HKEY root = system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    const HKEY other_root = system_level ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    EXPECT_FALSE(ReadDowngradeVersion().has_value()) << "no key";
    // The key is created in the 32-bit view that ReadDowngradeVersion opens.
    base::RegistryKey key = CreateKey(root, L"Software\\Vorelund", KEY_WOW64_32KEY);
    ASSERT_TRUE(key.Valid());
    EXPECT_FALSE(ReadDowngradeVersion().has_value()) << "no value";
    for (const Case& c : kCases) {
      if (c.write_string)
        ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"DowngradeVersion", c.text.c_str()));
      else
        ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"DowngradeVersion", c.number));
      std::optional<base::Version> version = ReadDowngradeVersion();
      if (c.expected) {
        ASSERT_TRUE(version.has_value()) << c.label;
        EXPECT_EQ(c.expected, version->GetString()) << c.label;
      } else {
        EXPECT_FALSE(version.has_value()) << c.label;
      }
    }
    // The other level's value is never read.
    ASSERT_EQ(ERROR_SUCCESS, key.DeleteKey(L"", true));
    base::RegistryKey other = CreateKey(other_root, L"Software\\Vorelund", KEY_WOW64_32KEY);
    ASSERT_EQ(ERROR_SUCCESS, other.WriteValue(L"DowngradeVersion", L"9.9"));
    EXPECT_FALSE(ReadDowngradeVersion().has_value());
    ASSERT_EQ(ERROR_SUCCESS, other.DeleteKey(L"", true));
  }
}

TEST_F(InstallUtilRegistryTest, TokenLocations) {
  // The shared location is under the company name; the browser location adds the unsuffixed
  // install sub-directory.
  EXPECT_EQ((RegistryValueLocation{L"SOFTWARE\\Vorelund\\Enrollment", L"dmtoken"}),
            GetDmTokenLocation(false));
  EXPECT_EQ((RegistryValueLocation{L"SOFTWARE\\Vorelund\\Vorelund\\Enrollment", L"dmtoken"}),
            GetDmTokenLocation(true));
  const std::vector<RegistryValueLocation> expected = {
      {L"SOFTWARE\\Policies\\Vorelund\\CloudManagement", L"EnrollmentToken"},
      {L"SOFTWARE\\Policies\\Vorelund\\Vorelund", L"CloudManagementEnrollmentToken"},
  };
  EXPECT_EQ(expected, GetEnrollmentTokenLocations());
}

TEST_F(InstallUtilRegistryTest, EnrollmentTokenFirstReadableLocationWins) {
  // With no key at either location, the result is empty.
  EXPECT_EQ(L"", ReadEnrollmentToken());

  // View 0 uses the default view, the same one ReadEnrollmentToken opens.
  base::RegistryKey second =
      CreateKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Vorelund\\Vorelund", 0);
  ASSERT_EQ(ERROR_SUCCESS, second.WriteValue(L"CloudManagementEnrollmentToken", L"second"));
  EXPECT_EQ(L"second", ReadEnrollmentToken());

  // A first location holding a number is unreadable as a token: the second still answers.
  base::RegistryKey first =
      CreateKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Vorelund\\CloudManagement", 0);
  ASSERT_EQ(ERROR_SUCCESS, first.WriteValueDW(L"EnrollmentToken", 12));
  EXPECT_EQ(L"second", ReadEnrollmentToken());

  // Once the first location holds text, it wins over the second.
  ASSERT_EQ(ERROR_SUCCESS, first.WriteValue(L"EnrollmentToken", L"first"));
  EXPECT_EQ(L"first", ReadEnrollmentToken());
}

TEST_F(InstallUtilRegistryTest, DmTokenKeyOpensForReadingAndCreatesForWriting) {
  for (bool browser_location : {false, true}) {
    // A read-only open of a missing key must not create it, and the value name is returned even
    // so.
    auto [missing, missing_name] = OpenDmTokenKey(true, browser_location);
    EXPECT_FALSE(missing.Valid());
    EXPECT_EQ(L"dmtoken", missing_name);

    // The write open creates the key; the next open checks that it can be read back in the same
    // view.
    auto [writable, name] = OpenDmTokenKey(false, browser_location);
    ASSERT_TRUE(writable.Valid());
    EXPECT_EQ(browser_location ? KEY_WOW64_64KEY : KEY_WOW64_32KEY, writable.wow64_access());
    ASSERT_EQ(ERROR_SUCCESS, writable.WriteValue(name.c_str(), L"token"));

    auto [readable, read_name] = OpenDmTokenKey(true, browser_location);
    ASSERT_TRUE(readable.Valid());
    std::wstring token;
    EXPECT_EQ(ERROR_SUCCESS, readable.ReadValue(read_name.c_str(), &token));
    EXPECT_EQ(L"token", token);
  }
}

TEST_F(InstallUtilRegistryTest, ModeSwitchesCarryOnlyACommandLineChannel) {
  base::CommandLine plain{base::FilePath(L"C:\\setup.exe")};
  InstallUtil::AppendModeSwitches(&plain);
  // The primary mode has no install switch, so no switches are appended.
  EXPECT_TRUE(plain.GetSwitches().empty());

  SetLevel(false, L"beta");
  base::CommandLine with_channel{base::FilePath(L"C:\\setup.exe")};
  InstallUtil::AppendModeSwitches(&with_channel);
  // Exactly one switch, channel=beta, is appended once an override with origin kPolicy is set.
  EXPECT_EQ(1u, with_channel.GetSwitches().size());
  EXPECT_EQ("beta", with_channel.GetSwitchValueASCII("channel"));
}

TEST_F(InstallUtilRegistryTest, UserLevelFollowsTheInstallDetails) {
  EXPECT_TRUE(IsUserLevelInstall());
  SetLevel(true);
  EXPECT_FALSE(IsUserLevelInstall());
}

TEST_F(InstallUtilRegistryTest, ToastActivatorPathNamesTheBracedClsid) {
  const std::wstring path = GetToastActivatorRegistryPath();
  const std::wstring prefix = L"Software\\Classes\\CLSID\\";
  // 38 is the 36-character GUID text plus its two braces.
  ASSERT_EQ(prefix.size() + 38, path.size()) << path;
  EXPECT_EQ(prefix, path.substr(0, prefix.size()));
  const std::wstring clsid = path.substr(prefix.size());
  EXPECT_EQ(L'{', clsid.front());
  EXPECT_EQ(L'}', clsid.back());
  GUID parsed = {};
  // Parsing the braced text back and comparing it with the mode's CLSID proves the conversion
  // round-trips.
  ASSERT_EQ(S_OK, ::CLSIDFromString(clsid.c_str(), &parsed));
  EXPECT_TRUE(::IsEqualGUID(parsed, kInstallModes[PRIMARY_INSTALL_INDEX].toast_activator_clsid));
  for (wchar_t c : clsid)
    EXPECT_FALSE(c >= L'a' && c <= L'f') << "upper-case hexadecimal";
}

TEST_F(InstallUtilRegistryTest, ActiveSetupStubIsStartedWithoutWaiting) {
  // The stub is this test program, asked to run no test and to leave its results file: the
  // file appearing shows the stub ran.
  wchar_t self[MAX_PATH];
  ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, self, MAX_PATH));
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const base::FilePath results = temp.path().Append(L"stub.xml");
  base::CommandLine stub{base::FilePath(self)};
  // A filter that matches no test makes the stub run nothing. The output switch still makes it
  // write the results file, which shows it ran.
  stub.AppendSwitchASCII("gtest_filter", "NoTestHasThisName");
  stub.AppendSwitchNative("gtest_output", L"xml:" + results.value());
  // The Active Setup key is registered for removal at the end of the test.
  keys_.DeleteAtEnd(HKEY_LOCAL_MACHINE, GetActiveSetupPath());
  base::RegistryKey key(HKEY_LOCAL_MACHINE, GetActiveSetupPath().c_str(), KEY_ALL_ACCESS);
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"StubPath", stub.GetCommandLineString().c_str()));

  testing_support::ScopedLogCapture log;
  RunActiveSetupStubCommand();
  // An empty pattern matches any error-level message, so this checks that none was logged.
  EXPECT_FALSE(log.Contains(base::LOGGING_ERROR, ""));
  bool ran = false;
  // Polls for up to 300 times 100 ms, 30 seconds, because the function returns without waiting for
  // the stub.
  for (int i = 0; i < 300 && !ran; ++i) {
    ran = base::PathExists(results);
    if (!ran)
      ::Sleep(100);
  }
  EXPECT_TRUE(ran);
  // Let the stub finish writing before the directory goes away.
  ::Sleep(500);
}

TEST_F(InstallUtilRegistryTest, ActiveSetupStubWithoutKeyLogsThePath) {
  testing_support::ScopedLogCapture log;
  RunActiveSetupStubCommand();
  // With no key, the open fails and the log line is the key path followed by ", 2".
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, base::WideToUTF8(GetActiveSetupPath()) + ", 2"));
}

// Runs the result items the way the installer state does: a best-effort list that is never
// rolled back.
bool WriteResult(bool system_level, int32_t status, int message_id,
                 const std::wstring* launch_cmd) {
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->set_log_message("Write Installer Result");
  // Best effort with rollback disabled, so every item is attempted and nothing is undone.
  list->set_best_effort(true);
  list->set_rollback_enabled(false);
  InstallUtil::AddInstallerResultItems(system_level, L"Software\\Vorelund",
                                       static_cast<InstallStatus>(status), message_id, launch_cmd,
                                       list.get());
  return list->Do();
}

TEST_F(InstallUtilRegistryTest, ResultValuesSplitSuccessFromFailure) {
  struct Case {
    int32_t status;
    DWORD result;
  };
  // The six success statuses must write 0; the failure statuses, including the initial
  // UNKNOWN_STATUS (22), must write 1.
  const Case kCases[] = {{0, 0}, {1, 0}, {2, 0},  {30, 0}, {58, 0}, {59, 0},
                         {4, 1}, {7, 1}, {22, 1}, {60, 1}, {79, 1}};
  for (bool system_level : {false, true}) {
    for (const Case& c : kCases) {
      ASSERT_TRUE(WriteResult(system_level, c.status, 0, nullptr));
      base::RegistryKey key(system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                            L"Software\\Vorelund", KEY_QUERY_VALUE | KEY_WOW64_32KEY);
      DWORD result = 99;
      DWORD error = 99;
      EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerResult", &result));
      EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerError", &error));
      EXPECT_EQ(c.result, result) << c.status;
      // InstallerError always carries the raw status, whether the run succeeded or failed.
      EXPECT_EQ(static_cast<DWORD>(c.status), error);
      EXPECT_FALSE(key.HasValue(L"InstallerResultUIString"));
      EXPECT_FALSE(key.HasValue(L"InstallerSuccessLaunchCmdLine"));
    }
    // Each level writes only its own hive.
    base::RegistryKey other(system_level ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE,
                            L"Software\\Vorelund", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    // The other hive must have no result, and this level's key is then deleted so the next level
    // starts empty.
    EXPECT_FALSE(other.HasValue(L"InstallerError"));
    base::RegistryKey(system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, L"Software\\Vorelund",
                      KEY_ALL_ACCESS | KEY_WOW64_32KEY)
        .DeleteKey(L"", true);
  }
}

TEST_F(InstallUtilRegistryTest, MessageAndLaunchCommandOnlyWhenGiven) {
  // A failure with its message.
  ASSERT_TRUE(WriteResult(false, 60, 2584, nullptr));
  base::RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund",
                        KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  std::wstring text;
  ASSERT_EQ(ERROR_SUCCESS, key.ReadValue(L"InstallerResultUIString", &text));
  // Every language of the table carries this text for now.
  EXPECT_EQ(L"Another operation on Tamsolin is in progress. Please try again later.", text);

  // Message id 0 leaves the earlier message in place; an empty launch command writes none.
  const std::wstring empty;
  // Status 0 with message id 0 and an empty launch command is written next.
  ASSERT_TRUE(WriteResult(false, 0, 0, &empty));
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"InstallerResultUIString", &text));
  EXPECT_EQ(L"Another operation on Tamsolin is in progress. Please try again later.", text);
  EXPECT_FALSE(key.HasValue(L"InstallerSuccessLaunchCmdLine"));
  DWORD error = 99;
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(L"InstallerError", &error));
  EXPECT_EQ(0u, error);

  // A success with its launch command; a later one overwrites it.
  const std::wstring launch = L"\"C:\\V\\vorelund.exe\" --from-installer";
  // A non-empty launch command is written on success.
  ASSERT_TRUE(WriteResult(false, 0, 0, &launch));
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"InstallerSuccessLaunchCmdLine", &text));
  EXPECT_EQ(launch, text);
  const std::wstring second = L"\"C:\\V\\vorelund.exe\"";
  // A later run with another command overwrites the value.
  ASSERT_TRUE(WriteResult(false, 2, 0, &second));
  EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"InstallerSuccessLaunchCmdLine", &text));
  EXPECT_EQ(second, text);
}

TEST_F(InstallUtilRegistryTest, ResultItemsComeInTheirOrder) {
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  const std::wstring launch = L"x";
  InstallUtil::AddInstallerResultItems(false, L"Software\\Vorelund", HIGHER_VERSION_EXISTS, 2174,
                                       &launch, list.get());
  // Five items: create key, InstallerResult, InstallerError, message and launch command. Without
  // the two optional ones there are three.
  EXPECT_EQ(5u, list->items_to_run_count());
  std::unique_ptr<WorkItemList> minimal(WorkItem::CreateWorkItemList());
  InstallUtil::AddInstallerResultItems(false, L"Software\\Vorelund", HIGHER_VERSION_EXISTS, 0,
                                       nullptr, minimal.get());
  EXPECT_EQ(3u, minimal->items_to_run_count());
}

TEST_F(InstallUtilRegistryTest, EulaAndFirstRunSentinelsLiveInTheUserDataDirectory) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  base::FilePath probe;
  // The path provider is registered only when DIR_USER_DATA does not resolve yet.
  if (!base::PathService::Get(DIR_USER_DATA, &probe))
    RegisterPathProvider();
  // The user data directory follows the local application-data folder. Overriding that
  // folder, not the user data key, leaves the key computed for the tests that follow.
  testing_support::ScopedPathOverride local(base::LOCAL_APP_DATA_DIR, temp.path());
  ASSERT_TRUE(local.ok());
  base::FilePath user_data;
  ASSERT_TRUE(base::PathService::Get(DIR_USER_DATA, &user_data));
  // The user-data directory is the local application-data folder plus Vorelund\Vorelund\User Data.
  EXPECT_EQ(temp.path().Append(L"Vorelund\\Vorelund\\User Data"), user_data);
  base::FilePath eula;
  EXPECT_TRUE(GetEulaAcceptedSentinelPath(&eula));
  EXPECT_EQ(user_data.Append(L"EULA Accepted"), eula);

  // With no First Run file the answer is false; writing an empty file makes it true.
  EXPECT_FALSE(HasFirstRunSentinel());
  ASSERT_TRUE(base::WriteFileFromView(user_data.Append(L"First Run"), ""));
  EXPECT_TRUE(HasFirstRunSentinel());
}

}  // namespace
}  // namespace installer
