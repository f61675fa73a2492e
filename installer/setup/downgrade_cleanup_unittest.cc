#include "installer/setup/downgrade_cleanup.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/recorded_install.h"
#include "testing/recording_child.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"
#include "testing/setup_run_state.h"
#include "testing/versioned_file.h"

namespace installer {
namespace {

TEST(DowngradeCleanupFormatTest, NeedsExactlyOneOfEachPlaceholder) {
  const struct {
    const wchar_t* templ;
    const wchar_t* expected;
  } kCases[] = {
      {L"setup.exe --v=$1 --op=$2", L"setup.exe --v=1.2.3.4 --op=cleanup"},
      {L"$2 $1", L"cleanup 1.2.3.4"},
      {L"setup.exe --v=$1", L""},
      {L"setup.exe --v=$1 --w=$1 --op=$2", L""},
      {L"setup.exe", L""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected,
              FormatDowngradeCleanupCommand(c.templ, base::Version("1.2.3.4"), L"cleanup"))
        << c.templ;
  }
}

// A user-level install of kInstalled recorded in the registry, as setup leaves it, with the
// clean-up values an install stores.
class DowngradeCleanupItemsTest : public testing::Test {
 protected:
  // The recorded install's version; installed_setup() lives in the folder of this name under
  // target().
  static constexpr wchar_t kInstalled[] = L"45.0.0.0";

  // The override and the temp folder must be in place before RecordInstall writes the install's
  // record under HKEY_CURRENT_USER, so a failure of either stops the test there.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok()) << registry_.error();
    ASSERT_TRUE(temp_.IsValid());
    ASSERT_TRUE(testing_support::RecordInstall(HKEY_CURRENT_USER, target(), kInstalled));
  }
  // Clears the install details so the next test starts without those of this test's runs.
  void TearDown() override { SetInstallDetails(nullptr); }

  base::FilePath target() const { return temp_.path().Append(L"Application"); }
  base::FilePath installed_setup() const {
    return target().Append(kInstalled).Append(L"Installer").Append(L"setup.exe");
  }
  // A template running `program` (the installed setup by default).
  std::wstring Template(const wchar_t* args, base::FilePath program = base::FilePath()) const {
    // An empty `program` stands for the installed setup, and the path is quoted so that a folder
    // with spaces stays one argument.
    return L"\"" + (program.empty() ? installed_setup() : program).value() + L"\" " + args;
  }
  void StoreCleanupValues() {
    Write(L"DowngradeCleanupCommand", Template(L"--v=$1 --op=$2").c_str());
    // 41.0.2210.0 is the lowest new version that needs no clean-up: 41.0.2209.9 still gets the
    // item, while 41.0.2210.0 does not.
    Write(L"CleanInstallRequiredForVersionBelow", L"41.0.2210.0");
  }

  // The items a run (reading the registry and the disk afresh, as setup does) adds.
  size_t ItemsFor(const char* new_version) {
    // Fresh state on each call, so the count reflects the registry and the disk as they are now.
    InstallationState machine;
    InstallerState state;
    testing_support::InitializeSetupRunState(L"", &machine, &state);
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    const bool added =
        AddDowngradeCleanupItems(machine, state, base::Version(new_version), list.get());
    // The return value must agree with the list: true exactly when one item was appended.
    EXPECT_EQ(added, list->items_to_run_count() == 1u);
    return list->items_to_run_count();
  }
  void Write(const wchar_t* name, const wchar_t* value) {
    // The values go to the 32-bit view of the key, the view the header names for the template and
    // the threshold.
    base::RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund",
                          KEY_SET_VALUE | KEY_WOW64_32KEY);
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(name, value));
  }

  testing_support::ScopedRegistryOverride registry_{L"DowngradeCleanupItemsTest"};
  testing_support::ScopedTempDir temp_;
};

TEST_F(DowngradeCleanupItemsTest, OnlyAnInstallBelowTheStoredVersionGetsTheItem) {
  // Before StoreCleanupValues nothing is stored, so even a version far below any threshold gets no
  // item.
  EXPECT_EQ(0u, ItemsFor("40.0.0.0"));  // nothing stored
  StoreCleanupValues();
  const struct {
    const char* version;
    size_t items;
  } kCases[] = {
      {"40.0.0.0", 1}, {"41.0.2209.9", 1}, {"41.0.2210.0", 0}, {"41.0.2210", 0}, {"50.0", 0}};
  for (const auto& c : kCases)
    EXPECT_EQ(c.items, ItemsFor(c.version)) << c.version;

  // A threshold that does not parse as a version counts as nothing needed.
  Write(L"CleanInstallRequiredForVersionBelow", L"not a version");
  EXPECT_EQ(0u, ItemsFor("40.0.0.0"));
  Write(L"CleanInstallRequiredForVersionBelow", L"41.0.2210.0");
  // A template lacking "$2" does not format, and an empty template counts as nothing stored; both
  // give no item.
  Write(L"DowngradeCleanupCommand", Template(L"--v=$1").c_str());
  EXPECT_EQ(0u, ItemsFor("40.0.0.0"));
  Write(L"DowngradeCleanupCommand", L"");
  EXPECT_EQ(0u, ItemsFor("40.0.0.0"));
}

// The stored values belong to the install they came with: a record whose folder no longer
// holds that install (the version folder's setup gone, the install moved away, the folder
// emptied) needs no clean-up, and its command names a setup that is not there.
TEST_F(DowngradeCleanupItemsTest, AStaleRecordGetsNoItem) {
  StoreCleanupValues();
  // The intact record must first get the item, so that each 0 below comes from the staleness
  // alone.
  ASSERT_EQ(1u, ItemsFor("40.0.0.0"));
  const base::FilePath version_dir = target().Append(kInstalled);
  const base::FilePath moved = temp_.path().Append(L"Moved");
  // Rewrites the version folder with its setup, undoing both the deleted setup and the deleted
  // folder.
  const auto rewrite_version_folder = [this] {
    return testing_support::WriteInstalledVersionFolder(target(), kInstalled);
  };
  const struct {
    const char* what;
    std::function<bool()> make_stale;
    std::function<bool()> restore;
  } kCases[] = {
      {"setup.exe gone from the version folder",
       [this] { return base::DeletePath(installed_setup()); }, rewrite_version_folder},
      {"the install moved away", [&] { return base::Move(target(), moved); },
       [&] { return base::Move(moved, target()); }},
      {"the version folder gone", [&] { return base::DeletePathRecursively(version_dir); },
       rewrite_version_folder},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make_stale());
    {
      testing_support::ScopedLogCapture log;
      EXPECT_EQ(0u, ItemsFor("40.0.0.0"));
      EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "the record is stale"));
    }
    // Restoring must bring the item back before the next case, since each case starts from a
    // present install.
    ASSERT_TRUE(c.restore());
    EXPECT_EQ(1u, ItemsFor("40.0.0.0"));
  }
}

// An install still present (its browser executable in place) whose stored command names no
// setup of this product: nothing runs, rather than a missing program failing the install.
TEST_F(DowngradeCleanupItemsTest, ACommandWhoseProgramIsNotTheProductsGetsNoItem) {
  // The browser executable keeps the install present after setup.exe is deleted, so the program
  // check, not staleness, decides the cases below.
  ASSERT_TRUE(
      testing_support::WriteProductExecutable(target().Append(L"vorelund.exe"), kInstalled));
  StoreCleanupValues();
  ASSERT_EQ(1u, ItemsFor("40.0.0.0"));
  ASSERT_TRUE(base::DeletePath(installed_setup()));
  const base::FilePath text = temp_.path().Append(L"text.exe");
  // A file starting with "MZ" that holds no program, and a folder named like an executable:
  // neither may pass as the product's program.
  ASSERT_TRUE(base::WriteFileFromView(text, "MZ not a program"));
  const base::FilePath folder = temp_.path().Append(L"folder.exe");
  ASSERT_TRUE(base::CreateDirectoryTree(folder));
  // The deleted installed setup serves as the missing-program case.
  for (const base::FilePath& program : {installed_setup(), text, folder}) {
    SCOPED_TRACE(program.AsUTF8Unsafe());
    Write(L"DowngradeCleanupCommand", Template(L"--v=$1 --op=$2", program).c_str());
    testing_support::ScopedLogCapture log;
    EXPECT_EQ(0u, ItemsFor("40.0.0.0"));
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "names no setup of this product"));
  }
  // The product's own executable passes the check, so the same template naming it gets the item
  // back.
  Write(L"DowngradeCleanupCommand",
        Template(L"--v=$1 --op=$2", target().Append(L"vorelund.exe")).c_str());
  EXPECT_EQ(1u, ItemsFor("40.0.0.0"));
}

TEST_F(DowngradeCleanupItemsTest, CommandTemplateCarriesTheRunsLevelAndLogging) {
  // The empty switch list is a user-level run without verbose logging; the second list makes both
  // switches appear in the template.
  for (const wchar_t* switches : {L"", L"--system-level --verbose-logging"}) {
    InstallationState machine;
    InstallerState state;
    testing_support::InitializeSetupRunState(switches, &machine, &state);
    const std::wstring templ =
        BuildDowngradeCleanupCommand(base::FilePath(L"C:\\Program Files\\B\\setup.exe"), state);
    // The quoted program and both placeholder switches must come first, starting at index 0, in
    // this order.
    EXPECT_EQ(0u, templ.find(L"\"C:\\Program Files\\B\\setup.exe\" "
                             L"--cleanup-for-downgrade-version=$1 "
                             L"--cleanup-for-downgrade-operation=$2"))
        << templ;
    const bool system = *switches != L'\0';
    EXPECT_EQ(system, templ.find(L" --system-level") != std::wstring::npos) << templ;
    EXPECT_EQ(system, templ.ends_with(L" --verbose-logging")) << templ;
    // The added switches must bring no extra placeholders, so the template still formats, here
    // with the operation "revert".
    EXPECT_FALSE(FormatDowngradeCleanupCommand(templ, base::Version("1.0"), L"revert").empty());
  }
}

TEST(DowngradeCleanupStatusTest, AnswersByVersionAndOperation) {
  EXPECT_EQ(DOWNGRADE_CLEANUP_SUCCEEDED, GetDowngradeCleanupStatus("1.2.3.4", false));
  EXPECT_EQ(DOWNGRADE_CLEANUP_INVALID_VERSION, GetDowngradeCleanupStatus("x.y", false));
  EXPECT_EQ(DOWNGRADE_CLEANUP_INVALID_VERSION, GetDowngradeCleanupStatus("", false));
  EXPECT_EQ(DOWNGRADE_REVERT_SUCCEEDED, GetDowngradeCleanupStatus("1.2.3.4", true));
  // The trailing dot makes "1.2.3." no dotted version, so the revert reports its invalid-version
  // status.
  EXPECT_EQ(DOWNGRADE_REVERT_INVALID_VERSION, GetDowngradeCleanupStatus("1.2.3.", true));
}

// A copy of the test executable as setup.exe, which exits with its `test-exit-code`.
class DowngradeCleanupProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    ASSERT_TRUE(testing_support::InstallRecordingChild(setup_exe()));
  }
  base::FilePath setup_exe() const { return temp_.path().Append(L"setup.exe"); }
  // Builds a command whose child exits with `code`; base::CommandLine quotes the path and appends
  // the switch.
  std::wstring CommandExiting(int code) const {
    base::CommandLine command(setup_exe());
    command.AppendSwitchNative("test-exit-code", std::to_wstring(code));
    return command.GetCommandLineString();
  }

  testing_support::ScopedTempDir temp_;
};

TEST_F(DowngradeCleanupProcessTest, OnlyTheExpectedExitCodeSucceeds) {
  // 67 is the exit code the clean-up accepts and 69 the code the revert accepts. Each run rejects
  // the other's code, and 0 fails as well.
  EXPECT_TRUE(RunDowngradeCleanup(CommandExiting(67)));
  EXPECT_FALSE(RunDowngradeCleanup(CommandExiting(69)));
  EXPECT_FALSE(RunDowngradeCleanup(CommandExiting(0)));
  EXPECT_TRUE(RunDowngradeCleanupRevert(CommandExiting(69)));
  EXPECT_FALSE(RunDowngradeCleanupRevert(CommandExiting(67)));
  {
    testing_support::ScopedLogCapture log;
    // A program that cannot be started fails the run, and the error logged quotes the command.
    EXPECT_FALSE(RunDowngradeCleanup(temp_.path().Append(L"missing.exe").value()));
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to launch child process \""));
  }
}

TEST_F(DowngradeCleanupProcessTest, AnUnreadableExitCodeIsAFailure) {
  // The child first runs to its end with the code the clean-up accepts, so only the unreadable
  // exit code can explain the failure below.
  base::Process child = base::LaunchProcess(CommandExiting(67), base::LaunchOptions());
  ASSERT_TRUE(child.IsValid());
  int code = 0;
  ASSERT_TRUE(child.WaitForExit(&code));
  ASSERT_EQ(67, code);
  // A handle that may wait but not query: the exit code cannot be read.
  HANDLE sync_only = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), child.Handle(), ::GetCurrentProcess(),
                                &sync_only, SYNCHRONIZE, FALSE, 0));
  const base::Process limited(sync_only);
  DWORD probe = 0;
  // Proves the duplicated handle really cannot read the exit code before the function is judged on
  // it.
  ASSERT_FALSE(::GetExitCodeProcess(sync_only, &probe));
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(internal::WaitForDowngradeCleanupProcess(limited, L"setup.exe", false));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "could not be waited for"));
}

TEST_F(DowngradeCleanupProcessTest, TheItemCleansUpAndRevertsOnRollback) {
  // This fixture has no registry override of its own, so the test holds one for its lifetime.
  testing_support::ScopedRegistryOverride registry(L"DowngradeCleanupProcessTest");
  ASSERT_TRUE(registry.ok());
  // An install present, whose setup (the recording child, as this product's) runs.
  ASSERT_TRUE(
      testing_support::RecordInstall(HKEY_CURRENT_USER, temp_.path().Append(L"App"), L"45.0.0.0"));
  // Marking the recording child as the product's executable lets it pass the program check that
  // would otherwise drop the item.
  ASSERT_TRUE(testing_support::MarkAsProductExecutable(setup_exe(), L"45.0.0.0"));
  {
    base::RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, L"Software\\Vorelund",
                                        KEY_SET_VALUE | KEY_WOW64_32KEY));
    base::CommandLine templ(setup_exe());
    templ.AppendSwitchNative("cleanup-for-downgrade-version", L"$1");
    templ.AppendSwitchNative("cleanup-for-downgrade-operation", L"$2");
    // Exit code 67 makes the clean-up run succeed, so the list's Do returns true.
    templ.AppendSwitchNative("test-exit-code", L"67");
    ASSERT_EQ(ERROR_SUCCESS,
              key.WriteValue(L"DowngradeCleanupCommand", templ.GetCommandLineString().c_str()));
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"CleanInstallRequiredForVersionBelow", L"41.0"));
  }
  InstallationState machine;
  InstallerState state;
  testing_support::InitializeSetupRunState(L"", &machine, &state);
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  ASSERT_TRUE(AddDowngradeCleanupItems(machine, state, base::Version("40.1.2.3"), list.get()));
  EXPECT_TRUE(list->Do());
  std::vector<std::wstring> argv = testing_support::WaitForRecordedArgv(temp_.path());
  // Four arguments: the program, the two formatted switches and test-exit-code.
  ASSERT_EQ(4u, argv.size());
  EXPECT_EQ(L"--cleanup-for-downgrade-version=40.1.2.3", argv[1]);
  EXPECT_EQ(L"--cleanup-for-downgrade-operation=cleanup", argv[2]);

  // Deleting the first record makes the next wait return the revert's record rather than the
  // clean-up's.
  ASSERT_TRUE(base::DeletePath(temp_.path().Append(testing_support::kRecordingChildRecord)));
  list->Rollback();
  argv = testing_support::WaitForRecordedArgv(temp_.path());
  ASSERT_EQ(4u, argv.size());
  EXPECT_EQ(L"--cleanup-for-downgrade-operation=revert", argv[2]);
  // Clears the install details, as DowngradeCleanupItemsTest's TearDown does.
  SetInstallDetails(nullptr);
}

}  // namespace
}  // namespace installer
