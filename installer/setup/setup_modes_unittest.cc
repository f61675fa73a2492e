/*
 * Tests the helpers that `RunSetupMode` relies on and the install-or-uninstall mode. The pure
 * parsers and converters are checked with case tables, including their rejected inputs and
 * boundaries. `InstallOrUninstallModeTest` runs the mode under a redirected registry with a faked
 * administrator status. It checks three paths: the elevated relaunch of a system-level run, the
 * refusal of a relaunched copy that still lacks the rights, and the exit code of an MSI-driven
 * uninstall.
 */
#include "installer/setup/setup_modes.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/install_status.h"
#include "installer/setup/installer_state.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/initial_preferences_constants.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installer_constants.h"
#include "installer/util/paths/brelto_paths.h"
#include "testing/recording_child.h"
#include "testing/scoped_fake_administrator.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/setup_run_state.h"

namespace installer::internal {
namespace {

// The table covers a leading zero ("01" gives 1), signs, spaces, trailing characters, empty text,
// an operation of 3, a level of 2, and a value beyond int32 range.
TEST(ParseShortcutModeValuesTest, AcceptsOnlyWholeDecimalsInRange) {
  struct Case {
    const char* operation;
    const char* level;
    bool valid;
  };
  const Case kCases[] = {
      {"0", "0", true},   {"2", "1", true},
      {"1", "0", true},   {"3", "0", false},
      {"0", "2", false},  {"", "0", false},
      {"0", "", false},   {"-1", "0", false},
      {"+1", "0", false}, {" 1", "0", false},
      {"1 ", "0", false}, {"1x", "0", false},
      {"01", "1", true},  {"99999999999", "0", false},
  };
  for (const Case& c : kCases) {
    // The -1 sentinels show that a rejected pair leaves both outputs untouched.
    int32_t operation = -1;
    int32_t level = -1;
    EXPECT_EQ(c.valid, ParseShortcutModeValues(c.operation, c.level, &operation, &level))
        << "operation \"" << c.operation << "\" level \"" << c.level << "\"";
    if (c.valid) {
      // The expected value comes from std::stoi of the accepted text, so "01" must yield 1.
      EXPECT_EQ(std::stoi(c.operation), operation);
      EXPECT_EQ(std::stoi(c.level), level);
    } else {
      EXPECT_EQ(-1, operation);
      EXPECT_EQ(-1, level);
    }
  }
}

TEST(ParseDowngradeCleanupOperationTest, ExactNamesOnly) {
  // `revert` starts true, so "cleanup" has to clear it rather than leave it alone.
  bool revert = true;
  EXPECT_TRUE(ParseDowngradeCleanupOperation(L"cleanup", &revert));
  EXPECT_FALSE(revert);
  EXPECT_TRUE(ParseDowngradeCleanupOperation(L"revert", &revert));
  EXPECT_TRUE(revert);
  // Case changes, a trailing space and a mere prefix are all rejected, because only exact names
  // pass.
  for (const wchar_t* bad : {L"Revert", L"CLEANUP", L"", L"revert ", L"clean"})
    EXPECT_FALSE(ParseDowngradeCleanupOperation(bad, &revert)) << bad;
}

TEST(PeakBytesToKibTest, DividesAndSaturatesAtTwoToTheFortyOne) {
  // Integer division truncates, so 1023 bytes give 0 KiB.
  EXPECT_EQ(0, PeakBytesToKib(1023));
  EXPECT_EQ(1, PeakBytesToKib(1024));
  EXPECT_EQ(2147483647, PeakBytesToKib(uint64_t{1} << 41));
  EXPECT_EQ(2147483647, PeakBytesToKib(~uint64_t{0}));
  // (2^41 - 1) / 1024 truncates to 2^31 - 1 = 2147483647, the same value the saturation gives from
  // 2^41 up, so the result never jumps at the boundary.
  EXPECT_EQ(2147483647, PeakBytesToKib((uint64_t{1} << 41) - 1));  // 2^31 - 1 exactly.
}

// The app-container grant of `configure-browser-in-directory` reaches only the install's own
// tree: the target path itself or a directory below it, by whole path components.
TEST(IsInstallOwnedDirectoryTest, OnlyTheTargetTree) {
  const base::FilePath target(L"C:\\Program Files\\Vorelund\\Vorelund\\Application");
  struct Case {
    const wchar_t* path;
    bool owned;
  };
  // "Application2" shares the text prefix but not a whole component. The parent directory is
  // outside the tree. Mixed case matches through ASCII folding. Dot components are refused even
  // where they would resolve inside the tree, and relative or empty paths are refused as well.
  const Case kCases[] = {
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application", true},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application\\1.0.0.0", true},
      {L"c:\\program files\\vorelund\\VORELUND\\application\\1.0.0.0\\Locales", true},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application2", false},
      {L"C:\\Program Files\\Vorelund\\Vorelund", false},
      {L"C:\\Windows", false},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application\\..\\..", false},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application\\.", false},
      {L"C:\\Program Files\\Vorelund\\Vorelund\\Application\\. .", false},
      {L"Program Files\\Vorelund\\Vorelund\\Application", false},
      {L"", false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.owned, IsInstallOwnedDirectory(target, base::FilePath(c.path))) << c.path;
  // With an empty target path, no directory counts as owned.
  EXPECT_FALSE(IsInstallOwnedDirectory(base::FilePath(), base::FilePath(L"C:\\x")));
}

}  // namespace
}  // namespace installer::internal

namespace installer {
namespace {

// A system-level install or uninstall run of setup at `program` with `switches`, played by
// a standard user or an administrator.
class InstallOrUninstallModeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without the override, the run's result values would be written to the real machine registry.
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
  }
  // The run may set process-wide install details; clearing them keeps them from leaking into the
  // next test.
  void TearDown() override { SetInstallDetails(nullptr); }

  int Run(const base::FilePath& program, const std::wstring& switches, bool admin) {
    // The faked administrator status lasts only for this call.
    testing_support::ScopedFakeAdministrator administrator(admin);
    // The program path is quoted so that spaces in the temporary directory do not split it into
    // several arguments.
    const base::CommandLine command_line =
        base::CommandLine::FromString(L"\"" + program.value() + L"\" " + switches);
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    InstallationState installation_state;
    InstallerState installer_state;
    testing_support::InitializeSetupRunState(command_line, &installation_state, &installer_state);
    bool system_install = false;
    // The system level comes from the preferences, which read it from the command line; without
    // `--system-level` it stays false.
    prefs.GetBool(initial_preferences::kSystemLevel, &system_install);
    // The version is left empty because the install-or-uninstall mode does not read it.
    SetupRunInputs run{
        command_line,    prefs,          installation_state,
        installer_state, system_install, command_line.HasSwitch(switches::kUninstall),
        program,         base::Version()};
    return RunInstallOrUninstallMode(run);
  }

  // The machine's result values for the run.
  base::RegistryKey ResultKey() const {
    // KEY_WOW64_32KEY reads the 32-bit registry view, where the test expects the run to write its
    // result values.
    return base::RegistryKey(HKEY_LOCAL_MACHINE, GetClientStateKeyPath().c_str(),
                             KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  }

  testing_support::ScopedRegistryOverride registry_{L"InstallOrUninstallModeTest"};
  testing_support::ScopedTempDir temp_;
};

// A standard user's system-level run starts an elevated copy of setup with "run-as-admin"
// and exits with that copy's exit code.
TEST_F(InstallOrUninstallModeTest, AStandardUserRelaunchesSetupElevated) {
  const base::FilePath setup = temp_.path().Append(L"setup.exe");
  // The relaunched copy is a recording child that stores its argv under the temporary directory.
  ASSERT_TRUE(testing_support::InstallRecordingChild(setup));
  for (const wchar_t* switches :
       {L"--system-level --test-exit-code=7", L"--uninstall --system-level --test-exit-code=19"}) {
    // Deleting the previous record makes the wait below read this iteration's child and not the
    // last one.
    base::DeletePath(temp_.path().Append(testing_support::kRecordingChildRecord));
    // The placeholder program "s" lets the rest of the text be parsed as switches.
    const base::CommandLine asked = base::CommandLine::FromString(std::wstring(L"s ") + switches);
    // The relaunched run must pass back the child's exit code, which is the value the test asked
    // for in `test-exit-code`.
    const int expected = std::stoi(asked.GetSwitchValueNative("test-exit-code"));
    EXPECT_EQ(expected, Run(setup, switches, /*admin=*/false)) << switches;
    base::CommandLine child;
    child.InitFromArgv(testing_support::WaitForRecordedArgv(temp_.path()));
    EXPECT_TRUE(child.HasSwitch("run-as-admin")) << switches;
    EXPECT_TRUE(child.HasSwitch("system-level")) << switches;
    // The child carries `uninstall` only when the original run did.
    EXPECT_EQ(asked.HasSwitch("uninstall"), child.HasSwitch("uninstall")) << switches;
  }
}

TEST_F(InstallOrUninstallModeTest, AnElevatedCopyThatDoesNotStartGives22) {
  // The elevated copy cannot start because its executable does not exist. The run then returns
  // UNKNOWN_STATUS and writes no InstallerError.
  EXPECT_EQ(ToInt(UNKNOWN_STATUS),
            Run(temp_.path().Append(L"missing\\setup.exe"), L"--system-level", false));
  EXPECT_FALSE(ResultKey().HasValue(L"InstallerError"));
}

// The elevated copy itself, still without the rights: status 14 with message 2256 in the
// result values, and no further relaunch.
TEST_F(InstallOrUninstallModeTest, AStandardUserAfterTheRelaunchIsRefused) {
  const base::FilePath setup = temp_.path().Append(L"setup.exe");
  ASSERT_TRUE(testing_support::InstallRecordingChild(setup));
  testing_support::ScopedLogCapture log;
  // `run-as-admin` marks this run as the relaunched copy, so a non-administrator is refused
  // instead of being relaunched again.
  EXPECT_EQ(ToInt(INSUFFICIENT_RIGHTS), Run(setup, L"--system-level --run-as-admin", false));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Non admin user can not install system level"));
  DWORD error = 0;
  EXPECT_EQ(ERROR_SUCCESS, ResultKey().ReadValueDW(L"InstallerError", &error));
  EXPECT_EQ(static_cast<DWORD>(ToInt(INSUFFICIENT_RIGHTS)), error);
  std::wstring message;
  EXPECT_EQ(ERROR_SUCCESS, ResultKey().ReadValue(L"InstallerResultUIString", &message));
  // The stored UI string is the localized text for that message id, not the id itself.
  EXPECT_EQ(InstallUtil::GetLocalizedString(2256), message);
  // An empty recorded argv means no child was started.
  EXPECT_TRUE(testing_support::WaitForRecordedArgv(temp_.path()).empty());
}

// An uninstall driven by an MSI package always reports success to it; the same run without
// the package reports what happened.
TEST_F(InstallOrUninstallModeTest, AnMsiUninstallAlwaysExitsWithZero) {
  const base::FilePath setup = temp_.path().Append(L"setup.exe");
  const struct {
    const wchar_t* switches;
    int exit_code;
  } kCases[] = {
      {L"--uninstall --msi", 0},
      {L"--uninstall --system-level --msi", 0},
      {L"--uninstall", ToInt(BROWSER_NOT_INSTALLED)},
      {L"--uninstall --system-level", ToInt(BROWSER_NOT_INSTALLED)},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.exit_code, Run(setup, c.switches, /*admin=*/true)) << c.switches;
}

}  // namespace
}  // namespace installer
