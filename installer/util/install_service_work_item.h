// InstallServiceWorkItem: the work item that installs a Windows service of the browser, or
// brings an existing one up to date, and registers it as an out-of-process COM server.
// Rollback undoes exactly what `Do` changed. The name the service is really registered
// under lives in a REG_SZ value (named after the base service name) under
// HKEY_LOCAL_MACHINE\`registry_path` in the 32-bit view; when the existing service can be
// neither upgraded nor replaced, the item installs a fresh one under a time-derived unique
// name, points the value at it and marks the old one for deletion.
//
//   list->AddWorkItem(std::make_unique<InstallServiceWorkItem>(
//       L"BreltoElevationService", L"Brelto Elevation Service", L"", SERVICE_DEMAND_START,
//       service_cmd_line, com_cmd_line, L"Software\\Vorelund\\Brelto", {clsid}, {iid}));
//
// Every service-control call counts its outcome (0 or the Windows error) in the sparse
// histogram "Setup.Install.SCM.<operation>.Result". Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_
#define INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "installer/util/work_item.h"

namespace installer {

class InstallServiceWorkItemImpl;

class InstallServiceWorkItem : public WorkItem {
 public:
  // Copies every argument. `start_type` is a SERVICE_*_START value; `service_cmd_line` is
  // the service process's command line (its program is quoted when written, so a path with
  // blanks names exactly one executable); the arguments of `com_service_cmd_line` become
  // the COM server's "ServiceParameters".
  InstallServiceWorkItem(const std::wstring& service_name, const std::wstring& display_name,
                         const std::wstring& description, uint32_t start_type,
                         const base::CommandLine& service_cmd_line,
                         const base::CommandLine& com_service_cmd_line,
                         const std::wstring& registry_path, const std::vector<GUID>& clsids,
                         const std::vector<GUID>& iids);
  ~InstallServiceWorkItem() override;

  // Removes the COM registration of `clsids` and `iids`, deletes the service currently
  // registered for `service_name` (marked-for-deletion counts as deleted) and its
  // service-name value. True when the service and the value are gone.
  static bool DeleteService(const std::wstring& service_name, const std::wstring& registry_path,
                            const std::vector<GUID>& clsids, const std::vector<GUID>& iids);

  // True when the AppID key of `clsid` carries a "LocalService" value.
  static bool IsComServiceInstalled(const GUID& clsid);

  // For tests: the implementation that holds the outcome flags.
  const InstallServiceWorkItemImpl& impl_for_testing() const { return *impl_; }

 protected:
  bool DoImpl() override;
  void RollbackImpl() override;

 private:
  std::unique_ptr<InstallServiceWorkItemImpl> impl_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_
