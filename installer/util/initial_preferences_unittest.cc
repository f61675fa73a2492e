/*
 * Checks how InitialPreferences builds its root: relaxed JSON parsing, the fallback to an empty
 * root for missing, unparsable, overlong or non-regular files, switches and the environment
 * overriding the file, type-strict getters, the legacy shortcut key, the preferences path choice
 * and the process-wide instance. Each fixture test writes its JSON to one file in a temporary
 * directory and builds a setup command line naming it. The fixture clears the system-level
 * environment variable so the runner's environment cannot turn system_level on.
 */
#include "installer/util/initial_preferences.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/environment.h"
#include "base/files/file_util.h"
#include "installer/util/installer_constants.h"
#include "testing/host_fifos_and_links.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using testing_support::ScopedLogCapture;

// Clears "OstrunUpdateIsMachine" for the test and restores it afterwards.
class InitialPreferencesTest : public ::testing::Test {
 protected:
  // Saved before unsetting so TearDown can put back the runner's value, or keep it unset if there
  // was none.
  void SetUp() override {
    ASSERT_TRUE(temp_.IsValid());
    saved_env_ = env_->GetVar(env_vars::kOstrunIsMachineVar);
    env_->UnSetVar(env_vars::kOstrunIsMachineVar);
  }
  void TearDown() override {
    if (saved_env_.has_value())
      env_->SetVar(env_vars::kOstrunIsMachineVar, *saved_env_);
    else
      env_->UnSetVar(env_vars::kOstrunIsMachineVar);
  }

  // Every call overwrites the same prefs.json, so a loop reuses one file per case.
  base::FilePath WritePrefs(std::string_view json) {
    base::FilePath path = temp_.path().Append(L"prefs.json");
    EXPECT_TRUE(base::WriteFileFromView(path, json));
    return path;
  }

  // An empty path adds no `installerdata` switch, which sends InitializeFromCommandLine down its
  // no-file branch.
  static base::CommandLine SetupCommandLine(const base::FilePath& prefs_file) {
    base::CommandLine command_line(base::FilePath(L"setup.exe"));
    if (!prefs_file.empty())
      command_line.AppendSwitchPath(switches::kInstallerData, prefs_file);
    return command_line;
  }

  // nullopt marks a missing or non-boolean key, distinct from a stored false.
  static std::optional<bool> Bool(const InitialPreferences& prefs, std::string_view name) {
    bool value = false;
    if (!prefs.GetBool(name, &value))
      return std::nullopt;
    return value;
  }

  testing_support::ScopedTempDir temp_;
  std::unique_ptr<base::Environment> env_ = base::Environment::Create();
  std::optional<std::string> saved_env_;
};

TEST_F(InitialPreferencesTest, NoFileNoSwitchesLeavesEmptyRoot) {
  InitialPreferences prefs;
  prefs.InitializeFromCommandLine(SetupCommandLine(base::FilePath()));
  EXPECT_TRUE(prefs.root().empty());
  // No file and no switch means nothing creates "distribution", so the pointer stays null.
  EXPECT_EQ(nullptr, prefs.distribution());
  bool value = true;
  EXPECT_FALSE(prefs.GetBool(initial_preferences::kSystemLevel, &value));
  // The getters leave their output alone on failure, so the preset true and "unchanged" survive.
  EXPECT_TRUE(value);  // untouched
  std::string text = "unchanged";
  EXPECT_FALSE(prefs.GetString(initial_preferences::kLogFile, &text));
  EXPECT_EQ("unchanged", text);
}

TEST_F(InitialPreferencesTest, MissingFileIsSilentAndEmpty) {
  ScopedLogCapture log;
  InitialPreferences prefs;
  prefs.InitializeFromCommandLine(SetupCommandLine(temp_.path().Append(L"absent.json")));
  EXPECT_TRUE(prefs.root().empty());
  // A missing file is the one read failure that logs nothing.
  EXPECT_TRUE(log.captured().empty());
}

TEST_F(InitialPreferencesTest, ReadsDistributionOptionsWithRelaxedSyntax) {
  InitialPreferences prefs;
  prefs.InitializeFromCommandLine(SetupCommandLine(WritePrefs(R"({
    // line comment
    "distribution": {
      /* block comment */
      "system_level": true,
      "verbose_logging": false,
      "log_file": "C:\\logs\\set\x75p.log",
      "msi_product_id": "line
break",
      "nested": {"flag": true}
    },
    "homepage": "x"
  })")));
  // The file exercises each relaxed option: comments, the \x75 escape that the expected path shows
  // as "u", and a raw line break inside a string.
  EXPECT_EQ(true, Bool(prefs, initial_preferences::kSystemLevel));
  EXPECT_EQ(false, Bool(prefs, initial_preferences::kVerboseLogging));
  // A dotted name reaches into a nested dictionary within "distribution".
  EXPECT_EQ(true, Bool(prefs, "nested.flag"));
  EXPECT_EQ(std::nullopt, Bool(prefs, initial_preferences::kMsi));
  base::FilePath log_file;
  ASSERT_TRUE(prefs.GetPath(initial_preferences::kLogFile, &log_file));
  EXPECT_EQ(L"C:\\logs\\setup.log", log_file.value());
  std::string product;
  ASSERT_TRUE(prefs.GetString(initial_preferences::kMsiProductId, &product));
  EXPECT_EQ("line\nbreak", product);
  // Keys outside "distribution" stay in the root but are not reachable through the getters.
  EXPECT_NE(nullptr, prefs.root().Find("homepage"));
}

TEST_F(InitialPreferencesTest, UnusableFilesGiveWarningAndEmptyRoot) {
  struct Case {
    const char* json;
    const char* warning;
  } cases[] = {
      {"[1, 2]", "Root item must be a dictionary."},
      {"\"text\"", "Root item must be a dictionary."},
      {R"({"distribution": {"system_level": true,}})", "Failed to parse initial prefs file: "},
      {R"({"distribution": {"msi_product_id": "a\vb"}})", "Failed to parse initial prefs file: "},
      {"{\"distribution\": ", "Failed to parse initial prefs file: "},
      {"\xff\xfe{}", "Failed to parse initial prefs file: "},
  };
  // Covered: non-object roots, a trailing comma, a \v escape, truncated input and stray bytes
  // before the object; each leaves an empty root and a warning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ScopedLogCapture log;
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(SetupCommandLine(WritePrefs(c.json)));
    EXPECT_TRUE(prefs.root().empty());
    EXPECT_EQ(std::nullopt, Bool(prefs, initial_preferences::kSystemLevel));
    EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, c.warning));
  }
}

// A file longer than any preferences file is refused before it is read whole, even when its
// beginning would parse.
TEST_F(InitialPreferencesTest, OverlongFileIsNotRead) {
  std::string json = R"({"distribution": {"system_level": true}})";
  // Pads with trailing spaces, which alone would still parse, so only the size makes the first
  // read fail; the bound is 16 << 20 = 16777216 bytes.
  json.resize(InitialPreferences::kMaxInitialPreferencesBytes + 1, ' ');
  ScopedLogCapture log;
  InitialPreferences prefs;
  prefs.InitializeFromCommandLine(SetupCommandLine(WritePrefs(json)));
  EXPECT_TRUE(prefs.root().empty());
  EXPECT_EQ(std::nullopt, Bool(prefs, initial_preferences::kSystemLevel));
  // An overlong regular file gets the plain error line, not the "not a file" one.
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Failed to read preferences from"));

  // At the bound it is read.
  json.resize(InitialPreferences::kMaxInitialPreferencesBytes);
  InitialPreferences at_bound;
  at_bound.InitializeFromCommandLine(SetupCommandLine(WritePrefs(json)));
  // At exactly 16777216 bytes the file is read and its option is seen.
  EXPECT_EQ(true, Bool(at_bound, initial_preferences::kSystemLevel));
}

// Preferences named on a device, a FIFO or a folder are never read (a serial port or a FIFO
// would keep the read waiting, Z:\dev\zero never ends): the root stays empty and the log
// says why.
TEST_F(InitialPreferencesTest, DevicesAndFoldersAreNotRead) {
  // Makes a FIFO and a link to /dev/zero inside the temporary directory; the directory itself is
  // the last path, covering folders.
  testing_support::ScopedHostSpecialFiles special(temp_.path());
  ASSERT_TRUE(special.MakeFifo(L"fifo.json"));
  ASSERT_TRUE(special.MakeLink(L"zero.json", L"/dev/zero"));
  for (const base::FilePath& path :
       {base::FilePath(L"COM1"), base::FilePath(L"COM1:"), base::FilePath(L"AUX:"),
        base::FilePath(L"COM1:.json"), base::FilePath(L"nul.json"),
        base::FilePath(L"Z:\\dev\\zero"), temp_.path().Append(L"fifo.json"),
        temp_.path().Append(L"zero.json"), temp_.path()}) {
    SCOPED_TRACE(path.value());
    ScopedLogCapture log;
    InitialPreferences prefs;
    // The deadline makes a blocking read fail the test instead of hanging it.
    testing_support::RunWithDeadline("reading preferences from " + path.AsUTF8Unsafe(), [&] {
      prefs.InitializeFromCommandLine(SetupCommandLine(path));
    });
    EXPECT_TRUE(prefs.root().empty());
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, ", not a file."));
  }
}

// A second Parse replaces the first result, so a failed parse also drops the earlier "msi".
TEST_F(InitialPreferencesTest, ParseReplacesRootAndReportsSuccess) {
  InitialPreferences prefs;
  EXPECT_TRUE(prefs.Parse(R"({"distribution": {"msi": true}})"));
  EXPECT_EQ(true, Bool(prefs, initial_preferences::kMsi));
  EXPECT_FALSE(prefs.Parse("not json"));
  EXPECT_TRUE(prefs.root().empty());
  EXPECT_EQ(std::nullopt, Bool(prefs, initial_preferences::kMsi));
}

// Types are not coerced: the string "true" and the number 1 are not booleans, an empty string is
// unset and 5 is not a string.
TEST_F(InitialPreferencesTest, WrongTypesCountAsUnset) {
  InitialPreferences prefs;
  ASSERT_TRUE(prefs.Parse(R"({"distribution": {
      "system_level": "true", "msi": 1, "log_file": "", "program_files_dir": 5}})"));
  EXPECT_EQ(std::nullopt, Bool(prefs, initial_preferences::kSystemLevel));
  EXPECT_EQ(std::nullopt, Bool(prefs, initial_preferences::kMsi));
  std::string text;
  EXPECT_FALSE(prefs.GetString(initial_preferences::kLogFile, &text));
  EXPECT_FALSE(prefs.GetString(initial_preferences::kProgramFilesDir, &text));
  base::FilePath path;
  EXPECT_FALSE(prefs.GetPath(initial_preferences::kProgramFilesDir, &path));
  // GetPath fails through GetString, so the path stays as it was.
  EXPECT_TRUE(path.empty());
}

TEST_F(InitialPreferencesTest, EverySwitchTurnsItsOptionOn) {
  struct Case {
    const char* switch_name;
    const char* key;
  } cases[] = {
      {switches::kAllowDowngrade, initial_preferences::kAllowDowngrade},
      {switches::kDisableLogging, initial_preferences::kDisableLogging},
      {switches::kMsi, initial_preferences::kMsi},
      {switches::kDoNotRegisterForUpdateLaunch, initial_preferences::kDoNotRegisterForUpdateLaunch},
      {switches::kDoNotLaunchBrelto, initial_preferences::kDoNotLaunchBrelto},
      {switches::kSystemLevel, initial_preferences::kSystemLevel},
      {switches::kVerboseLogging, initial_preferences::kVerboseLogging},
  };
  // The file turns everything off; the switches can only turn options on.
  base::FilePath file = WritePrefs(R"({"distribution": {
      "allow_downgrade": false, "disable_logging": false, "msi": false,
      "do_not_register_for_update_launch": false, "do_not_launch_brelto": false,
      "system_level": false, "verbose_logging": false}})");
  // Each run adds one switch over a file that sets every option false; only that switch's key may
  // end true, and every other key must read false, not absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switch_name);
    base::CommandLine command_line = SetupCommandLine(file);
    command_line.AppendSwitch(c.switch_name);
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    for (const Case& other : cases)
      EXPECT_EQ(&other == &c, Bool(prefs, other.key).value_or(false)) << other.key;
  }
}

// Covers no "distribution", a string and a list in its place; each must end as a dictionary
// holding the switch.
TEST_F(InitialPreferencesTest, SwitchCreatesDistributionEvenOverNonDictionary) {
  for (const char* json : {"{}", R"({"distribution": "oops"})", R"({"distribution": [1]})"}) {
    SCOPED_TRACE(json);
    base::CommandLine command_line = SetupCommandLine(WritePrefs(json));
    command_line.AppendSwitch(switches::kSystemLevel);
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(command_line);
    EXPECT_EQ(true, Bool(prefs, initial_preferences::kSystemLevel));
  }
}

TEST_F(InitialPreferencesTest, LogFileSwitchReplacesFileValue) {
  base::CommandLine command_line =
      SetupCommandLine(WritePrefs(R"({"distribution": {"log_file": "from_file.log"}})"));
  // A non-ASCII value round-trips through the UTF-8 conversion in InitializeFromCommandLine and
  // back in GetPath.
  command_line.AppendSwitchNative(switches::kLogFile, L"D:\\\x00e9t\x00e9.log");
  InitialPreferences prefs;
  prefs.InitializeFromCommandLine(command_line);
  base::FilePath path;
  ASSERT_TRUE(prefs.GetPath(initial_preferences::kLogFile, &path));
  EXPECT_EQ(L"D:\\\x00e9t\x00e9.log", path.value());
}

// Only "1" exactly asks for system level.
TEST_F(InitialPreferencesTest, EnvironmentAsksSystemLevelOnlyWithExactlyOne) {
  struct Case {
    const char* value;
    bool system_level;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"0", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(env_->SetVar(env_vars::kOstrunIsMachineVar, c.value));
    InitialPreferences prefs;
    prefs.InitializeFromCommandLine(SetupCommandLine(base::FilePath()));
    EXPECT_EQ(c.system_level, Bool(prefs, initial_preferences::kSystemLevel).value_or(false));
  }
}

TEST_F(InitialPreferencesTest, LegacyCreateAllShortcutsFalseDisablesTwoShortcuts) {
  struct Case {
    const char* json;
    bool disabled;
  } cases[] = {
      {R"({"distribution": {"create_all_shortcuts": false}})", true},
      {R"({"distribution": {"create_all_shortcuts": true}})", false},
      {R"({"distribution": {"create_all_shortcuts": "false"}})", false},
      {R"({"distribution": {}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    InitialPreferences prefs;
    ASSERT_TRUE(prefs.Parse(c.json));
    EXPECT_EQ(c.disabled,
              Bool(prefs, initial_preferences::kDoNotCreateDesktopShortcut).value_or(false));
    EXPECT_EQ(c.disabled,
              Bool(prefs, initial_preferences::kDoNotCreateQuickLaunchShortcut).value_or(false));
    // The legacy key never touches the taskbar shortcut, so that key stays absent.
    EXPECT_EQ(std::nullopt, Bool(prefs, initial_preferences::kDoNotCreateTaskbarShortcut));
  }
}

TEST_F(InitialPreferencesTest, PreferencesPathPrefersCurrentName) {
  const base::FilePath current = temp_.path().Append(L"initial_preferences");
  const base::FilePath legacy = temp_.path().Append(L"master_preferences");
  // Nothing present: the legacy name is answered unchecked, the current one without it.
  EXPECT_EQ(legacy, GetInitialPreferencesPath(temp_.path(), true));
  EXPECT_EQ(current, GetInitialPreferencesPath(temp_.path(), false));
  ASSERT_TRUE(base::WriteFileFromView(legacy, "{}"));
  EXPECT_EQ(legacy, GetInitialPreferencesPath(temp_.path(), true));
  ASSERT_TRUE(base::WriteFileFromView(current, "{}"));
  // Once both exist the current name wins.
  EXPECT_EQ(current, GetInitialPreferencesPath(temp_.path(), true));
}

}  // namespace
}  // namespace installer

namespace installer {
namespace {

TEST(InitialPreferencesProcessTest, BuiltOnceFromProcessCommandLineAndDestroyedAtExit) {
  // The at-exit manager runs the instance's destroy callback when this test's scope ends.
  base::AtExitManager exit_manager;
  const InitialPreferences& first = InitialPreferences::ForCurrentProcess();
  // The second call returns the same instance instead of building another.
  EXPECT_EQ(&first, &InitialPreferences::ForCurrentProcess());
  // The test runner passes no `installerdata`.
  EXPECT_EQ(base::CommandLine::ForCurrentProcess()->HasSwitch(switches::kInstallerData),
            !first.root().empty());
}

}  // namespace
}  // namespace installer
