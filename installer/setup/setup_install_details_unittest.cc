/*
 * Tests how setup builds its install details from command lines parsed from strings, with initial
 * preferences initialized from each command line. The tests check the level, the mode, every
 * channel field and the product version, and that configuring replaces details installed earlier.
 * TearDown clears the process-wide details, so no test sees details that another test left behind.
 */
#include "installer/setup/setup_install_details.h"

#include <memory>
#include <string>
#include <utility>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

class SetupInstallDetailsTest : public testing::Test {
 protected:
  // Resetting to null means the global accessors in the next test find no details until that test
  // sets its own.
  void TearDown() override { SetInstallDetails(nullptr); }
};

// The level comes from the initial preferences alone, whichever way they learned it: the
// preferences file named by `installerdata` or the `system-level` switch.
TEST_F(SetupInstallDetailsTest, LevelFollowsTheSystemLevelPreference) {
  struct Case {
    const wchar_t* switches;
    // When this is null, the case adds no `installerdata` switch, so a prefs file written by an
    // earlier case is never read.
    const char* prefs_json;  // null: no `installerdata` file
    bool expected_system_level;
  };
  // The fifth case shows the switch beating a file that says false, and the last three show that
  // only a boolean "system_level" inside "distribution" counts.
  const Case kCases[] = {
      {L"", nullptr, false},
      {L"--system-level", nullptr, true},
      {L"", R"({"distribution": {"system_level": true}})", true},
      {L"", R"({"distribution": {"system_level": false}})", false},
      {L"--system-level", R"({"distribution": {"system_level": false}})", true},
      // Only a real boolean counts.
      {L"", R"({"distribution": {"system_level": "true"}})", false},
      {L"", R"({"distribution": {"system_level": 1}})", false},
      {L"", R"({"system_level": true})", false},  // outside "distribution"
  };
  // One temporary directory serves every case, and each case that has JSON rewrites the same
  // prefs.json before naming it on the command line.
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const base::FilePath prefs_file = temp.path().Append(L"prefs.json");
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.switches << " / " << (c.prefs_json ? c.prefs_json : "(none)"));
    std::wstring text = std::wstring(L"setup.exe ") + c.switches;
    if (c.prefs_json) {
      ASSERT_TRUE(base::WriteFileFromView(prefs_file, c.prefs_json));
      // The switch is quoted so that a temporary path containing spaces stays one argument when
      // FromString splits the text.
      text += L" \"--installerdata=" + prefs_file.value() + L"\"";
    }
    base::CommandLine command_line = base::CommandLine::FromString(text);
    InitialPreferences prefs;
    // The switch and the file meet here, in the preferences; MakeInstallDetailsForSetup reads the
    // level only from the preferences that this step fills.
    prefs.InitializeFromCommandLine(command_line);
    std::unique_ptr<InstallDetails> details = MakeInstallDetailsForSetup(command_line, prefs);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->system_level(), c.expected_system_level);
    // The check compares addresses, so it passes only if the details point at the table's own
    // primary entry and not at a copy of it.
    EXPECT_EQ(&details->mode(), &kInstallModes[PRIMARY_INSTALL_INDEX]);
  }
}

// This build has one unnamed channel: a `channel` switch, whatever its value, selects nothing
// and is not kept as an override.
TEST_F(SetupInstallDetailsTest, ChannelSwitchLeavesTheChannelEmpty) {
  // The list covers a named value, an empty value, a switch with no value, and a quoted value with
  // a space that sits next to another switch.
  const wchar_t* kCommandLines[] = {
      L"setup.exe",
      L"setup.exe --channel=beta",
      L"setup.exe --channel=extended",
      L"setup.exe --channel=",
      L"setup.exe --channel",
      L"setup.exe \"--channel=some value\" --system-level",
  };
  for (const wchar_t* text : kCommandLines) {
    SCOPED_TRACE(testing::Message() << text);
    base::CommandLine command_line = base::CommandLine::FromString(text);
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    std::unique_ptr<InstallDetails> details = MakeInstallDetailsForSetup(command_line, prefs);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->channel(), L"");
    // Origin kInstallMode shows that the switch was not taken as a policy channel, which is also
    // why channel_override is expected to be null.
    EXPECT_EQ(details->channel_origin(), ChannelOrigin::kInstallMode);
    EXPECT_EQ(details->channel_override(), nullptr);
    EXPECT_FALSE(details->is_extended_stable_channel());
    EXPECT_EQ(std::wstring(details->update_ap()), L"");
    EXPECT_EQ(std::wstring(details->update_cohort_name()), L"");
    // The product version is expected to match the build constant, whatever channel switch was
    // given.
    EXPECT_STREQ(details->product_version(), kProductVersion);
  }
}

TEST_F(SetupInstallDetailsTest, ConfigureInstallsTheDetailsForTheProcess) {
  // Details set earlier (user level) are replaced by the run's own.
  auto earlier = std::make_unique<InstallDetails>();
  // The earlier details are user level, so the IsSystemInstall check below can pass only if
  // Configure replaced them.
  earlier->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
  earlier->set_system_level(false);
  SetInstallDetails(std::move(earlier));

  base::CommandLine command_line = base::CommandLine::FromString(L"setup.exe --system-level");
  InitialPreferences prefs;
  prefs.InitializeFromCommandLine(command_line);
  ConfigureInstallDetailsForSetup(command_line, prefs);

  // Every check after this one reads through the global accessors, so it sees only what
  // ConfigureInstallDetailsForSetup installed.
  ASSERT_NE(GetInstallDetailsIfSet(), nullptr);
  EXPECT_TRUE(IsSystemInstall());
  EXPECT_EQ(&GetInstallDetails().mode(), &kInstallModes[PRIMARY_INSTALL_INDEX]);
  EXPECT_EQ(GetClientStateKeyPath(), L"Software\\Vorelund");
}

}  // namespace
}  // namespace installer
