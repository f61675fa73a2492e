// InstallServiceWorkItemImpl: the service-control-manager side of `InstallServiceWorkItem`
// (install, in-place upgrade, unique-name fallback, rollback, deletion) and the COM server
// registration written through its own work-item list. Thread-safety: used on one thread.

#ifndef INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_
#define INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "installer/util/work_item_list.h"

namespace installer {

// An SC_HANDLE closed with CloseServiceHandle when replaced or destroyed.
class ScopedScHandle {
 public:
  ScopedScHandle() = default;
  explicit ScopedScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScopedScHandle(ScopedScHandle&& other) noexcept : handle_(other.Take()) {}
  ScopedScHandle& operator=(ScopedScHandle&& other) noexcept {
    Set(other.Take());
    return *this;
  }
  ScopedScHandle(const ScopedScHandle&) = delete;
  ScopedScHandle& operator=(const ScopedScHandle&) = delete;
  ~ScopedScHandle() { Set(nullptr); }

  void Set(SC_HANDLE handle);
  SC_HANDLE Get() const { return handle_; }
  SC_HANDLE Take() {
    SC_HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  bool IsValid() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_ = nullptr;
};

class InstallServiceWorkItemImpl {
 public:
  // A service configuration as ChangeServiceConfigW takes it: SERVICE_NO_CHANGE numbers and
  // empty strings or dependency lists leave that field as it is.
  struct ServiceConfig {
    uint32_t type = SERVICE_NO_CHANGE;
    uint32_t start_type = SERVICE_NO_CHANGE;
    uint32_t error_control = SERVICE_NO_CHANGE;
    std::wstring binary_path;
    // A double-NUL-terminated list of names, NULs included.
    std::vector<wchar_t> dependencies;
    std::wstring display_name;

    bool operator==(const ServiceConfig& other) const = default;
  };

  InstallServiceWorkItemImpl(const std::wstring& service_name, const std::wstring& display_name,
                             const std::wstring& description, uint32_t start_type,
                             const base::CommandLine& service_cmd_line,
                             const base::CommandLine& com_service_cmd_line,
                             const std::wstring& registry_path, const std::vector<GUID>& clsids,
                             const std::vector<GUID>& iids);
  InstallServiceWorkItemImpl(const InstallServiceWorkItemImpl&) = delete;
  InstallServiceWorkItemImpl& operator=(const InstallServiceWorkItemImpl&) = delete;
  ~InstallServiceWorkItemImpl();

  // Installs or upgrades the service, then registers the COM server; true when both did.
  bool DoImpl();
  // Undoes the branch `DoImpl` took; failures are only logged.
  void Rollback();
  // Removes the COM keys, deletes the current service and the service-name value.
  bool DeleteServiceImpl();

  static bool IsComServiceInstalled(const GUID& clsid);

  // The name the service is registered under: the service-name value, or the base name
  // when the value is missing or empty.
  std::wstring GetCurrentServiceName() const;
  // The display name shown for the current service: display name + " (" + name + ")".
  std::wstring GetCurrentServiceDisplayName() const;

  bool changed_existing_service() const { return changed_existing_service_; }
  bool created_new_service() const { return created_new_service_; }
  bool previous_service_survives() const { return previous_service_survives_; }

 private:
  bool InstallOrUpgrade();
  bool InstallNewService();
  bool UpgradeInPlace();
  bool RegisterComServer();
  void DeleteComRegistration() const;

  ServiceConfig MakeDesiredConfig() const;

  bool OpenService();
  bool CreateService(const ServiceConfig& config);
  bool ChangeServiceConfig(const ServiceConfig& config);
  bool QueryServiceConfig(ServiceConfig* config);
  void SetServiceDescription();
  bool DeleteService(ScopedScHandle service) const;

  bool SetServiceName(const std::wstring& name) const;
  std::wstring GenerateUniqueServiceName() const;

  std::unique_ptr<WorkItemList> com_registration_list_;
  const std::wstring service_name_;
  const std::wstring display_name_;
  const std::wstring description_;
  const uint32_t start_type_;
  const base::CommandLine service_cmd_line_;
  const base::CommandLine com_service_cmd_line_;
  const std::wstring registry_path_;
  const std::vector<GUID> clsids_;
  const std::vector<GUID> iids_;
  ScopedScHandle scm_;
  ScopedScHandle service_;
  bool changed_existing_service_ = false;
  bool created_new_service_ = false;
  ServiceConfig saved_config_;
  std::wstring saved_service_name_;
  bool previous_service_survives_ = false;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_IMPL_H_
