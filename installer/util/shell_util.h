// ShellUtil: the browser's registration with the Windows shell. It builds lists of
// `RegistryEntry` records (registry_entry.h) for the browser's ProgIDs, App Paths,
// "StartMenuInternet" client key, capabilities, URL protocols and file associations, tests
// them against the registry, and writes the missing ones in one transaction under
// HKEY_CURRENT_USER (per-user install) or HKEY_LOCAL_MACHINE (system-level install).
// Per-user names carry a registration suffix so that several users' installs and a
// system-level install do not collide. It also answers whether the browser is the default
// handler, opens the default-apps settings, and registers extra URL protocols, relaunching
// setup elevated when that needs administrator rights. Finally it creates, retargets and
// removes the browser's shortcuts on the desktop, in Quick Launch, the Start menu and the
// taskbar pins (shell_util_shortcuts.cc).
//
//   ShellUtil::RegisterBreltoBrowser(exe, ShellUtil::ChooseRegistrationSuffix(exe));
//
// Everything names the product through the install details (install_details.h), which must
// be set first. Calls into the shell go through `ShellRegistrationApi`.
// Thread-safety: call from one thread; only the per-user suffix cache is process-wide.

#ifndef INSTALLER_UTIL_SHELL_UTIL_H_
#define INSTALLER_UTIL_SHELL_UTIL_H_

#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "installer/util/registry_entry.h"

namespace installer {

// One ProgID and the application behind it.
struct ProgIdRegistration {
  std::wstring prog_id;
  std::wstring description;
  std::wstring icon_path;
  int32_t icon_index = 0;
  std::wstring command_line;
  std::wstring app_id;
  std::wstring application_name;
  std::wstring application_icon_path;
  int32_t application_icon_index = 0;
  std::wstring application_description;
  std::wstring publisher_name;
  std::wstring delegate_execute_clsid;
};

// Protocol name to the ProgID (or handler value) that should handle it, in code-unit order.
using ProtocolAssociations = std::map<std::wstring, std::wstring>;

class ShellUtil {
 public:
  // The kind of test that tells whether the browser is registered under a suffix.
  enum RegistrationCheck : int32_t {
    kCheckProgId = 0,
    kCheckStartMenuInternet = 1,
    kCheckStartMenuInternetMachineOnly = 2,
  };

  enum DefaultState : int32_t {
    kDefaultServiceUnavailable = 0,
    kNotDefault = 1,
    kIsDefault = 2,
    kOtherModeIsDefault = 3,  // Another install mode of this browser is the default.
  };

  // Query types of the association service.
  enum AssociationType : int32_t {
    kFileExtension = 0,
    kUrlProtocol = 1,
  };

  ShellUtil() = delete;

  // ---- Entry lists ----------------------------------------------------------------------

  // Applies `entries` under `root` in one work-item list. Without `best_effort` a failure
  // rolls back what was written and returns false; with it nothing fails or rolls back.
  static bool AddRegistryEntries(HKEY root, const RegistryEntryList& entries, bool best_effort);
  // Whether every entry already has its effect in the hives of `look_for`: values to write
  // are present with their data, deletions are absent. An empty list is in place.
  static bool AreEntriesInPlace(const RegistryEntryList& entries, uint32_t look_for);

  // ---- Registration suffix and identifiers ----------------------------------------------

  // "." + 26 base32 characters of the MD5 of the user's SID text; computed once per process.
  static std::wstring GetUserSidSuffix();
  // "." + the Windows user name of the process.
  static std::wstring GetUserNameSuffix();
  // Whether a suffix can be used in registry key names and command lines: empty, or "."
  // followed by at most 255 characters none of which is a control character, a path or
  // key separator, or one of "*+,:;<=>?[]|/\ and the double quote.
  static bool IsValidRegistrationSuffix(const std::wstring& suffix);
  // Whether the registry names `browser_exe` as the handler registered under `suffix`. A
  // readable HKEY_CURRENT_USER command decides alone (except for the machine-only check).
  static bool CheckRegistration(const base::FilePath& browser_exe, const std::wstring& suffix,
                                RegistrationCheck check_type);
  static bool IsRegisteredAtMachineLevel(const base::FilePath& browser_exe,
                                         const std::wstring& suffix);
  // The suffix that the installed registration of `browser_exe` uses (empty at system level).
  static std::wstring GetCurrentInstallationSuffix(const base::FilePath& browser_exe);
  // The suffix to use when registering `browser_exe` now (empty at system level).
  static std::wstring ChooseRegistrationSuffix(const base::FilePath& browser_exe);
  // The base app id plus the switch-given or per-user suffix, at most 64 characters.
  static std::wstring GetAppUserModelId(bool per_user);
  // "TamsolinHTM" + suffix / "TamsolinPDF" + suffix.
  static std::wstring GetBrowserProgId(const std::wstring& suffix);
  static std::wstring GetPdfProgId(const std::wstring& suffix);
  // "Software\Clients\StartMenuInternet\" + base app name + suffix.
  static std::wstring GetStartMenuInternetKey(const std::wstring& suffix);
  // Base app name + the current installation suffix of `browser_exe`.
  static std::wstring GetRegisteredApplicationName(const base::FilePath& browser_exe);
  // `path` + "," + the index in decimal.
  static std::wstring FormatIconLocation(const base::FilePath& path, int icon_index);

  // ---- Browser registration --------------------------------------------------------------

  // Whether `browser_exe` can be written into registry values and quoted as a program:
  // absolute, with no control character and no double quote.
  static bool IsUsableExecutablePath(const base::FilePath& browser_exe);

  // Registers `browser_exe` as a web browser under `suffix` (chosen when empty). Writes
  // nothing and reports true when every entry is already in place. False when a write fails,
  // when a system-level registration is missing and the process is no administrator (nothing
  // is written), or when the executable path or the suffix could change what a key or a
  // command names.
  static bool RegisterBreltoBrowserImpl(const base::FilePath& browser_exe,
                                        const std::wstring& suffix, bool best_effort);
  static bool RegisterBreltoBrowser(const base::FilePath& browser_exe, const std::wstring& suffix);
  static bool RegisterBreltoBrowserBestEffort(const base::FilePath& browser_exe);

  // The entry builders, each appending in its fixed order.
  static void AddProgIdEntries(const ProgIdRegistration& registration, RegistryEntryList* entries);
  static void AddProgIdRegistrationEntries(const base::FilePath& browser_exe,
                                           const std::wstring& suffix, RegistryEntryList* entries);
  static void AddStartMenuInternetEntries(const base::FilePath& browser_exe,
                                          const std::wstring& suffix, RegistryEntryList* entries);
  static void AddAppPathsAndOpenWithEntries(const base::FilePath& browser_exe,
                                            const std::wstring& suffix, RegistryEntryList* entries);
  static void AddBrowserUrlSchemeEntries(const base::FilePath& browser_exe,
                                         RegistryEntryList* entries);

  // ---- Default browser and protocols -----------------------------------------------------

  // Asks the association service who handles each of `names` now.
  static DefaultState ProbeDefaultHandlers(const base::FilePath& browser_exe,
                                           const std::vector<std::wstring>& names,
                                           AssociationType type);
  // Probes "http" and "https" and records the answer in the default-browser beacons.
  static DefaultState GetDefaultBrowserState(const base::FilePath& browser_exe);
  // Registers the browser and asks the user to make it the default (settings page); when it
  // already is the default, writes the per-user associations. False when this install mode
  // may not be the default, or registration fails.
  static bool MakeBreltoDefault(const base::FilePath& browser_exe);
  // Registers the browser as the handler of the protocols of `associations`, relaunching
  // setup elevated (when `elevate`) where administrator rights are needed. False for
  // protocols or handler values that could change what a key names.
  static bool RegisterBreltoBrowserElevated(const base::FilePath& browser_exe,
                                            const std::wstring& suffix,
                                            const ProtocolAssociations& associations, bool elevate);

  // ---- OS upgrade and default state ------------------------------------------------------

  // Probes the default-browser state (which records the default-browser beacons) and
  // returns it; registers nothing itself.
  static DefaultState RegisterForOsUpgradeAndDefaults(const base::FilePath& browser_exe);

  // ---- Shortcuts -------------------------------------------------------------------------

  // Where a shortcut lives. Quick Launch and the taskbar pins have one folder for both
  // levels; batch actions skip Quick Launch at system level.
  enum ShortcutLocation : int32_t {
    kShortcutDesktop = 0,
    kShortcutQuickLaunch = 1,
    kShortcutStartMenuRoot = 2,
    kShortcutStartMenuAppsFolder = 3,  // Programs + "Tamsolin Apps" (localized).
    kShortcutTaskbarPins = 4,
    kShortcutAppShortcuts = 5,  // Application shortcuts + the application user-model id.
    kShortcutStartup = 6,
  };

  enum ShortcutLevel : int32_t {
    kCurrentUser = 1,  // The user's folders.
    kSystemLevel = 2,  // The all-users folders.
  };

  enum ShortcutOperation : int32_t {
    kCreateAlways = 0,
    // At user level, writes nothing when the all-users folder already has the shortcut.
    kCreateIfNoSystemLevel = 1,
    kReplaceExisting = 2,  // Rebuilds an existing shortcut; fails when there is none.
    kUpdateExisting = 3,   // Changes the given properties of an existing shortcut.
  };

  // A shortcut request. A field is used only when its bit is set in `options`; the setters
  // set the bit with the value.
  struct ShortcutProperties {
    enum Property : uint32_t {
      kPropertyTarget = 0x1,
      kPropertyArguments = 0x2,
      kPropertyDescription = 0x4,
      kPropertyIcon = 0x8,  // The icon file and index.
      kPropertyAppId = 0x10,
      kPropertyShortcutName = 0x20,
      kPropertyToastActivatorClsid = 0x40,
    };

    explicit ShortcutProperties(ShortcutLevel level_in);
    ShortcutProperties(const ShortcutProperties&);
    ShortcutProperties& operator=(const ShortcutProperties&);
    ~ShortcutProperties();

    void set_target(const base::FilePath& value);
    void set_arguments(const std::wstring& value);
    void set_description(const std::wstring& value);
    void set_icon(const base::FilePath& value, int32_t index);
    void set_app_id(const std::wstring& value);
    void set_shortcut_name(const std::wstring& value);
    void set_toast_activator_clsid(const GUID& value);
    void set_pin_to_taskbar(bool value) { pin_to_taskbar = value; }

    bool has(Property property) const { return (options & property) != 0; }

    ShortcutLevel level;
    base::FilePath target;
    std::wstring arguments;
    std::wstring description;
    base::FilePath icon;
    int32_t icon_index = 0;
    std::wstring app_id;
    std::wstring shortcut_name;
    GUID toast_activator_clsid = {};
    bool pin_to_taskbar = false;
    uint32_t options = 0;
  };

  // The folder of `location` for `level`. False for an unknown location, an unresolvable
  // folder, or (application shortcuts) a folder that does not exist.
  static bool GetShortcutFolder(ShortcutLocation location, ShortcutLevel level,
                                base::FilePath* path);
  // Fills the unset target, icon, app id and description of `properties` with the
  // browser's defaults; the shortcut name stays unset.
  static void FillDefaultShortcutProperties(const base::FilePath& browser_exe,
                                            ShortcutProperties* properties);
  // Creates or updates the shortcut of `properties` at `location` (desktop, Quick Launch,
  // Start menu or its apps folder only). A created shortcut with `pin_to_taskbar` is pinned
  // from Windows 10 build 17763 on; `pinned` (optional) receives whether that worked.
  static bool CreateOrUpdateShortcut(ShortcutLocation location,
                                     const ShortcutProperties& properties,
                                     ShortcutOperation operation, bool* pinned = nullptr);
  // Removes the shortcuts at `location` whose target is one of `targets` (unpins them at
  // the taskbar-pins location), then the apps folders when they end up empty. False when
  // the folder is missing or anything could not be removed. A location outside 0..6 ends
  // the process.
  static bool RemoveShortcuts(ShortcutLocation location, ShortcutLevel level,
                              const std::vector<base::FilePath>& targets);
  // RemoveShortcuts at every location, in location order, whatever fails.
  static void RemoveAllShortcuts(ShortcutLevel level, const std::vector<base::FilePath>& targets);
  // Points the shortcuts at `location` that start `old_target` with arguments at
  // `new_target` (and their icon, when it was `old_target`). A location outside 0..6 ends
  // the process.
  static bool RetargetShortcutsWithArgs(ShortcutLocation location, ShortcutLevel level,
                                        const base::FilePath& old_target,
                                        const base::FilePath& new_target);
  // Runs `action` on every ".lnk" file at `location` whose target and arguments `filter`
  // accepts. False when the folder is missing, a shortcut cannot be read, an action fails,
  // or `cancel` becomes set (the rest is then skipped). True at once for Quick Launch at
  // system level.
  static bool BatchShortcutAction(
      base::FunctionRef<bool(const base::FilePath& target, const std::wstring& arguments)> filter,
      base::FunctionRef<bool(const base::FilePath& shortcut)> action, ShortcutLocation location,
      ShortcutLevel level, const std::atomic<bool>* cancel);
};

// Opens the default-apps settings page, then (before Windows 11) its view for `protocol`.
bool ShowDefaultAppsSettingsForProtocol(const std::wstring& protocol);
// Opens the default-apps settings of the registered application `name`.
bool ShowDefaultAppsSettingsForApp(const std::wstring& name, bool per_user);
// Appends the URL-protocol handler entries of `protocol` under "Software\Classes".
void AddProtocolHandlerEntries(const std::wstring& protocol, const std::wstring& icon,
                               const std::wstring& command, RegistryEntryList* entries);
// Parses "protocol:value,protocol:value"; the first value of a protocol wins. Pairs whose
// protocol is not a URL scheme, or whose value is empty or holds a separator or control
// character, are dropped. Nullopt when no pair remains.
std::optional<ProtocolAssociations> ParseProtocolAssociations(const std::wstring& text);
// Appends one URLAssociations value per protocol of `associations`.
void AddProtocolAssociationEntries(const std::wstring& suffix,
                                   const ProtocolAssociations& associations,
                                   RegistryEntryList* entries);

}  // namespace installer

#endif  // INSTALLER_UTIL_SHELL_UTIL_H_
