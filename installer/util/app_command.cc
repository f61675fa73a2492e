// AppCommand: registry layout, work items and reading back of one app command.

#include "installer/util/app_command.h"

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/install_details.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"

namespace installer {

namespace {

// Names of the command key and of its values. Both the work items and ReadFromKey use these same
// names.
constexpr wchar_t kCommandsKeyName[] = L"Commands";
constexpr wchar_t kCommandLineValue[] = L"CommandLine";
constexpr wchar_t kSendsPingsValue[] = L"SendsPings";
constexpr wchar_t kWebAccessibleValue[] = L"WebAccessible";
constexpr wchar_t kAutoRunOnOSUpgradeValue[] = L"AutoRunOnOSUpgrade";
constexpr wchar_t kRunAsUserValue[] = L"RunAsUser";

// A flag is set by a readable, non-zero number; anything else (absent, text, wrong size)
// leaves it false.
bool ReadFlag(const base::RegistryKey& key, const wchar_t* name) {
  DWORD value = 0;
  // ReadValueDW fails on text or wrong-size data. So a REG_SZ "1" or a two-byte binary reads as
  // false, while a DWORD 7 reads as true.
  return key.ReadValueDW(name, &value) == ERROR_SUCCESS && value != 0;
}

}  // namespace

AppCommand::AppCommand() = default;

AppCommand::AppCommand(const std::wstring& command_name, const std::wstring& command_line)
    : command_name_(command_name), command_line_(command_line) {}

bool AppCommand::ReadFromKey(const base::RegistryKey& key) {
  if (!key.Valid()) {
    LOG(ERROR) << "Cannot initialize an AppCommand from an invalid key.";
    return false;
  }
  std::wstring command_line;
  // Read into a local first, so a failed read leaves command_line_ and all flags untouched.
  const LONG result = key.ReadValue(kCommandLineValue, &command_line);
  if (result != ERROR_SUCCESS) {
    LOG(WARNING) << "Error reading " << kCommandLineValue << " value from registry: " << result;
    return false;
  }
  command_line_ = std::move(command_line);
  // Each flag is overwritten, so a value from an earlier read of this object does not linger.
  sends_pings_ = ReadFlag(key, kSendsPingsValue);
  is_web_accessible_ = ReadFlag(key, kWebAccessibleValue);
  is_auto_run_on_os_upgrade_ = ReadFlag(key, kAutoRunOnOSUpgradeValue);
  is_run_as_user_ = ReadFlag(key, kRunAsUserValue);
  return true;
}

std::wstring AppCommand::KeyPath() const {
  // For the name "cmd" this is the client-state key path followed by "\Commands\cmd".
  return GetClientStateKeyPath() + L"\\" + kCommandsKeyName + L"\\" + command_name_;
}

void AppCommand::AddCreateAppCommandWorkItems(HKEY root, WorkItemList* list) const {
  const std::wstring key_path = KeyPath();
  // Every item uses the 32-bit registry view, so readers must open the key in that view.
  list->AddCreateRegKeyWorkItem(root, key_path, KEY_WOW64_32KEY)
      ->set_log_message("creating AppCommand registry key");
  list->AddSetRegValueWorkItem(root, key_path, KEY_WOW64_32KEY, kCommandLineValue, command_line_,
                               true)
      ->set_log_message("setting AppCommand CommandLine registry value");

  const struct {
    const wchar_t* name;
    bool value;
  } kFlags[] = {
      {kSendsPingsValue, sends_pings_},
      {kWebAccessibleValue, is_web_accessible_},
      {kAutoRunOnOSUpgradeValue, is_auto_run_on_os_upgrade_},
      {kRunAsUserValue, is_run_as_user_},
  };
  // A false flag is deleted rather than written as 0, which removes a value left by an older
  // install. With the key and the command line, this always makes 6 items.
  for (const auto& flag : kFlags) {
    if (flag.value) {
      list->AddSetRegValueWorkItem(root, key_path, KEY_WOW64_32KEY, flag.name, DWORD{1}, true);
    } else {
      list->AddDeleteRegValueWorkItem(root, key_path, KEY_WOW64_32KEY, flag.name);
    }
  }
}

void AppCommand::AddDeleteAppCommandWorkItems(HKEY root, WorkItemList* list) const {
  // One item removes the whole key along with all its values.
  list->AddDeleteRegKeyWorkItem(root, KeyPath(), KEY_WOW64_32KEY);
}

}  // namespace installer
