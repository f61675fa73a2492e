// File: installer/util/app_command.h
//
// AppCommand: one named command line that setup registers for the update client under the
// product's client-state key ("Software\Vorelund\Commands\<name>", 32-bit view), with four
// flags the update client reads. It builds the work items that create or delete its key and
// reads itself back from an open key.
//
//   installer::AppCommand command(L"rename-brelto-exe", rename_command_line);
//   command.set_sends_pings(true);
//   command.AddCreateAppCommandWorkItems(HKEY_LOCAL_MACHINE, list);
//
// A flag that is false is stored as the absence of its value. Thread-safety: a plain value.

#ifndef INSTALLER_UTIL_APP_COMMAND_H_
#define INSTALLER_UTIL_APP_COMMAND_H_

#include <windows.h>

#include <string>

namespace base {
class RegistryKey;
}  // namespace base

namespace installer {

class WorkItemList;

class AppCommand {
 public:
  // No name, no command line, all flags false.
  AppCommand();
  // All four flags false.
  AppCommand(const std::wstring& command_name, const std::wstring& command_line);

  // Reads "CommandLine" and the flags from the open command key `key`; the name is kept.
  // False (and nothing changed) when the key is not open or holds no readable command line.
  // A flag is true only for a value that reads as a 4-byte number other than 0.
  bool ReadFromKey(const base::RegistryKey& key);

  // Appends to `list`: create the command's key, set "CommandLine", then for each flag in the
  // order "SendsPings", "WebAccessible", "AutoRunOnOSUpgrade", "RunAsUser" set it to 1 when
  // true or delete it when false. Requires the install details.
  void AddCreateAppCommandWorkItems(HKEY root, WorkItemList* list) const;

  // Appends to `list` one item that deletes the command's key. Requires the install details.
  void AddDeleteAppCommandWorkItems(HKEY root, WorkItemList* list) const;

  // "Software\Vorelund\Commands\" + the name. Requires the install details.
  std::wstring KeyPath() const;

  const std::wstring& command_name() const { return command_name_; }
  const std::wstring& command_line() const { return command_line_; }
  void set_command_line(const std::wstring& command_line) { command_line_ = command_line; }

  bool sends_pings() const { return sends_pings_; }
  void set_sends_pings(bool value) { sends_pings_ = value; }
  bool is_web_accessible() const { return is_web_accessible_; }
  void set_is_web_accessible(bool value) { is_web_accessible_ = value; }
  bool is_auto_run_on_os_upgrade() const { return is_auto_run_on_os_upgrade_; }
  void set_is_auto_run_on_os_upgrade(bool value) { is_auto_run_on_os_upgrade_ = value; }
  bool is_run_as_user() const { return is_run_as_user_; }
  void set_is_run_as_user(bool value) { is_run_as_user_ = value; }

 private:
  std::wstring command_name_;
  std::wstring command_line_;
  bool sends_pings_ = false;
  bool is_web_accessible_ = false;
  bool is_auto_run_on_os_upgrade_ = false;
  bool is_run_as_user_ = false;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_APP_COMMAND_H_
