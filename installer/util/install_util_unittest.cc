#include "installer/util/install_util.h"

#include <windows.h>

#include <limits>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

TEST(InstallUtilReturnCodeTest, SuccessStatusesGiveZeroOthersThemselves) {
  struct Case {
    int32_t status;
    int32_t exit_code;
  };
  const Case kCases[] = {
      {0, 0},   {1, 0},   {2, 0},   {30, 0},  {58, 0},  {59, 0},
      {3, 3},   {4, 4},   {29, 29}, {31, 31}, {57, 57}, {60, 60},
      {61, 61}, {79, 79},
      // Past the mask's range and negative values: no shift by a count outside 0..63.
      {64, 64}, {94, 94}, {122, 122}, {123, 123}, {-1, -1}, {-64, -64},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.exit_code, InstallUtil::GetInstallReturnCode(c.status)) << c.status;
    EXPECT_EQ(c.exit_code == 0, InstallUtil::IsSuccessStatus(c.status)) << c.status;
  }
}

TEST(PackGuidForInstallerTest, PacksEachGroup) {
  struct Case {
    const wchar_t* guid;
    const wchar_t* packed;
  };
  const Case kCases[] = {
      {L"12345678-9ABC-DEF0-1234-56789ABCDEF0", L"87654321CBA90FED21436587A9CBED0F"},
      {L"00000000-0000-0000-0000-000000000000", L"00000000000000000000000000000000"},
      // Only the first 36 characters are read.
      {L"12345678-9ABC-DEF0-1234-56789ABCDEF0}", L"87654321CBA90FED21436587A9CBED0F"},
      // Too short to hold a GUID: nothing, instead of reading past the text.
      {L"12345678-9ABC-DEF0-1234-56789ABCDEF", L""},
      {L"", L""},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.packed, PackGuidForInstaller(c.guid)) << c.guid;
}

TEST(BuildUninstallCommandTest, ProgramIsQuotedAndArgumentsParsed) {
  base::CommandLine command;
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
  const Case kCases[] = {
      {L"C:\\Program Files\\Vorelund\\setup.exe", {"system-level", "run-as-admin"},
       L"--system-level --run-as-admin"},
      {L"C:\\setup.exe", {"uninstall"}, L"--uninstall"},
      {L"C:\\Program Files\\setup.exe", {}, L""},
      {L"C:\\setup.exe", {}, L""},
  };
  for (const Case& c : kCases) {
    base::CommandLine command{base::FilePath(c.program)};
    for (const char* name : c.switches) command.AppendSwitch(name);
    EXPECT_EQ(c.parameters, internal::GetElevationParameters(command)) << c.program;
  }
}

TEST(InstallUtilTest, CurrentDateIsTodayAsEightDigits) {
  SYSTEMTIME before;
  ::GetLocalTime(&before);
  const std::wstring date = InstallUtil::GetCurrentDate();
  SYSTEMTIME after;
  ::GetLocalTime(&after);
  ASSERT_EQ(8u, date.size());
  for (wchar_t c : date) EXPECT_TRUE(c >= L'0' && c <= L'9') << date;
  auto format = [](const SYSTEMTIME& t) {
    wchar_t text[16];
    swprintf(text, 16, L"%04u%02u%02u", t.wYear, t.wMonth, t.wDay);
    return std::wstring(text);
  };
  // Around midnight the date may have moved on between the reads.
  EXPECT_TRUE(date == format(before) || date == format(after)) << date;
}

TEST(InstallUtilTest, OSIsSupportedOnWindows10) {
  // The test prefix runs as Windows 10.
  EXPECT_TRUE(IsOSSupported());
}

TEST(LaunchElevatedAndWaitTest, ReturnsTheChildsExitCode) {
  wchar_t system_dir[MAX_PATH];
  ASSERT_NE(0u, ::GetSystemDirectoryW(system_dir, MAX_PATH));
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
  DWORD exit_code = 1234;
  EXPECT_FALSE(InstallUtil::LaunchElevatedAndWait(command, &exit_code));
  EXPECT_EQ(1234u, exit_code);
}

}  // namespace
}  // namespace installer
