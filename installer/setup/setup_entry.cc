#include "installer/setup/setup_entry.h"

#include <memory>
#include <optional>
#include <string>

#include "base/at_exit.h"
#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/path_service.h"
#include "base/process/memory.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/com_initializer.h"
#include "base/win/handle_verifier.h"
#include "base/win/resource_exhaustion.h"
#include "base/win/win_util.h"
#include "installer/setup/install_status.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_crash_reporting.h"
#include "installer/setup/setup_install_details.h"
#include "installer/setup/setup_modes.h"
#include "installer/setup/setup_util.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/initial_preferences_constants.h"
#include "installer/util/install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/installer_constants.h"
#include "installer/util/installer_logging.h"
#include "installer/util/paths/brelto_paths.h"

namespace installer {

namespace {

constexpr int kOsNotSupportedMessageId = 2502;
constexpr int kOsErrorMessageId = 2420;

[[noreturn]] void EndProcess(int exit_code) {
  ::SetLastError(0);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
  // TerminateProcess on the current process does not return.
  ::ExitProcess(static_cast<UINT>(exit_code));
}

void DoNothingOnResourceExhaustion() {}

// Start-up from the preferences on (steps after the crash-handler split). Returns the run's
// exit code; `histograms` is disabled where the run must not write its file.
int RunSetup(base::PersistentHistogramStorage& histograms) {
  const base::CommandLine& command_line = *base::CommandLine::ForCurrentProcess();
  RegisterPathProvider();
  const InitialPreferences& prefs = InitialPreferences::ForCurrentProcess();
  InitInstallerLogging(prefs);
  VLOG(1) << "Command Line: " << command_line.GetCommandLineString();
  ConfigureInstallDetailsForSetup(command_line, prefs);

  bool system_install = false;
  prefs.GetBool(initial_preferences::kSystemLevel, &system_install);
  VLOG(1) << "system install is " << (system_install ? 1 : 0);

  InstallationState installation_state;
  installation_state.Initialize();
  InstallerState installer_state;
  installer_state.Initialize(command_line, prefs, installation_state);
  histograms.set_storage_base_dir(installer_state.target_path());
  // A run ended while it wrote its histogram file left the writer's temporary file there. An
  // uninstall writes no histogram file, and its target is a recorded directory that may hold
  // no install at all: nothing is deleted there before the uninstall has judged it.
  if (installer_state.operation() != InstallerState::UNINSTALL) {
    DeleteStaleMetricsTemporaryFiles(installer_state.target_path().Append(kSetupMetricsDir),
                                     base::Time::Now());
  }

  ConfigureCrashReportingForSetup(prefs, installer_state);
  SetInitialCrashKeys(installer_state);
  SetCrashKeysFromCommandLine(command_line);

  base::EnableTerminationOnHeapCorruption();
  base::EnableTerminationOnOutOfMemory();
  base::InstallPureCallAndInvalidParameterHandlers();
  base::DisableHandleVerifier();

  const bool is_uninstall = command_line.HasSwitch(switches::kUninstall);
  if (is_uninstall)
    histograms.Disable();

  if (!IsOSSupported()) {
    LOG(ERROR) << "Brelto only supports Windows 10 or later.";
    installer_state.WriteInstallerResult(OS_NOT_SUPPORTED, kOsNotSupportedMessageId, nullptr);
    return ToInt(OS_NOT_SUPPORTED);
  }

  base::SetResourceExhaustedHandler(&DoNothingOnResourceExhaustion);
  std::optional<base::ComInitializer> com;
  com.emplace(/*block_premature_uninit=*/false);
  base::SetResourceExhaustedHandler(nullptr);
  if (!com->Succeeded()) {
    installer_state.WriteInstallerResult(OS_ERROR, kOsErrorMessageId, nullptr);
    return ToInt(OS_ERROR);
  }

  const InstallMode& mode = GetInstallDetails().mode();
  if (!mode.supports_system_level &&
      (system_install || command_line.HasSwitch(switches::kSelfDestruct) ||
       command_line.HasSwitch(switches::kRemoveBreltoRegistration))) {
    return ToInt(SYSTEM_LEVEL_UNSUPPORTED);
  }
  if (!mode.supports_set_as_default_browser &&
      command_line.HasSwitch(switches::kRegisterBreltoBrowser)) {
    return ToInt(SYSTEM_LEVEL_UNSUPPORTED);
  }
  if (ContainsUnsupportedSwitch(command_line))
    return ToInt(UNSUPPORTED_OPTION);

  base::FilePath setup_exe;
  base::PathService::Get(base::EXE_FILE, &setup_exe);
  base::Version current_version = installer_state.GetCurrentVersion(installation_state);
  if (command_line.HasSwitch(switches::kConfigureBrowserInDirectory))
    histograms.Disable();

  SetupRunInputs run{command_line,   prefs,        installation_state, installer_state,
                     system_install, is_uninstall, setup_exe,          current_version};
  return RunSetupMode(run);
  // COM, the installer state and the installation state end here, before the at-exit
  // manager and the histogram store of the caller.
}

}  // namespace

void SetupEntry(HINSTANCE /*instance*/) {
  if (!IsCpuSupported())
    EndProcess(ToInt(CPU_NOT_SUPPORTED));

  int exit_code = 0;
  {
    // The run's histograms live in memory; at the end they are written into the install's
    // existing "SetupMetrics" folder.
    base::PersistentHistogramStorage histograms(
        "SetupMetrics", base::PersistentHistogramStorage::StorageDirManagement::kUseExisting);
    {
      base::AtExitManager at_exit;
      base::CommandLine::Init();
      const base::CommandLine& command_line = *base::CommandLine::ForCurrentProcess();
      if (command_line.GetSwitchValueASCII(switches::kProcessType) ==
          switches::kSnagwellHandlerType) {
        histograms.Disable();
        exit_code = RunAsSnagwellHandler(command_line, base::FilePath(), switches::kProcessType,
                                         switches::kUserDataDir);
      } else {
        exit_code = RunSetup(histograms);
      }
    }
  }
  EndProcess(exit_code);
}

}  // namespace installer
