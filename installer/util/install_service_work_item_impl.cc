#include "installer/util/install_service_work_item_impl.h"

#include <cwchar>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/registry_util.h"

namespace installer {

namespace {

// Access the item needs on a service: delete it, change and query its configuration.
constexpr DWORD kServiceAccess = DELETE | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG;

// QueryServiceConfigW is first given a buffer of this size, then one of the size it reports,
// up to the largest size below (a configuration is a few strings of at most 32K characters).
constexpr DWORD kQueryConfigBufferSize = 8192;
constexpr DWORD kMaxQueryConfigBufferSize = 1024 * 1024;

constexpr wchar_t kServiceDependencies[] = L"RPCSS\0";

// Counts the outcome of a service-control call: 0 on success, otherwise the thread's last
// error, which is left in place for the caller's log line.
void RecordScmResult(const char* operation, bool success) {
  const DWORD error = success ? ERROR_SUCCESS : ::GetLastError();
  base::RecordHistogramSparse(std::string("Setup.Install.SCM.") + operation + ".Result",
                              static_cast<int32_t>(error));
  if (!success)
    ::SetLastError(error);
}

// A null pointer for an empty string, so the service manager leaves that field alone.
const wchar_t* NullIfEmpty(const std::wstring& text) {
  return text.empty() ? nullptr : text.c_str();
}

const wchar_t* NullIfEmpty(const std::vector<wchar_t>& list) {
  return list.empty() ? nullptr : list.data();
}

constexpr wchar_t kClsidKey[] = L"Software\\Classes\\CLSID\\";
constexpr wchar_t kAppIdKey[] = L"Software\\Classes\\AppID\\";
constexpr wchar_t kInterfaceKey[] = L"Software\\Classes\\Interface\\";
constexpr wchar_t kTypeLibKey[] = L"Software\\Classes\\TypeLib\\";
// The standard automation (type-library driven) proxy/stub.
constexpr wchar_t kPSOAInterfaceClsid[] = L"{00020424-0000-0000-C000-000000000046}";

}  // namespace

void ScopedScHandle::Set(SC_HANDLE handle) {
  if (handle_ == handle)
    return;
  if (handle_)
    ::CloseServiceHandle(handle_);
  handle_ = handle;
}

InstallServiceWorkItemImpl::InstallServiceWorkItemImpl(
    const std::wstring& service_name, const std::wstring& display_name,
    const std::wstring& description, uint32_t start_type, const base::CommandLine& service_cmd_line,
    const base::CommandLine& com_service_cmd_line, const std::wstring& registry_path,
    const std::vector<GUID>& clsids, const std::vector<GUID>& iids)
    : com_registration_list_(WorkItem::CreateWorkItemList()),
      service_name_(service_name),
      display_name_(display_name),
      description_(description),
      start_type_(start_type),
      service_cmd_line_(service_cmd_line),
      com_service_cmd_line_(com_service_cmd_line),
      registry_path_(registry_path),
      clsids_(clsids),
      iids_(iids) {}

InstallServiceWorkItemImpl::~InstallServiceWorkItemImpl() = default;

bool InstallServiceWorkItemImpl::DoImpl() {
  if (!InstallOrUpgrade())
    return false;
  return RegisterComServer();
}

bool InstallServiceWorkItemImpl::InstallOrUpgrade() {
  scm_.Set(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT));
  if (!scm_.IsValid()) {
    RecordScmResult("OpenSCManager", false);
    PLOG(ERROR) << "::OpenSCManager Failed";
    return false;
  }
  RecordScmResult("OpenSCManager", true);

  if (OpenService()) {
    if (UpgradeInPlace())
      return true;
    LOG(ERROR) << "Failed to upgrade service " << GetCurrentServiceName();
  } else {
    const DWORD open_error = ::GetLastError();
    if (VLOG_IS_ON(1)) {
      base::Win32ErrorLogMessage(__FILE__, __LINE__, -1, open_error).stream()
          << "Attempting to install new service following failure to open";
    }
    if (InstallNewService())
      return true;
    PLOG(ERROR) << "Failed to install service " << GetCurrentServiceName();
  }

  // The service under the current name can be neither upgraded nor created: install a
  // fresh one under a unique name and retire the old one.
  saved_service_name_ = GetCurrentServiceName();
  if (!SetServiceName(GenerateUniqueServiceName()))
    PLOG(ERROR) << "Failed to create and set unique service name";
  ScopedScHandle previous_service(service_.Take());

  if (InstallNewService()) {
    if (!DeleteService(std::move(previous_service)))
      previous_service_survives_ = true;
    return true;
  }
  PLOG(ERROR) << "Failed to install service with new name " << GetCurrentServiceName();
  return false;
}

bool InstallServiceWorkItemImpl::InstallNewService() {
  if (!CreateService(MakeDesiredConfig()))
    return false;
  created_new_service_ = true;
  SetServiceDescription();
  return true;
}

bool InstallServiceWorkItemImpl::UpgradeInPlace() {
  ServiceConfig current_config;
  if (!QueryServiceConfig(&current_config))
    return false;

  ServiceConfig new_config = MakeDesiredConfig();
  bool anything_differs = false;
  auto clear_number = [&](uint32_t& desired, uint32_t current) {
    if (desired == current)
      desired = SERVICE_NO_CHANGE;
    else
      anything_differs = true;
  };
  auto clear_list = [&](auto& desired, const auto& current) {
    if (desired == current)
      desired.clear();
    else
      anything_differs = true;
  };
  clear_number(new_config.type, current_config.type);
  clear_number(new_config.start_type, current_config.start_type);
  clear_number(new_config.error_control, current_config.error_control);
  clear_list(new_config.binary_path, current_config.binary_path);
  clear_list(new_config.dependencies, current_config.dependencies);
  clear_list(new_config.display_name, current_config.display_name);

  // Kept whatever happens next: should the service have to be replaced after all, rollback
  // recreates it from this.
  saved_config_ = current_config;
  bool result;
  if (anything_differs) {
    result = ChangeServiceConfig(new_config);
    if (result)
      changed_existing_service_ = true;
  } else {
    // Nothing to change; the call still has to reach the service manager so that a service
    // that cannot be changed (one marked for deletion, say) is replaced.
    new_config.display_name = current_config.display_name;
    result = ChangeServiceConfig(new_config);
  }
  SetServiceDescription();
  return result;
}

void InstallServiceWorkItemImpl::Rollback() {
  com_registration_list_->Rollback();

  if (changed_existing_service_) {
    ChangeServiceConfig(saved_config_);
    return;
  }

  if (!created_new_service_) {
    // A unique name was written but no service was created under it: point the value back
    // at the service that is still registered under the old name.
    if (!saved_service_name_.empty() && !SetServiceName(saved_service_name_))
      PLOG(ERROR) << "Failed to restore service name to " << saved_service_name_;
    return;
  }

  DeleteService(ScopedScHandle(service_.Take()));
  if (saved_service_name_.empty())
    return;

  if (previous_service_survives_) {
    if (!SetServiceName(saved_service_name_))
      PLOG(ERROR) << "Failed to restore service name to " << saved_service_name_;
    return;
  }

  // The previous service is marked for deletion and its name cannot be reused: recreate it
  // from its saved configuration under a further unique name.
  if (!SetServiceName(GenerateUniqueServiceName()))
    PLOG(ERROR) << "Failed to create and set unique service name";
  if (CreateService(saved_config_) || ::GetLastError() != ERROR_DUPLICATE_SERVICE_NAME)
    return;
  // The service marked for deletion lives on while handles to it are open and still holds
  // its display name; give the recreated service the display name of its own name.
  ServiceConfig config = saved_config_;
  config.display_name = GetCurrentServiceDisplayName();
  CreateService(config);
}

bool InstallServiceWorkItemImpl::DeleteServiceImpl() {
  DeleteComRegistration();

  scm_.Set(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  RecordScmResult("OpenSCManager", scm_.IsValid());
  if (!scm_.IsValid())
    return false;

  if (!OpenService())
    return false;
  if (!DeleteService(ScopedScHandle(service_.Take())))
    return false;

  base::RegistryKey key;
  LONG result =
      key.Open(HKEY_LOCAL_MACHINE, registry_path_.c_str(), KEY_SET_VALUE | KEY_WOW64_32KEY);
  if (result != ERROR_SUCCESS)
    return result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND;
  result = key.DeleteValue(service_name_.c_str());
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND ||
         result == ERROR_PATH_NOT_FOUND;
}

bool InstallServiceWorkItemImpl::RegisterComServer() {
  const std::wstring service_name = GetCurrentServiceName();
  const std::wstring service_parameters = com_service_cmd_line_.GetArgumentsString();
  WorkItemList* list = com_registration_list_.get();

  for (const GUID& clsid : clsids_) {
    const std::wstring clsid_text = base::GuidToString(clsid);
    const std::wstring clsid_key = kClsidKey + clsid_text;
    list->AddCreateRegKeyWorkItem(HKEY_LOCAL_MACHINE, clsid_key, 0);
    list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, clsid_key, 0, L"AppID", clsid_text, true);

    const std::wstring appid_key = kAppIdKey + clsid_text;
    list->AddCreateRegKeyWorkItem(HKEY_LOCAL_MACHINE, appid_key, 0);
    list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, appid_key, 0, L"LocalService", service_name,
                                 true);
    if (service_parameters.empty()) {
      list->AddDeleteRegValueWorkItem(HKEY_LOCAL_MACHINE, appid_key, 0, L"ServiceParameters");
    } else {
      list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, appid_key, 0, L"ServiceParameters",
                                   service_parameters, true);
    }
  }

  const std::wstring server_path = service_cmd_line_.GetProgram().value();
  for (const GUID& iid : iids_) {
    const std::wstring iid_text = base::GuidToString(iid);
    const std::wstring interface_key = kInterfaceKey + iid_text;
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      const std::wstring proxy_stub_key = interface_key + L"\\ProxyStubClsid32";
      list->AddCreateRegKeyWorkItem(HKEY_LOCAL_MACHINE, proxy_stub_key, view);
      list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, proxy_stub_key, view, L"",
                                   kPSOAInterfaceClsid, true);
      const std::wstring type_lib_key = interface_key + L"\\TypeLib";
      list->AddCreateRegKeyWorkItem(HKEY_LOCAL_MACHINE, type_lib_key, view);
      list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, type_lib_key, view, L"", iid_text, true);
      list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, type_lib_key, view, L"Version",
                                   std::wstring(L"1.0"), true);
      list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, interface_key, view, L"",
                                   L"Interface " + iid_text, true);
    }

    // The type library is registered under the interface's own GUID, version 1.0, locale 0.
    const std::wstring type_lib_version_key = kTypeLibKey + iid_text + L"\\1.0";
    for (const wchar_t* platform : {L"\\0\\win32", L"\\0\\win64"}) {
      const std::wstring platform_key = type_lib_version_key + platform;
      list->AddCreateRegKeyWorkItem(HKEY_LOCAL_MACHINE, platform_key, 0);
      list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, platform_key, 0, L"", server_path, true);
    }
    list->AddSetRegValueWorkItem(HKEY_LOCAL_MACHINE, type_lib_version_key, 0, L"",
                                 L"TypeLib for Interface " + iid_text, true);
  }

  return list->Do();
}

void InstallServiceWorkItemImpl::DeleteComRegistration() const {
  for (const GUID& clsid : clsids_) {
    const std::wstring clsid_text = base::GuidToString(clsid);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, kClsidKey + clsid_text, 0);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, kAppIdKey + clsid_text, 0);
  }
  for (const GUID& iid : iids_) {
    const std::wstring iid_text = base::GuidToString(iid);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, kInterfaceKey + iid_text, KEY_WOW64_32KEY);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, kInterfaceKey + iid_text, KEY_WOW64_64KEY);
    DeleteRegistryKey(HKEY_LOCAL_MACHINE, kTypeLibKey + iid_text, 0);
  }
}

// static
bool InstallServiceWorkItemImpl::IsComServiceInstalled(const GUID& clsid) {
  base::RegistryKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, (kAppIdKey + base::GuidToString(clsid)).c_str(),
               KEY_QUERY_VALUE) != ERROR_SUCCESS) {
    return false;
  }
  return key.HasValue(L"LocalService");
}

std::wstring InstallServiceWorkItemImpl::GetCurrentServiceName() const {
  base::RegistryKey key(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                        KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  std::wstring name;
  if (!key.Valid() || key.ReadValue(service_name_.c_str(), &name) != ERROR_SUCCESS ||
      name.empty()) {
    return service_name_;
  }
  return name;
}

std::wstring InstallServiceWorkItemImpl::GetCurrentServiceDisplayName() const {
  return display_name_ + L" (" + GetCurrentServiceName() + L")";
}

InstallServiceWorkItemImpl::ServiceConfig InstallServiceWorkItemImpl::MakeDesiredConfig() const {
  ServiceConfig config;
  config.type = SERVICE_WIN32_OWN_PROCESS;
  config.start_type = start_type_;
  config.error_control = SERVICE_ERROR_NORMAL;
  // The program is quoted whenever it holds a blank, so the service manager cannot take a
  // prefix of a path with blanks for the executable.
  config.binary_path = service_cmd_line_.GetCommandLineString();
  config.dependencies.assign(std::begin(kServiceDependencies), std::end(kServiceDependencies));
  config.display_name = GetCurrentServiceDisplayName();
  return config;
}

bool InstallServiceWorkItemImpl::OpenService() {
  service_.Set(::OpenServiceW(scm_.Get(), GetCurrentServiceName().c_str(), kServiceAccess));
  RecordScmResult("OpenService", service_.IsValid());
  return service_.IsValid();
}

bool InstallServiceWorkItemImpl::CreateService(const ServiceConfig& config) {
  const std::wstring name = GetCurrentServiceName();
  // The LocalSystem account: no account name, no password.
  SC_HANDLE service = ::CreateServiceW(scm_.Get(), name.c_str(), config.display_name.c_str(),
                                       kServiceAccess, config.type, config.start_type,
                                       config.error_control, config.binary_path.c_str(), nullptr,
                                       nullptr, NullIfEmpty(config.dependencies), nullptr, nullptr);
  RecordScmResult("CreateService", service != nullptr);
  if (!service) {
    const DWORD error = ::GetLastError();
    PLOG(WARNING) << "Failed to create service " << name;
    ::SetLastError(error);  // Callers look at why the creation failed.
    return false;
  }
  service_.Set(service);
  return true;
}

bool InstallServiceWorkItemImpl::ChangeServiceConfig(const ServiceConfig& config) {
  const bool result = ::ChangeServiceConfigW(service_.Get(), config.type, config.start_type,
                                             config.error_control, NullIfEmpty(config.binary_path),
                                             nullptr, nullptr, NullIfEmpty(config.dependencies),
                                             nullptr, nullptr, NullIfEmpty(config.display_name));
  RecordScmResult("ChangeServiceConfig", result);
  if (!result) {
    const DWORD error = ::GetLastError();
    PLOG(WARNING) << "Failed to change service config " << GetCurrentServiceName();
    ::SetLastError(error);
    return false;
  }
  return true;
}

bool InstallServiceWorkItemImpl::QueryServiceConfig(ServiceConfig* config) {
  // QUERY_SERVICE_CONFIGW holds pointers; whole 64-bit words keep the buffer aligned for them.
  std::vector<uint64_t> buffer(kQueryConfigBufferSize / sizeof(uint64_t));
  QUERY_SERVICE_CONFIGW* service_config = nullptr;
  bool result = false;
  // A configuration that does not fit is asked for again with the size the service manager
  // reports; it may grow in between, so a few rounds are allowed.
  for (int attempt = 0; attempt < 3; ++attempt) {
    service_config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    const DWORD buffer_bytes = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    DWORD bytes_needed = 0;
    result = ::QueryServiceConfigW(service_.Get(), service_config, buffer_bytes, &bytes_needed);
    if (result || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes_needed <= buffer_bytes ||
        bytes_needed > kMaxQueryConfigBufferSize) {
      break;
    }
    buffer.assign((bytes_needed + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  }
  RecordScmResult("QueryServiceConfig", result);
  if (!result) {
    PLOG(ERROR) << "QueryServiceConfig failed " << GetCurrentServiceName();
    return false;
  }

  config->type = service_config->dwServiceType;
  config->start_type = service_config->dwStartType;
  config->error_control = service_config->dwErrorControl;
  config->binary_path = service_config->lpBinaryPathName ? service_config->lpBinaryPathName : L"";
  config->display_name = service_config->lpDisplayName ? service_config->lpDisplayName : L"";

  // The whole list with its terminating double NUL; no list at all is a single NUL.
  config->dependencies.clear();
  const wchar_t* dependencies = service_config->lpDependencies;
  if (!dependencies || !*dependencies) {
    config->dependencies.push_back(L'\0');
    return true;
  }
  const wchar_t* end = dependencies;
  while (*end)
    end += std::wcslen(end) + 1;
  config->dependencies.assign(dependencies, end + 1);
  return true;
}

void InstallServiceWorkItemImpl::SetServiceDescription() {
  if (description_.empty())
    return;
  SERVICE_DESCRIPTIONW info = {const_cast<wchar_t*>(description_.c_str())};
  const bool result = ::ChangeServiceConfig2W(service_.Get(), SERVICE_CONFIG_DESCRIPTION, &info);
  RecordScmResult("ChangeServiceConfig2", result);
  if (!result) {
    PLOG(WARNING) << "Failed to set service description: " << GetCurrentServiceName() << ": "
                  << description_;
  }
}

bool InstallServiceWorkItemImpl::DeleteService(ScopedScHandle service) const {
  if (!service.IsValid())
    return false;
  const bool result = ::DeleteService(service.Get());
  RecordScmResult("DeleteService", result);
  if (result)
    return true;
  const DWORD error = ::GetLastError();
  PLOG(WARNING) << "DeleteService failed " << GetCurrentServiceName();
  return error == ERROR_SERVICE_MARKED_FOR_DELETE;
}

bool InstallServiceWorkItemImpl::SetServiceName(const std::wstring& name) const {
  base::RegistryKey key;
  LONG result =
      key.Create(HKEY_LOCAL_MACHINE, registry_path_.c_str(), KEY_SET_VALUE | KEY_WOW64_32KEY);
  if (result != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(result));
    PLOG(ERROR) << "key.Open failed";
    return false;
  }
  result = key.WriteValue(service_name_.c_str(), name.c_str());
  if (result != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(result));
    PLOG(ERROR) << "key.WriteValue failed";
    return false;
  }
  return true;
}

std::wstring InstallServiceWorkItemImpl::GenerateUniqueServiceName() const {
  FILETIME now = {};
  ::GetSystemTimeAsFileTime(&now);
  wchar_t suffix[17 + 1];
  swprintf(suffix, std::size(suffix), L"%lx%lx", static_cast<unsigned long>(now.dwHighDateTime),
           static_cast<unsigned long>(now.dwLowDateTime));
  return service_name_ + suffix;
}

}  // namespace installer
