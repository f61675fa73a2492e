/*
 * Installs and removes the elevated tracing service for a system-level install. The public
 * functions only gather process state, namely the current command line and the directory of the
 * running executable. They pass it to the internal versions, which take it as arguments so that
 * tests can supply their own. Enable and disable both run the same precondition check first and
 * return its status unchanged when it fails. Enable then registers the service with its COM class
 * and interface through a work item, and disable deletes that service and registration.
 */
#include "installer/setup/system_tracing.h"

#include <windows.h>

#include <memory>

#include "base/base_paths.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/administrator_api.h"
#include "installer/setup/install_status.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/util/install_details.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_constants.h"
#include "installer/util/installer_util_strings.h"

namespace installer {

InstallStatus CheckSystemTracingPreconditions(const InstallerState& installer_state,
                                              const base::Version& current_version) {
  return internal::CheckSystemTracingPreconditions(installer_state, current_version,
                                                   *base::CommandLine::ForCurrentProcess());
}

InstallStatus EnableSystemTracing(const InstallerState& installer_state,
                                  const base::Version& current_version) {
  base::FilePath setup_dir;
  // When the executable directory cannot be found, setup_dir is passed empty, and the developer
  // override below then keeps the installed service path.
  if (!base::PathService::Get(base::EXE_DIR, &setup_dir))
    setup_dir = base::FilePath();
  return internal::EnableSystemTracing(installer_state, current_version,
                                       *base::CommandLine::ForCurrentProcess(), setup_dir);
}

InstallStatus DisableSystemTracing(const InstallerState& installer_state,
                                   const base::Version& current_version) {
  return internal::DisableSystemTracing(installer_state, current_version,
                                        *base::CommandLine::ForCurrentProcess());
}

namespace internal {

base::FilePath GetInstallVersionDirectory(const base::FilePath& target_path,
                                          const base::FilePath& directory) {
  // Relative paths and paths containing .. are refused before any comparison, so a path cannot
  // reach the target only through parent references.
  if (target_path.empty() || !directory.IsAbsolute() || directory.ReferencesParent())
    return base::FilePath();
  base::FilePath version_dir = directory;
  // Names are compared ignoring case, and only one trailing Installer folder is stripped.
  if (base::FilePath::CompareEqualIgnoreCase(version_dir.BaseName().value(), L"Installer"))
    version_dir = version_dir.DirName();
  if (!base::FilePath::CompareEqualIgnoreCase(version_dir.DirName().value(), target_path.value()) ||
      !base::Version(base::WideToASCII(version_dir.BaseName().value())).IsValid()) {
    return base::FilePath();
  }
  return version_dir;
}

InstallStatus CheckSystemTracingPreconditions(const InstallerState& installer_state,
                                              const base::Version& current_version,
                                              const base::CommandLine& command_line) {
  // The developer switch skips only the per-machine install and version checks; the administrator
  // check below still applies.
  if (!command_line.HasSwitch(switches::kDeveloper) &&
      (!installer_state.system_install() || !current_version.IsValid())) {
    LOG(ERROR) << "system tracing is only supported for existing per-machine installs.";
    return INSTALL_FAILED;
  }
  if (!base::GetAdministratorApi().IsUserAnAdmin()) {
    LOG(ERROR) << "system tracing setup requires administrative rights.";
    return INSUFFICIENT_RIGHTS;
  }
  return kSystemTracingDone;
}

InstallStatus EnableSystemTracing(const InstallerState& installer_state,
                                  const base::Version& current_version,
                                  const base::CommandLine& command_line,
                                  const base::FilePath& setup_dir) {
  const InstallStatus precondition =
      CheckSystemTracingPreconditions(installer_state, current_version, command_line);
  // A precondition failure is returned as it is, so a user who is not an administrator gets
  // INSUFFICIENT_RIGHTS rather than INSTALL_FAILED.
  if (precondition != kSystemTracingDone)
    return precondition;

  base::FilePath service_exe =
      GetTracingServicePath(installer_state.target_path(), current_version);
  // Without developer, or when the setup directory is unknown, the service runs from the installed
  // version directory.
  if (command_line.HasSwitch(switches::kDeveloper) && !setup_dir.empty()) {
    // The service runs as LocalSystem: its executable comes only from a version directory of
    // this install (where setup runs from, or whose "Installer" folder it runs from), never
    // from wherever a setup.exe was started.
    base::FilePath version_dir =
        GetInstallVersionDirectory(installer_state.target_path(), setup_dir);
    if (version_dir.empty()) {
      LOG(ERROR) << "--" << switches::kDeveloper << " needs setup to run from a version directory "
                 << "of the install at " << installer_state.target_path();
      return INSTALL_FAILED;
    }
    service_exe = version_dir.Append(kTracingServiceExe);
  }

  // The service starts on demand and is launched with no arguments. It is registered under the
  // state's key with one COM class and one interface.
  auto item = std::make_unique<InstallServiceWorkItem>(
      GetTracingServiceName(), GetTracingServiceDisplayName(),
      InstallUtil::GetLocalizedStringF(IDS_TRACING_SERVICE_DESCRIPTION_BASE, {GetBaseAppName()}),
      SERVICE_DEMAND_START, base::CommandLine(service_exe), base::CommandLine(),
      installer_state.state_key(), std::vector<GUID>{GetTracingServiceClsid()},
      std::vector<GUID>{GetTracingServiceIid()});
  if (item->Do())
    return kSystemTracingDone;
  // A failed Do is rolled back, so a partly created service or registration is not left behind.
  item->Rollback();
  return INSTALL_FAILED;
}

InstallStatus DisableSystemTracing(const InstallerState& installer_state,
                                   const base::Version& current_version,
                                   const base::CommandLine& command_line) {
  const InstallStatus precondition =
      CheckSystemTracingPreconditions(installer_state, current_version, command_line);
  if (precondition != kSystemTracingDone)
    return precondition;
  // Deletion uses the same service name, key, class and interface that enable registers, and any
  // deletion failure becomes INSTALL_FAILED.
  return InstallServiceWorkItem::DeleteService(GetTracingServiceName(), installer_state.state_key(),
                                               {GetTracingServiceClsid()}, {GetTracingServiceIid()})
             ? kSystemTracingDone
             : INSTALL_FAILED;
}

}  // namespace internal

}  // namespace installer
