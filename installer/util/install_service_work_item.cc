/*
 * A thin WorkItem wrapper that forwards each operation to one InstallServiceWorkItemImpl. That
 * impl keeps the arguments and the outcome flags, so Rollback sees what DoImpl changed.
 */
#include "installer/util/install_service_work_item.h"

#include "installer/util/install_service_work_item_impl.h"

namespace installer {

InstallServiceWorkItem::InstallServiceWorkItem(
    const std::wstring& service_name, const std::wstring& display_name,
    const std::wstring& description, uint32_t start_type, const base::CommandLine& service_cmd_line,
    const base::CommandLine& com_service_cmd_line, const std::wstring& registry_path,
    const std::vector<GUID>& clsids, const std::vector<GUID>& iids)
    : impl_(std::make_unique<InstallServiceWorkItemImpl>(
          service_name, display_name, description, start_type, service_cmd_line,
          com_service_cmd_line, registry_path, clsids, iids)) {}

InstallServiceWorkItem::~InstallServiceWorkItem() = default;

bool InstallServiceWorkItem::DoImpl() {
  return impl_->DoImpl();
}

void InstallServiceWorkItem::RollbackImpl() {
  // Rollback reads the flags DoImpl set on this same impl.
  impl_->Rollback();
}

// static
bool InstallServiceWorkItem::DeleteService(const std::wstring& service_name,
                                           const std::wstring& registry_path,
                                           const std::vector<GUID>& clsids,
                                           const std::vector<GUID>& iids) {
  // Deletion uses only the name, registry path and GUIDs, so this temporary impl gets empty text,
  // empty command lines and a placeholder start type.
  InstallServiceWorkItemImpl impl(service_name, std::wstring(), std::wstring(), SERVICE_DISABLED,
                                  base::CommandLine(), base::CommandLine(), registry_path, clsids,
                                  iids);
  return impl.DeleteServiceImpl();
}

// static
bool InstallServiceWorkItem::IsComServiceInstalled(const GUID& clsid) {
  // Reads the registry only; it opens no service handle.
  return InstallServiceWorkItemImpl::IsComServiceInstalled(clsid);
}

}  // namespace installer
