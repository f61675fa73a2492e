// AppCommands: reading a product's app commands from its "Commands" key.

#include "installer/util/app_commands.h"

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"

namespace installer {

AppCommands::AppCommands() = default;
AppCommands::~AppCommands() = default;

bool AppCommands::ReadFromKey(const base::RegistryKey& key, REGSAM wow64access) {
  if (!key.Valid()) {
    LOG(ERROR) << "Cannot initialize AppCommands from an invalid key.";
    return false;
  }
  if (wow64access != 0 && wow64access != KEY_WOW64_32KEY && wow64access != KEY_WOW64_64KEY) {
    LOG(ERROR) << "Invalid wow64access supplied to AppCommands.";
    return false;
  }

  commands_.clear();
  for (base::RegistryKeyIterator it(key.Handle(), L"", wow64access); it.Valid(); it.Next()) {
    const std::wstring name = it.Name();
    base::RegistryKey command_key;
    // A name that could not be read comes back empty; opening "" would reopen the
    // "Commands" key itself, so such an entry counts as unopenable.
    const LONG result =
        name.empty() ? ERROR_INVALID_NAME
                     : command_key.Open(key.Handle(), name.c_str(), KEY_QUERY_VALUE | wow64access);
    if (result != ERROR_SUCCESS) {
      LOG(ERROR) << "Failed to open key \"" << name << "\" with last-error code " << result;
      continue;
    }
    AppCommand command(name, std::wstring());
    if (command.ReadFromKey(command_key)) {
      commands_.insert_or_assign(name, std::move(command));
    } else {
      VLOG(1) << "Skipping over key \"" << name
              << "\" as it does not appear to hold a product command.";
    }
  }
  return true;
}

void AppCommands::Clear() {
  commands_.clear();
}

const AppCommand* AppCommands::Get(const std::wstring& command_name) const {
  auto it = commands_.find(command_name);
  return it == commands_.end() ? nullptr : &it->second;
}

}  // namespace installer
