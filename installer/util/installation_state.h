// File: installer/util/installation_state.h
//
// What is installed: `ProductState` reads one install level's record from the installer's
// per-product key ("Software\Vorelund" under HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER, 32-bit
// view): version, version being replaced, channel, brand, uninstall command, MSI product
// code, app commands and the update client's consent values. `InstallationState` holds the
// records of both levels. On top of them: the directory of an installed browser and the
// directory a new install at a level uses.
//
//   installer::InstallationState state;
//   state.Initialize();
//   if (const installer::ProductState* system = state.GetProductState(true)) {
//     base::Version installed = *system->version();
//   }
//
// Everything here is read from values that earlier installs (or anyone with access to the
// key) wrote: a value of the wrong type or content leaves its field empty; nothing fails the
// run. Requires the install details. Thread-safety: plain values; use from one thread.

#ifndef INSTALLER_UTIL_INSTALLATION_STATE_H_
#define INSTALLER_UTIL_INSTALLATION_STATE_H_

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/version.h"
#include "installer/util/app_commands.h"

namespace installer {

class InitialPreferences;

class ProductState {
 public:
  ProductState();
  ProductState(const ProductState&) = delete;
  ProductState& operator=(const ProductState&) = delete;
  ~ProductState();

  // Clears the record and reads it for the level; true when a valid version was found.
  bool Initialize(bool system_level);

  // Resets every field: no versions, empty strings and command line, no commands, numbers 0
  // and every flag false.
  void Clear();

  // The installed version ("pv"), or null when absent or not a dotted version.
  const base::Version* version() const { return version_.get(); }
  // The version being replaced while an update waits ("opv"), or null.
  const base::Version* old_version() const { return old_version_.get(); }
  const std::wstring& channel() const { return channel_; }
  const std::wstring& brand() const { return brand_; }
  // "oeminstall": true when present, with its text in `oem_install` when not null.
  bool GetOemInstall(std::wstring* oem_install) const;
  const base::CommandLine& uninstall_command() const { return uninstall_command_; }
  // GUID text without braces of the MSI package that installed the product, or empty.
  const std::wstring& product_guid() const { return product_guid_; }
  const AppCommands& commands() const { return commands_; }
  // "eulaaccepted": true when present, with its value in `eula_accepted` when not null.
  bool GetEulaAccepted(DWORD* eula_accepted) const;
  // "usagestats": true when present, with its value in `usagestats` when not null.
  bool GetUsageStats(DWORD* usagestats) const;
  // Installed by an MSI package ("msi" not 0, or found by display name).
  bool is_msi() const { return (flags_ & kMsi) != 0; }

 private:
  // One byte of flags, bit 0 first.
  enum Flag : uint8_t {
    kMsi = 1 << 0,
    kHasEulaAccepted = 1 << 1,
    kHasOemInstall = 1 << 2,
    kHasUsageStats = 1 << 3,
  };

  void SetFlag(Flag flag, bool on) {
    flags_ = static_cast<uint8_t>(on ? (flags_ | flag) : (flags_ & ~flag));
  }

  std::unique_ptr<base::Version> version_;
  std::unique_ptr<base::Version> old_version_;
  std::wstring channel_;
  std::wstring brand_;
  std::wstring oem_install_;
  base::CommandLine uninstall_command_;
  std::wstring product_guid_;
  AppCommands commands_;
  DWORD eula_accepted_ = 0;
  DWORD usagestats_ = 0;
  uint8_t flags_ = 0;
};

class InstallationState {
 public:
  InstallationState();
  InstallationState(const InstallationState&) = delete;
  InstallationState& operator=(const InstallationState&) = delete;
  ~InstallationState();

  // Reads the user-level record, then the system-level record.
  void Initialize();

  // The record of the level, or null when that level has no version.
  const ProductState* GetProductState(bool system_level) const;

 private:
  ProductState user_level_;
  ProductState system_level_;
};

// The MSI product code (GUID text without braces) of the machine's uninstall entry whose
// display name equals `product_name`: `candidate` when its entry matches, else the first
// entry named by a braced GUID that matches, in the default view and then the 32-bit view.
// Empty when none does.
std::wstring FindMsiProductCodeByDisplayName(const std::wstring& product_name,
                                             const std::wstring& candidate);

// Whether HKEY_LOCAL_MACHINE\...\Uninstall\`entry_name` opens in `wow64access` and its
// "DisplayName" text equals `product_name` exactly (case-sensitive). An entry name that is
// not a single key name (empty, or with a backslash) never matches.
bool UninstallEntryHasDisplayName(REGSAM wow64access, const std::wstring& entry_name,
                                  const std::wstring& product_name);

// The "Application" directory that the level's uninstall command names: its program must
// lie at <Application>\<version>\Installer\<name> and <Application> must exist. Empty when
// none is installed or the command names no such path. The record may be stale: nothing
// says the directory holds an install (see `GetInstalledBrowserDir`).
base::FilePath GetRecordedBrowserDir(bool system_level);

// The recorded directory of `GetRecordedBrowserDir` when it holds this product's install
// ("vorelund.exe", or the recorded version folder with its own Installer\setup.exe,
// installed_files.h); empty otherwise.
base::FilePath GetInstalledBrowserDir(bool system_level);

// The directory an install at the level uses: the installed browser's directory, else (system
// level only) a "program_files_dir" preference naming one of the program-files directories,
// else the level's default install directory. A recorded directory that holds no install is
// stale: it is passed over, with a warning in the log.
base::FilePath GetInstallDirectoryForLevel(bool system_level, const InitialPreferences& prefs);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALLATION_STATE_H_
