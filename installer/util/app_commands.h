// File: installer/util/app_commands.h
//
// AppCommands: the app commands of an installed product, read from its "Commands" key,
// ordered by name (code units).
//
//   installer::AppCommands commands;
//   if (commands.ReadFromKey(commands_key, KEY_WOW64_32KEY)) { ... commands.Get(name) ... }
//
// Thread-safety: a plain value.

#ifndef INSTALLER_UTIL_APP_COMMANDS_H_
#define INSTALLER_UTIL_APP_COMMANDS_H_

#include <windows.h>

#include <map>
#include <string>

#include "installer/util/app_command.h"

namespace base {
class RegistryKey;
}  // namespace base

namespace installer {

class AppCommands {
 public:
  using CommandMap = std::map<std::wstring, AppCommand>;

  AppCommands();
  ~AppCommands();

  // Replaces the commands with those under the open "Commands" key `key`, walking its subkeys
  // in the registry view `wow64access` (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY). Subkeys that
  // cannot be opened or hold no command line are skipped. False, with the commands left as
  // they were, when the key is not open or the view is not one of those three.
  bool ReadFromKey(const base::RegistryKey& key, REGSAM wow64access);

  // Empties the map.
  void Clear();

  // The command named `command_name`, or null.
  const AppCommand* Get(const std::wstring& command_name) const;

  const CommandMap& commands() const { return commands_; }

 private:
  CommandMap commands_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_APP_COMMANDS_H_
