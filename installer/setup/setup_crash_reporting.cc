#include "installer/setup/setup_crash_reporting.h"

#include <windows.h>

#include <string>

#include "base/base_paths.h"
#include "base/check.h"
#include "base/crash_key.h"
#include "base/files/file_path.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "crash/client/annotation.h"
#include "crash/client/crash_key_implementation.h"
#include "crash/client/crash_reporter_client.h"
#include "crash/client/installer_crash_reporter_client.h"
#include "crash/handler/handler_main.h"
#include "installer/setup/installer_state.h"
#include "installer/util/install_details.h"
#include "installer/util/installer_logging.h"
#include "installer/util/paths/brelto_paths.h"
#include "installer/util/paths/win_path_util.h"

namespace installer {

namespace {

// The setup keys, with the capacities their readers expect.
snagwell::StringAnnotation<64> g_operation("operation");
snagwell::StringAnnotation<6> g_system_level("system-level");
snagwell::StringAnnotation<256> g_state_key("state-key");
snagwell::StringAnnotation<50> g_ap("ap");
snagwell::StringAnnotation<32> g_cohort_name("cohort-name");
snagwell::StringAnnotation<32> g_current_version("current-version");

// The setup process's crash reporter client. It holds no state, and setup ends through
// TerminateProcess, so static storage owns it for as long as the crash library can reach it.
snagwell::InstallerCrashReporterClient g_crash_reporter_client;

// The crash reporter client and the annotation list; made once, on first use.
void InitCrashKeyStorage() {
  static const bool initialized = [] {
    snagwell::SetCrashReporterClient(&g_crash_reporter_client);
    snagwell::InitializeCrashKeys();
    return true;
  }();
  (void)initialized;
}

// The system-level crash-dump directory: the system temporary directory, else the machine's
// "TEMP" environment value. False when neither is known.
bool GetSystemCrashDumpBase(base::FilePath* base_dir) {
  if (base::PathService::Get(base::SYSTEM_TEMP_DIR, base_dir))
    return true;
  base::RegistryKey environment(HKEY_LOCAL_MACHINE,
                                L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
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
  // What a report of this run would carry.
  std::vector<base::FilePath> attachments;
  attachments.push_back(GetInstallerLogFilePath(prefs));
  const UpdaterScope scope =
      installer_state.system_install() ? UpdaterScope::kSystem : UpdaterScope::kUser;
  for (const std::optional<base::FilePath>& path :
       {GetUpdaterLogFilePath(scope), GetUpdaterHistoryFilePath(scope)}) {
    if (path && !path->empty())
      attachments.push_back(*path);
  }
  // Setup processes start no handler of their own; the request says so.
  snagwell::StartSetupCrashHandler(true, "Brelto Installer", "", base::FilePath(), attachments);
}

void SetInitialCrashKeys(const InstallerState& installer_state) {
  InitCrashKeyStorage();
  switch (installer_state.operation()) {
    case InstallerState::SINGLE_INSTALL_OR_UPDATE:
      g_operation.Set("single-install-or-update");
      break;
    case InstallerState::UNINSTALL:
      g_operation.Set("uninstall");
      break;
    default:
      NOTREACHED();
  }
  g_system_level.Set(installer_state.system_install() ? "true" : "false");
  if (!installer_state.state_key().empty())
    g_state_key.Set(base::WideToUTF8(installer_state.state_key()));
  const InstallDetails* details = GetInstallDetailsIfSet();
  g_ap.Set(details ? base::WideToUTF8(details->update_ap()) : std::string());
  g_cohort_name.Set(details ? base::WideToUTF8(details->update_cohort_name()) : std::string());
}

void SetCrashKeysFromCommandLine(const base::CommandLine& command_line) {
  InitCrashKeyStorage();
  snagwell::SetSwitchesFromCommandLine(command_line, nullptr);
}

void SetCurrentVersionCrashKey(const base::Version& version) {
  InitCrashKeyStorage();
  if (version.IsValid())
    g_current_version.Set(version.GetString());
  else
    g_current_version.Clear();
}

bool GetSetupCrashKeyValueForTesting(const char* name, std::string* value) {
  return snagwell::GetCrashKeyValue(name, value);
}

int RunAsSnagwellHandler(const base::CommandLine& command_line, const base::FilePath& user_data_dir,
                         const char* process_type_switch, const char* user_data_dir_switch) {
  return snagwell::RunAsSnagwellHandler(command_line, user_data_dir, process_type_switch,
                                        user_data_dir_switch);
}

}  // namespace installer
