#include "installer/setup/setup_crash_reporting.h"

#include <windows.h>

#include <array>
#include <memory>
#include <string>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/crash_key.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "common/brelto_paths.h"
#include "crash/client/crash_key_implementation.h"
#include "installer/setup/installer_state.h"
#include "installer/util/install_details.h"
#include "installer/util/installer_logging.h"
#include "updater/util/win_path_util.h"

namespace installer {

namespace {

// The switch keys: how many switches the run had, and the first kMaxSwitchKeys of them.
constexpr size_t kMaxSwitchKeys = 15;
constexpr std::array<const char*, kMaxSwitchKeys> kSwitchKeyNames = {
    "switch-1",  "switch-2",  "switch-3",  "switch-4",  "switch-5",
    "switch-6",  "switch-7",  "switch-8",  "switch-9",  "switch-10",
    "switch-11", "switch-12", "switch-13", "switch-14", "switch-15"};

struct SetupCrashKeys {
  snagwell::CrashKeyStore* store = nullptr;  // Owned by the platform library once installed.
  base::CrashKey operation = nullptr;
  base::CrashKey system_level = nullptr;
  base::CrashKey state_key = nullptr;
  base::CrashKey ap = nullptr;
  base::CrashKey cohort_name = nullptr;
  base::CrashKey current_version = nullptr;
};

SetupCrashKeys& GetKeys() {
  static SetupCrashKeys keys;
  return keys;
}

// The crash-key store and the setup keys; made once, on first use.
void InitCrashKeyStorage() {
  SetupCrashKeys& keys = GetKeys();
  if (keys.store)
    return;
  auto store = std::make_unique<snagwell::CrashKeyStore>();
  keys.store = store.get();
  base::SetCrashKeyImplementation(std::move(store));
  keys.operation = base::AllocateCrashKey("operation", 64);
  keys.system_level = base::AllocateCrashKey("system-level", 32);
  keys.state_key = base::AllocateCrashKey("state-key", 256);
  keys.ap = base::AllocateCrashKey("ap", 64);
  keys.cohort_name = base::AllocateCrashKey("cohort-name", 32);
  keys.current_version = base::AllocateCrashKey("current-version", 32);
}

// Sets `key` to at most `capacity` bytes of `value`: the store rounds capacities up to its
// size classes, the keys keep the sizes their readers expect.
void SetKey(base::CrashKey key, const std::string& value, size_t capacity) {
  base::SetCrashKeyValue(key, std::string_view(value).substr(0, capacity));
}

// The system-level crash-dump directory: the system temporary directory, else the machine's
// "TEMP" environment value. False when neither is known.
bool GetSystemCrashDumpBase(base::FilePath* base_dir) {
  if (base::PathService::Get(base::SYSTEM_TEMP_DIR, base_dir))
    return true;
  base::RegistryKey environment(
      HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
      KEY_READ);
  std::wstring temp;
  if (!environment.Valid() || environment.ReadValue(L"TEMP", &temp) != ERROR_SUCCESS ||
      temp.empty()) {
    return false;
  }
  wchar_t expanded[MAX_PATH];
  DWORD length = ::ExpandEnvironmentStringsW(temp.c_str(), expanded, MAX_PATH);
  if (length == 0 || length > MAX_PATH)
    return false;
  *base_dir = base::FilePath(expanded);
  return true;
}

}  // namespace

void ConfigureCrashReportingForSetup(const InitialPreferences& prefs,
                                     const InstallerState& installer_state) {
  InitCrashKeyStorage();
  if (installer_state.system_install()) {
    base::FilePath base_dir;
    if (!GetSystemCrashDumpBase(&base_dir))
      return;
    base::PathService::OverrideAndCreateIfNeeded(DIR_CRASH_DUMPS, base_dir.Append(L"Snagwell"),
                                                 /*is_absolute=*/false, /*create=*/true);
  }
  // What a report of this run would carry. No crash handler is started for a setup process,
  // so the list has no reader yet.
  std::vector<base::FilePath> attachments;
  attachments.push_back(GetInstallerLogFilePath(prefs));
  const UpdaterScope scope =
      installer_state.system_install() ? UpdaterScope::kSystem : UpdaterScope::kUser;
  for (const std::optional<base::FilePath>& path :
       {GetUpdaterLogFilePath(scope), GetUpdaterHistoryFilePath(scope)}) {
    if (path && !path->empty())
      attachments.push_back(*path);
  }
}

void SetInitialCrashKeys(const InstallerState& installer_state) {
  InitCrashKeyStorage();
  SetupCrashKeys& keys = GetKeys();
  switch (installer_state.operation()) {
    case InstallerState::SINGLE_INSTALL_OR_UPDATE:
      SetKey(keys.operation, "single-install-or-update", 64);
      break;
    case InstallerState::UNINSTALL:
      SetKey(keys.operation, "uninstall", 64);
      break;
    default:
      NOTREACHED();
  }
  SetKey(keys.system_level, installer_state.system_install() ? "true" : "false", 6);
  if (!installer_state.state_key().empty())
    SetKey(keys.state_key, base::WideToUTF8(installer_state.state_key()), 256);
  const InstallDetails* details = GetInstallDetailsIfSet();
  SetKey(keys.ap, details ? base::WideToUTF8(details->update_ap()) : std::string(), 50);
  SetKey(keys.cohort_name,
         details ? base::WideToUTF8(details->update_cohort_name()) : std::string(), 32);
}

void SetCrashKeysFromCommandLine(const base::CommandLine& command_line) {
  InitCrashKeyStorage();
  static base::CrashKey num_switches = base::AllocateCrashKey("num-switches", 32);
  static std::array<base::CrashKey, kMaxSwitchKeys> switch_keys = [] {
    std::array<base::CrashKey, kMaxSwitchKeys> made = {};
    for (size_t i = 0; i < kMaxSwitchKeys; ++i)
      made[i] = base::AllocateCrashKey(kSwitchKeyNames[i], 64);
    return made;
  }();
  size_t count = 0;
  for (const auto& [name, value] : command_line.GetSwitches()) {
    if (count < kMaxSwitchKeys) {
      std::string text("--");
      text.append(name);
      if (!value.empty()) {
        text.push_back('=');
        text.append(base::WideToUTF8(value));
      }
      base::SetCrashKeyValue(switch_keys[count], text);
    }
    ++count;
  }
  base::SetCrashKeyValue(num_switches, std::to_string(count));
}

void SetCurrentVersionCrashKey(const base::Version& version) {
  InitCrashKeyStorage();
  if (version.IsValid())
    SetKey(GetKeys().current_version, version.GetString(), 32);
  else
    base::ClearCrashKeyValue(GetKeys().current_version);
}

bool GetSetupCrashKeyValueForTesting(const char* name, std::string* value) {
  return GetKeys().store && GetKeys().store->GetReportedValue(name, value);
}

int RunAsSnagwellHandler(const base::CommandLine& /*command_line*/,
                         const base::FilePath& /*user_data_dir*/,
                         const char* /*process_type_switch*/,
                         const char* /*user_data_dir_switch*/) {
  // The crash handler is not part of this executable yet: the personality ends at once
  // with a failure code, without touching installer state.
  return 1;
}

}  // namespace installer
