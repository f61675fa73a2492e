/*
 * Tests the downgrade clean-up helpers against a registry override. One test checks placeholder
 * replacement on literal templates. The fixture sets up plain per-user install details, writes the
 * two stored values, and counts the items added for a range of versions. The last test builds the
 * command template for a per-user run and for a system-level verbose run, then checks its start,
 * its switches, and that it still formats.
 */
#include "installer/setup/internal/downgrade_cleanup_items.h"

#include <windows.h>

#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/installation_state.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/scoped_registry_override.h"

namespace installer::internal {
namespace {

TEST(DowngradeCleanupFormatTest, NeedsExactlyOneOfEachPlaceholder) {
  // Only the first two templates have exactly one $1 and one $2. The others have too few
  // placeholders or one too many, so they must give an empty result.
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

class DowngradeCleanupItemsTest : public testing::Test {
 protected:
  // Details come from a bare "setup.exe" command line, so the run is per-user and reads
  // HKEY_CURRENT_USER. TearDown clears the details so no test inherits them.
  void SetUp() override {
    ASSERT_TRUE(registry_.ok());
    const base::CommandLine command_line = base::CommandLine::FromString(L"setup.exe");
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  size_t ItemsFor(const char* new_version) {
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    const bool added = AddDowngradeCleanupItems(base::Version(new_version), list.get());
    // Ties the return value to the list: true exactly when one item was added.
    EXPECT_EQ(added, list->items_to_run_count() == 1u);
    return list->items_to_run_count();
  }
  void Write(const wchar_t* name, const wchar_t* value) {
    // Writes with KEY_WOW64_32KEY, the same registry view that AddDowngradeCleanupItems opens.
    base::RegistryKey key(HKEY_CURRENT_USER, L"Software\\Vorelund",
                          KEY_SET_VALUE | KEY_WOW64_32KEY);
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(name, value));
  }

  testing_support::ScopedRegistryOverride registry_{L"DowngradeCleanupItemsTest"};
};

TEST_F(DowngradeCleanupItemsTest, OnlyAnInstallBelowTheStoredVersionGetsTheItem) {
  // Before any Write the bound is absent, so nothing is added.
  EXPECT_EQ(0u, ItemsFor("40.0.0.0"));  // nothing stored
  Write(L"DowngradeCleanupCommand", L"setup.exe --v=$1 --op=$2");
  Write(L"CleanInstallRequiredForVersionBelow", L"41.0.2210.0");
  const struct {
    const char* version;
    size_t items;
  } kCases[] = {{"40.0.0.0", 1}, {"41.0.2209.9", 1}, {"41.0.2210.0", 0}, {"41.0.2210", 0},
                {"50.0", 0}};
  for (const auto& c : kCases) EXPECT_EQ(c.items, ItemsFor(c.version)) << c.version;

  // Each step below breaks one input at a time: a bound that does not parse, a template with one
  // placeholder, then an empty template.
  Write(L"CleanInstallRequiredForVersionBelow", L"not a version");
  EXPECT_EQ(0u, ItemsFor("40.0.0.0"));
  Write(L"CleanInstallRequiredForVersionBelow", L"41.0.2210.0");
  Write(L"DowngradeCleanupCommand", L"setup.exe --v=$1");
  EXPECT_EQ(0u, ItemsFor("40.0.0.0"));
  Write(L"DowngradeCleanupCommand", L"");
  EXPECT_EQ(0u, ItemsFor("40.0.0.0"));
}

TEST_F(DowngradeCleanupItemsTest, CommandTemplateCarriesTheRunsLevelAndLogging) {
  for (const wchar_t* switches : {L"", L" --system-level --verbose-logging"}) {
    const base::CommandLine command_line =
        base::CommandLine::FromString(std::wstring(L"setup.exe") + switches);
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    ConfigureInstallDetailsForSetup(command_line, prefs);
    InstallationState machine;
    machine.Initialize();
    InstallerState state;
    state.Initialize(command_line, prefs, machine);
    const std::wstring templ =
        BuildDowngradeCleanupCommand(base::FilePath(L"C:\\Program Files\\B\\setup.exe"), state);
    EXPECT_EQ(0u, templ.find(L"\"C:\\Program Files\\B\\setup.exe\" "
                             L"--cleanup-for-downgrade-version=$1 "
                             L"--cleanup-for-downgrade-operation=$2"))
        << templ;
    // Only the second pass has switches, and it has both, so one flag tells what to expect.
    const bool system = *switches != L'\0';
    EXPECT_EQ(system, templ.find(L" --system-level") != std::wstring::npos) << templ;
    // verbose-logging is the last switch appended, hence ends_with.
    EXPECT_EQ(system, templ.ends_with(L" --verbose-logging")) << templ;
    // The built template must still hold exactly one $1 and one $2.
    EXPECT_FALSE(FormatDowngradeCleanupCommand(templ, base::Version("1.0"), L"revert").empty());
  }
}

}  // namespace
}  // namespace installer::internal
