/*
 * Tests AppCommand's work items and read-back together with the AppCommands scan of the Commands
 * key, on product keys redirected by ScopedProductKeys. SetUp installs details for the primary
 * install mode, which KeyPath and the work-item builders need, and TearDown clears them. Run
 * executes a create or delete list. OpenCommand and OpenCommands open keys in the 32-bit view
 * where the items write. Cases cover all 16 flag combinations round-tripped, odd flag value types,
 * refusal of keys without a command line, invalid keys and views, and the name-ordered map.
 */
#include "installer/util/app_commands.h"

#include <windows.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"

#include "base/win/registry.h"
#include "installer/util/app_command.h"
#include "installer/util/install_details.h"
#include "installer/util/install_modes.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_product_keys.h"

namespace installer {
namespace {

// KeyPath's parent for the primary mode set in SetUp, as KeyPathIsUnderTheClientStateKey checks.
constexpr wchar_t kCommandsPath[] = L"Software\\Vorelund\\Commands";
// Indexed by bit: 0 SendsPings, 1 WebAccessible, 2 AutoRunOnOSUpgrade, 3 RunAsUser, matching the
// masks used below.
constexpr const wchar_t* kFlagNames[] = {L"SendsPings", L"WebAccessible", L"AutoRunOnOSUpgrade",
                                         L"RunAsUser"};

class AppCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.ok());
    auto details = std::make_unique<InstallDetails>();
    details->set_mode(&kInstallModes[PRIMARY_INSTALL_INDEX]);
    SetInstallDetails(std::move(details));
  }
  void TearDown() override { SetInstallDetails(nullptr); }

  static bool Run(const AppCommand& command, bool create) {
    std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
    if (create)
      command.AddCreateAppCommandWorkItems(HKEY_LOCAL_MACHINE, list.get());
    else
      command.AddDeleteAppCommandWorkItems(HKEY_LOCAL_MACHINE, list.get());
    // Answers whatever Do reports for the whole list.
    return list->Do();
  }

  // With write access the key is created when absent. Tests use that to plant keys such as "empty"
  // and "pings-only".
  static base::RegistryKey OpenCommand(const std::wstring& name, REGSAM access) {
    return base::RegistryKey(HKEY_LOCAL_MACHINE,
                             (std::wstring(kCommandsPath) + L"\\" + name).c_str(),
                             access | KEY_WOW64_32KEY);
  }

  static base::RegistryKey OpenCommands() {
    base::RegistryKey key;
    // Enumerate access is needed for AppCommands to walk the subkeys.
    key.Open(HKEY_LOCAL_MACHINE, kCommandsPath,
             KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    return key;
  }

  testing_support::ScopedProductKeys keys_;
};

TEST_F(AppCommandTest, KeyPathIsUnderTheClientStateKey) {
  EXPECT_EQ(L"Software\\Vorelund\\Commands\\rename-brelto-exe",
            AppCommand(L"rename-brelto-exe", L"x").KeyPath());
}

TEST_F(AppCommandTest, CreateItemsAreOneKeyOneCommandLineAndFourFlags) {
  AppCommand command(L"cmd", L"\"C:\\setup.exe\" --rename-brelto-exe");
  command.set_sends_pings(true);
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  command.AddCreateAppCommandWorkItems(HKEY_LOCAL_MACHINE, list.get());
  // Six items: create the key, set CommandLine, and one set-or-delete per flag. Flags that are
  // false still add a delete item.
  EXPECT_EQ(6u, list->items_to_run_count());

  std::unique_ptr<WorkItemList> delete_list(WorkItem::CreateWorkItemList());
  command.AddDeleteAppCommandWorkItems(HKEY_LOCAL_MACHINE, delete_list.get());
  EXPECT_EQ(1u, delete_list->items_to_run_count());
}

TEST_F(AppCommandTest, FlagsAreWrittenAsOneOrRemoved) {
  // An older install left every flag set; the new command keeps only the ones it has.
  {
    // Plants all four flags and an old command line, so each false flag must actively be deleted.
    base::RegistryKey old_key = OpenCommand(L"cmd", KEY_ALL_ACCESS);
    ASSERT_TRUE(old_key.Valid());
    for (const wchar_t* name : kFlagNames)
      ASSERT_EQ(ERROR_SUCCESS, old_key.WriteValueDW(name, 1));
    ASSERT_EQ(ERROR_SUCCESS, old_key.WriteValue(L"CommandLine", L"old"));
  }
  // Each mask picks one combination. For example, mask 5 (binary 0101) sets SendsPings and
  // AutoRunOnOSUpgrade, and deletes WebAccessible and RunAsUser left from the old install or the
  // previous round.
  for (int mask = 0; mask < 16; ++mask) {
    AppCommand command(L"cmd", L"new " + std::to_wstring(mask));
    command.set_sends_pings(mask & 1);
    command.set_is_web_accessible(mask & 2);
    command.set_is_auto_run_on_os_upgrade(mask & 4);
    command.set_is_run_as_user(mask & 8);
    ASSERT_TRUE(Run(command, true));

    base::RegistryKey key = OpenCommand(L"cmd", KEY_QUERY_VALUE);
    ASSERT_TRUE(key.Valid());
    std::wstring command_line;
    EXPECT_EQ(ERROR_SUCCESS, key.ReadValue(L"CommandLine", &command_line));
    EXPECT_EQ(L"new " + std::to_wstring(mask), command_line);
    for (int bit = 0; bit < 4; ++bit) {
      DWORD value = 0;
      if (mask & (1 << bit)) {
        EXPECT_EQ(ERROR_SUCCESS, key.ReadValueDW(kFlagNames[bit], &value));
        EXPECT_EQ(1u, value);
      } else {
        // Absent, not stored as 0.
        EXPECT_FALSE(key.HasValue(kFlagNames[bit])) << kFlagNames[bit] << " mask " << mask;
      }
    }

    // What was written reads back as the same command.
    AppCommands commands;
    // Reads back through AppCommands, so writer and reader are checked to agree for every
    // combination.
    ASSERT_TRUE(commands.ReadFromKey(OpenCommands(), KEY_WOW64_32KEY));
    const AppCommand* read = commands.Get(L"cmd");
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(command.command_line(), read->command_line());
    EXPECT_EQ(command.sends_pings(), read->sends_pings());
    EXPECT_EQ(command.is_web_accessible(), read->is_web_accessible());
    EXPECT_EQ(command.is_auto_run_on_os_upgrade(), read->is_auto_run_on_os_upgrade());
    EXPECT_EQ(command.is_run_as_user(), read->is_run_as_user());
  }
}

TEST_F(AppCommandTest, DeleteItemRemovesTheKey) {
  AppCommand command(L"cmd", L"x");
  command.set_is_run_as_user(true);
  ASSERT_TRUE(Run(command, true));
  ASSERT_TRUE(OpenCommand(L"cmd", KEY_QUERY_VALUE).Valid());
  ASSERT_TRUE(Run(command, false));
  // After the delete list runs, the key itself no longer opens.
  EXPECT_FALSE(OpenCommand(L"cmd", KEY_QUERY_VALUE).Valid());
}

TEST_F(AppCommandTest, FlagValuesFromAnOlderInstallAreReadSafely) {
  struct Case {
    const char* label;
    DWORD type;
    std::wstring text;  // For REG_SZ.
    DWORD number;       // For REG_DWORD.
    bool expected;
  };
  // Only a REG_DWORD other than 0 counts. A REG_SZ "1" fails ReadValueDW and so reads as false,
  // like a DWORD 0.
  const Case kCases[] = {
      {"one", REG_DWORD, L"", 1, true},      {"any non-zero", REG_DWORD, L"", 7, true},
      {"zero", REG_DWORD, L"", 0, false},    {"text", REG_SZ, L"1", 0, false},
      {"empty text", REG_SZ, L"", 0, false},
  };
  for (const Case& c : kCases) {
    base::RegistryKey key = OpenCommand(L"flagged", KEY_ALL_ACCESS);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"CommandLine", L"run"));
    if (c.type == REG_DWORD)
      ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"RunAsUser", c.number));
    else
      ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(L"RunAsUser", c.text.c_str()));
    // A two-byte binary value is no flag either.
    const WORD short_value = 1;
    ASSERT_EQ(ERROR_SUCCESS,
              key.WriteValueRaw(L"SendsPings", &short_value, sizeof(short_value), REG_BINARY));

    AppCommand command;
    // Always true here, because CommandLine is readable; only the flag values differ between
    // cases.
    ASSERT_TRUE(command.ReadFromKey(key)) << c.label;
    EXPECT_EQ(c.expected, command.is_run_as_user()) << c.label;
    // The two-byte REG_BINARY written above reads as false in every case.
    EXPECT_FALSE(command.sends_pings()) << c.label;
    EXPECT_EQ(L"run", command.command_line());
  }
}

TEST_F(AppCommandTest, KeyWithoutCommandLineIsRefusedAndChangesNothing) {
  base::RegistryKey key = OpenCommand(L"pings", KEY_ALL_ACCESS);
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"SendsPings", 5));
  AppCommand command(L"kept", L"kept line");
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(command.ReadFromKey(key));
  // The warning carries the error code of the failed read of the absent value.
  EXPECT_TRUE(
      log.Contains(base::LOGGING_WARNING, "Error reading CommandLine value from registry: 2"));
  EXPECT_EQ(L"kept", command.command_name());
  EXPECT_EQ(L"kept line", command.command_line());
  // The SendsPings value of 5 was never applied, because the read stopped at the command line.
  EXPECT_FALSE(command.sends_pings());

  // A command line of the wrong type is no command line either.
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueDW(L"CommandLine", 3));
  EXPECT_FALSE(command.ReadFromKey(key));
  EXPECT_EQ(L"kept line", command.command_line());
}

TEST_F(AppCommandTest, InvalidKeyIsRefused) {
  testing_support::ScopedLogCapture log;
  AppCommand command;
  // A default-constructed key is not open, so both readers refuse it before touching anything.
  EXPECT_FALSE(command.ReadFromKey(base::RegistryKey()));
  EXPECT_TRUE(
      log.Contains(base::LOGGING_ERROR, "Cannot initialize an AppCommand from an invalid key."));
  AppCommands commands;
  EXPECT_FALSE(commands.ReadFromKey(base::RegistryKey(), KEY_WOW64_32KEY));
  EXPECT_TRUE(
      log.Contains(base::LOGGING_ERROR, "Cannot initialize AppCommands from an invalid key."));
}

TEST_F(AppCommandTest, CommandsSkipKeysWithoutCommandLine) {
  // Created "b-first" before "a-second", yet the map below starts with "a-second".
  ASSERT_TRUE(Run(AppCommand(L"b-first", L"one"), true));
  ASSERT_TRUE(Run(AppCommand(L"a-second", L"two"), true));
  ASSERT_EQ(ERROR_SUCCESS,
            OpenCommand(L"pings-only", KEY_ALL_ACCESS).WriteValueDW(L"SendsPings", 5));
  ASSERT_TRUE(OpenCommand(L"empty", KEY_ALL_ACCESS).Valid());

  AppCommands commands;
  ASSERT_TRUE(commands.ReadFromKey(OpenCommands(), KEY_WOW64_32KEY));
  // Two commands: "pings-only" holds only a flag and "empty" holds no values, so their reads fail
  // and both are skipped.
  ASSERT_EQ(2u, commands.commands().size());
  // Ordered by name.
  EXPECT_EQ(L"a-second", commands.commands().begin()->first);
  EXPECT_EQ(L"two", commands.Get(L"a-second")->command_line());
  EXPECT_EQ(L"a-second", commands.Get(L"a-second")->command_name());
  EXPECT_EQ(L"one", commands.Get(L"b-first")->command_line());
  EXPECT_EQ(nullptr, commands.Get(L"pings-only"));

  // A later read replaces the set; a key without commands gives an empty set and success.
  ASSERT_EQ(ERROR_SUCCESS,
            base::DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, kCommandsPath, KEY_WOW64_32KEY));
  ASSERT_TRUE(OpenCommand(L"empty", KEY_ALL_ACCESS).Valid());
  EXPECT_TRUE(commands.ReadFromKey(OpenCommands(), KEY_WOW64_32KEY));
  EXPECT_TRUE(commands.commands().empty());
}

TEST_F(AppCommandTest, ViewsOtherThanTheThreeAreRefused) {
  ASSERT_TRUE(Run(AppCommand(L"cmd", L"x"), true));
  AppCommands commands;
  // A view of 0 and the 64-bit view are both accepted here and find the same command.
  ASSERT_TRUE(commands.ReadFromKey(OpenCommands(), 0));
  ASSERT_EQ(1u, commands.commands().size());
  ASSERT_TRUE(commands.ReadFromKey(OpenCommands(), KEY_WOW64_64KEY));
  ASSERT_EQ(1u, commands.commands().size());

  testing_support::ScopedLogCapture log;
  // Both view bits together are not one of the three accepted values.
  EXPECT_FALSE(commands.ReadFromKey(OpenCommands(), KEY_WOW64_32KEY | KEY_WOW64_64KEY));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Invalid wow64access supplied to AppCommands."));
  // An access right that is not a view value is refused the same way.
  EXPECT_FALSE(commands.ReadFromKey(OpenCommands(), KEY_QUERY_VALUE));
  // The map is left as it was.
  EXPECT_EQ(1u, commands.commands().size());

  // Clear empties the map that the refused reads left in place.
  commands.Clear();
  EXPECT_TRUE(commands.commands().empty());
}

}  // namespace
}  // namespace installer
