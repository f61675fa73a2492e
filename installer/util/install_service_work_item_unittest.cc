/*
 * Exercises `InstallServiceWorkItem` against the live service control manager and HKLM registry,
 * so every test gets a random service name, fresh GUIDs and a per-process registry key that
 * `TearDown` removes again. The helpers read service state straight from the service manager and
 * the registry, apart from the item's own code, and compare it with what `Do` and `Rollback`
 * should leave. Which service-manager calls happened, and with what result, is checked through the
 * `Setup.Install.SCM.*.Result` histograms, always as a before/after difference because the
 * histograms accumulate over the whole process. `impl_for_testing()` exposes the branch flags of
 * `InstallServiceWorkItemImpl`.
 */
#include "installer/util/install_service_work_item.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "base/win/win_util.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/install_service_work_item_impl.h"
#include "installer/util/work_item_list.h"
#include "testing/histogram_snapshot.h"

namespace installer {
namespace {

// The blanks in this path check that the item quotes the executable in the image path, and the
// same path is expected as the win32 and win64 type-library entries.
constexpr wchar_t kServerPath[] =
    L"C:\\Program Files\\Vorelund\\Brelto\\Application\\1.2.3.4\\elevation_service.exe";

// Holds the fields in the form the tests compare them, with dependencies split into separate names
// instead of the double-NUL-terminated list `ServiceConfig` keeps.
struct ServiceState {
  DWORD type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::wstring binary_path;
  std::vector<std::wstring> dependencies;
  std::wstring display_name;
  std::wstring description;
};

// Not copyable or movable; `OpenManager` can still return one by value because a returned prvalue
// is constructed in place under C++17.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_)
      ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

ScHandle OpenManager() {
  // Full access lets the helpers create, open and delete services through the one handle.
  return ScHandle(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

// Whether QueryServiceConfigW reports the dependencies of `name` (Wine's never does).
bool ScmReportsDependencies(const std::wstring& name) {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(::OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_CONFIG));
  // A fixed 16 KiB buffer; a configuration that does not fit makes the query fail, which reads
  // here as "not reported".
  std::vector<uint8_t> buffer(16384);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  // True only when the call succeeds and the first name is non-empty; an empty list starts with
  // its terminating NUL.
  return ::QueryServiceConfigW(service.get(), config, buffer.size(), &needed) &&
         config->lpDependencies && *config->lpDependencies;
}

// What the service manager holds for `name`; false when the service cannot be opened.
bool QueryService(const std::wstring& name, ServiceState* state, size_t buffer_size = 16384) {
  ScHandle scm = OpenManager();
  ScHandle service(::OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_CONFIG));
  // A service that cannot be opened reads as absent, so `ServiceExists` also relies on this path.
  if (!service.get())
    return false;
  std::vector<uint8_t> buffer(buffer_size);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  // There is no retry with `needed`: a configuration larger than `buffer_size` makes the whole
  // query return false.
  if (!::QueryServiceConfigW(service.get(), config, buffer.size(), &needed))
    return false;
  state->type = config->dwServiceType;
  state->start_type = config->dwStartType;
  state->error_control = config->dwErrorControl;
  state->binary_path = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
  state->display_name = config->lpDisplayName ? config->lpDisplayName : L"";
  // Wine's service manager keeps the dependencies but never reports them, so they are read
  // where the service manager stores them.
  state->dependencies.clear();
  // The key where the service manager stores the entry, read under HKLM in the default view.
  const std::wstring key_path = L"System\\CurrentControlSet\\Services\\" + name;
  base::RegistryKey key(HKEY_LOCAL_MACHINE, key_path.c_str(), KEY_QUERY_VALUE);
  std::vector<wchar_t> list(4096);
  // `ReadValueRaw` takes and returns the size in bytes, not in characters.
  DWORD size = list.size() * sizeof(wchar_t);
  DWORD type = 0;
  if (key.Valid() &&
      key.ReadValueRaw(L"DependOnService", list.data(), &size, &type) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ) {
    // Turns the byte count into characters and appends a NUL, so the walk ends even when the
    // stored value lacks its final terminator; for "RPCSS\0\0" the 14 bytes become 7 characters,
    // then 8, and the walk yields "RPCSS", moves 6 characters on and stops at the NUL.
    list.resize(size / sizeof(wchar_t));
    list.push_back(L'\0');
    for (const wchar_t* dep = list.data(); *dep; dep += wcslen(dep) + 1)
      state->dependencies.push_back(dep);
  }
  // The same buffer is reused for the description; the configuration strings were already copied
  // into `state` above, so overwriting it loses nothing.
  auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
  state->description.clear();
  // A failed query or a null description both leave the description empty, so the tests cannot
  // tell "none set" from "not readable".
  if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                             buffer.size(), &needed) &&
      description->lpDescription) {
    state->description = description->lpDescription;
  }
  return true;
}

// Existence means both opening and querying succeed.
bool ServiceExists(const std::wstring& name) {
  ServiceState state;
  return QueryService(name, &state);
}

// Creates a service as an older installer might have left it. Display names are unique
// across the service manager, which every test process of the prefix shares: tests make
// theirs from their service's name.
bool CreateTestService(const std::wstring& name, const std::wstring& display_name, DWORD start_type,
                       const std::wstring& binary_path) {
  ScHandle scm = OpenManager();
  // Created with SERVICE_ERROR_IGNORE, no dependencies and no description, so an upgrade is
  // visible as the change to SERVICE_ERROR_NORMAL and an RPCSS dependency.
  ScHandle service(::CreateServiceW(scm.get(), name.c_str(), display_name.c_str(),
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start_type,
                                    SERVICE_ERROR_IGNORE, binary_path.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
  // The local handle closes on return; the service itself stays registered.
  return service.get() != nullptr;
}

// Marks `name` for deletion and returns a handle that keeps it in that state until closed.
SC_HANDLE MarkForDeletionAndHold(const std::wstring& name) {
  ScHandle scm = OpenManager();
  // When the service cannot be opened this returns the null handle directly.
  SC_HANDLE service = ::OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS);
  // On success the caller owns the handle; while it stays open the service remains marked for
  // deletion rather than disappearing.
  if (service && !::DeleteService(service)) {
    ::CloseServiceHandle(service);
    return nullptr;
  }
  return service;
}

int32_t SampleCount(const std::string& operation, int32_t sample) {
  testing_support::HistogramSnapshot snapshot;
  // A histogram that has never been recorded counts as zero samples, so a first call still gives a
  // usable baseline.
  if (!testing_support::GetHistogramSnapshot("Setup.Install.SCM." + operation + ".Result",
                                             &snapshot)) {
    return 0;
  }
  auto it = snapshot.counts.find(sample);
  return it == snapshot.counts.end() ? 0 : it->second;
}

GUID NewGuid() {
  GUID guid;
  EXPECT_EQ(S_OK, ::CoCreateGuid(&guid));
  return guid;
}

std::wstring RandomSuffix() {
  // Eight characters of a random GUID string keep names short yet unlikely to clash with other
  // tests sharing the service manager.
  return base::UTF8ToWide(base::GenerateRandomGuidV4String().substr(0, 8));
}

class InstallServiceWorkItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every service this test creates, including unique-name variants, starts with this name,
    // which `DeleteServicesWithPrefix` relies on.
    service_name_ = L"BreltoTestSvc" + RandomSuffix();
    // The item's own key, where no other test looks: the product's keys are deleted and
    // rewritten by tests of other processes in the same prefix (ScopedProductKeys).
    registry_path_ = L"Software\\BreltoTests\\ServiceWorkItem_" +
                     std::to_wstring(::GetCurrentProcessId()) + L"_" + RandomSuffix();
    // Fresh GUIDs keep the HKLM COM keys of concurrent tests apart.
    clsid_ = NewGuid();
    iid_ = NewGuid();
    service_cmd_line_ = base::CommandLine(base::FilePath(kServerPath));
    // Gives the image path exactly two arguments, the executable and this switch, which the
    // blank-path test counts.
    service_cmd_line_.AppendSwitchNative("service-dir", L"C:\\Program Files\\Vorelund");
    com_cmd_line_ = base::CommandLine(base::CommandLine());
    // Only the arguments of this command line are registered, as the AppID `ServiceParameters`
    // value "--com-service".
    com_cmd_line_.AppendSwitch("com-service");
  }

  void TearDown() override {
    // The held handles are closed first so that services marked for deletion can leave the service
    // manager.
    for (SC_HANDLE held : held_services_)
      ::CloseServiceHandle(held);
    DeleteServicesWithPrefix(service_name_);
    // The item keeps the service-name value in the 32-bit view, as `ServiceNameValue` reads it.
    base::DeleteRegistryKeyTree(HKEY_LOCAL_MACHINE, registry_path_.c_str(), KEY_WOW64_32KEY);
    // Also removes the COM keys of tests whose service is already gone; its result is ignored.
    InstallServiceWorkItem::DeleteService(service_name_, registry_path_, {clsid_}, {iid_});
  }

  static void DeleteServicesWithPrefix(const std::wstring& prefix) {
    ScHandle scm = OpenManager();
    std::vector<uint8_t> buffer(256 * 1024);
    DWORD needed = 0, count = 0, resume = 0;
    // One call into a 256 KiB buffer; no further pages are read through `resume`.
    if (!::EnumServicesStatusExW(scm.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                 buffer.data(), buffer.size(), &needed, &count, &resume, nullptr)) {
      return;
    }
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      std::wstring name = entries[i].lpServiceName;
      // A prefix match catches both the base name and any unique names made from it.
      if (name.compare(0, prefix.size(), prefix) != 0)
        continue;
      ScHandle service(::OpenServiceW(scm.get(), name.c_str(), DELETE));
      if (service.get())
        ::DeleteService(service.get());
    }
  }

  // The display name is fixed, so every expected display name is "Brelto Test Service (" + service
  // name + ")".
  std::unique_ptr<InstallServiceWorkItem> MakeItem(const std::wstring& description = L"",
                                                   DWORD start_type = SERVICE_DEMAND_START) {
    return std::make_unique<InstallServiceWorkItem>(
        service_name_, L"Brelto Test Service", description, start_type, service_cmd_line_,
        com_cmd_line_, registry_path_, std::vector<GUID>{clsid_}, std::vector<GUID>{iid_});
  }

  std::wstring ServiceNameValue() const {
    // The value is named after the base service name; a missing key or value returns an empty
    // string just as an empty value does.
    base::RegistryKey key(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                          KEY_QUERY_VALUE | KEY_WOW64_32KEY);
    std::wstring value;
    if (key.Valid())
      key.ReadValue(service_name_.c_str(), &value);
    return value;
  }

  void WriteServiceNameValue(const std::wstring& value) {
    base::RegistryKey key(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                          KEY_SET_VALUE | KEY_WOW64_32KEY);
    // An ASSERT failure here only returns from this helper; the calling test goes on.
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValue(service_name_.c_str(), value.c_str()));
  }

  void HoldService(SC_HANDLE handle) { held_services_.push_back(handle); }

  // The AppID key is named after the CLSID and read in the default registry view.
  std::wstring AppIdKey() const {
    return L"Software\\Classes\\AppID\\" + base::GuidToString(clsid_);
  }

  std::wstring service_name_;
  std::wstring registry_path_;
  GUID clsid_;
  GUID iid_;
  base::CommandLine service_cmd_line_;
  base::CommandLine com_cmd_line_;
  std::vector<SC_HANDLE> held_services_;
};

TEST_F(InstallServiceWorkItemTest, InstallsMissingServiceUnderBaseNameAndRollbackRemovesIt) {
  // Baselines are taken before `Do` because other tests in the process add to the same histograms.
  const int32_t created_before = SampleCount("CreateService", 0);
  const int32_t described_before = SampleCount("ChangeServiceConfig2", 0);
  auto item = MakeItem(L"Keeps Brelto up to date", SERVICE_AUTO_START);
  ASSERT_TRUE(item->Do());

  EXPECT_TRUE(item->impl_for_testing().created_new_service());
  EXPECT_FALSE(item->impl_for_testing().changed_existing_service());
  // Installing under the base name records no service-name value.
  EXPECT_EQ(L"", ServiceNameValue()) << "the base name needs no service-name value";
  EXPECT_EQ(created_before + 1, SampleCount("CreateService", 0));
  EXPECT_EQ(described_before + 1, SampleCount("ChangeServiceConfig2", 0));

  ServiceState state;
  ASSERT_TRUE(QueryService(service_name_, &state));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS), state.type);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), state.start_type);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), state.error_control);
  EXPECT_EQ(service_cmd_line_.GetCommandLineString(), state.binary_path);
  // The item adds RPCSS as the one dependency.
  EXPECT_EQ(std::vector<std::wstring>{L"RPCSS"}, state.dependencies);
  EXPECT_EQ(L"Brelto Test Service (" + service_name_ + L")", state.display_name);
  EXPECT_EQ(L"Keeps Brelto up to date", state.description);
  EXPECT_TRUE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));

  // Rolling back a newly created service deletes it together with its COM registration.
  item->Rollback();
  EXPECT_FALSE(ServiceExists(service_name_));
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));
}

TEST_F(InstallServiceWorkItemTest, BinaryPathWithBlanksNamesExactlyTheServerExecutable) {
  auto item = MakeItem();
  ASSERT_TRUE(item->Do());
  ServiceState state;
  ASSERT_TRUE(QueryService(service_name_, &state));

  // The service manager splits the image path as CommandLineToArgvW does; an unquoted path
  // with blanks would make "C:\Program" the executable.
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(state.binary_path.c_str(), &argc);
  ASSERT_NE(nullptr, argv);
  // Exactly two arguments prove the quoted executable path was not split at its blanks.
  ASSERT_EQ(2, argc);
  EXPECT_STREQ(kServerPath, argv[0]);
  EXPECT_STREQ(L"--service-dir=C:\\Program Files\\Vorelund", argv[1]);
  ::LocalFree(argv);
}

TEST_F(InstallServiceWorkItemTest, EmptyDescriptionMakesNoDescriptionCall) {
  const int32_t described_before = SampleCount("ChangeServiceConfig2", 0);
  auto item = MakeItem(L"");
  ASSERT_TRUE(item->Do());
  // An empty description skips the description call, so its success count stays where it was.
  EXPECT_EQ(described_before, SampleCount("ChangeServiceConfig2", 0));
}

TEST_F(InstallServiceWorkItemTest, UpgradesExistingServiceAndRollbackRestoresItsConfig) {
  const std::wstring old_binary = L"\"C:\\Old Place\\old_service.exe\" --old";
  // The old service differs from the desired one in start type, binary, display name and error
  // control, so the upgrade must change each of them and rollback must restore each.
  ASSERT_TRUE(
      CreateTestService(service_name_, L"Old " + service_name_, SERVICE_DISABLED, old_binary));
  ServiceState before;
  ASSERT_TRUE(QueryService(service_name_, &before));

  auto item = MakeItem(L"", SERVICE_AUTO_START);
  ASSERT_TRUE(item->Do());
  EXPECT_TRUE(item->impl_for_testing().changed_existing_service());
  EXPECT_FALSE(item->impl_for_testing().created_new_service());

  ServiceState after;
  ASSERT_TRUE(QueryService(service_name_, &after));
  EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), after.start_type);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), after.error_control);
  EXPECT_EQ(service_cmd_line_.GetCommandLineString(), after.binary_path);
  EXPECT_EQ(std::vector<std::wstring>{L"RPCSS"}, after.dependencies);
  EXPECT_EQ(L"Brelto Test Service (" + service_name_ + L")", after.display_name);

  item->Rollback();
  ServiceState restored;
  ASSERT_TRUE(QueryService(service_name_, &restored));
  EXPECT_EQ(before.type, restored.type);
  EXPECT_EQ(before.start_type, restored.start_type);
  EXPECT_EQ(before.error_control, restored.error_control);
  EXPECT_EQ(before.binary_path, restored.binary_path);
  EXPECT_EQ(before.dependencies, restored.dependencies);
  EXPECT_EQ(before.display_name, restored.display_name);
}

// A configuration larger than the first query buffer is read whole, so the service is
// upgraded in place and rollback gives it back exactly.
TEST_F(InstallServiceWorkItemTest, LargeExistingConfigurationIsRestoredOnRollback) {
  const std::wstring old_binary =
      L"\"C:\\Old Place\\old_service.exe\" --data=" + std::wstring(4200, L'x');
  ASSERT_TRUE(
      CreateTestService(service_name_, L"Old " + service_name_, SERVICE_DISABLED, old_binary));
  ServiceState before;
  // 64 KiB so the helper itself never falls short while checking the long path.
  ASSERT_TRUE(QueryService(service_name_, &before, /*buffer_size=*/64 * 1024));
  ASSERT_EQ(old_binary, before.binary_path);

  auto item = MakeItem(L"", SERVICE_AUTO_START);
  ASSERT_TRUE(item->Do());
  EXPECT_TRUE(item->impl_for_testing().changed_existing_service());
  EXPECT_FALSE(item->impl_for_testing().created_new_service());
  // An empty service-name value shows the service was changed in place and not replaced under a
  // unique name.
  EXPECT_EQ(L"", ServiceNameValue()) << "upgraded in place, not replaced";

  item->Rollback();
  ServiceState restored;
  ASSERT_TRUE(QueryService(service_name_, &restored, 64 * 1024));
  EXPECT_EQ(old_binary, restored.binary_path);
  EXPECT_EQ(before.start_type, restored.start_type);
  EXPECT_EQ(before.display_name, restored.display_name);
  EXPECT_EQ(L"", ServiceNameValue());
}

TEST_F(InstallServiceWorkItemTest, UpToDateServiceGetsOneUnchangingConfigCall) {
  ASSERT_TRUE(MakeItem()->Do());
  ServiceState before;
  ASSERT_TRUE(QueryService(service_name_, &before));

  const int32_t changes_before = SampleCount("ChangeServiceConfig", 0);
  auto second = MakeItem();
  ASSERT_TRUE(second->Do());
  // Exactly one more successful ChangeServiceConfig sample, even though the desired configuration
  // already matches.
  EXPECT_EQ(changes_before + 1, SampleCount("ChangeServiceConfig", 0));
  // Where the manager does not report the dependencies they always look changed.
  if (ScmReportsDependencies(service_name_)) {
    EXPECT_FALSE(second->impl_for_testing().changed_existing_service());
  }
  // The service exists already, so the second item never creates one.
  EXPECT_FALSE(second->impl_for_testing().created_new_service());

  // Rolling back an item that changed nothing leaves the service in place.
  second->Rollback();
  ServiceState after;
  ASSERT_TRUE(QueryService(service_name_, &after));
  EXPECT_EQ(before.binary_path, after.binary_path);
  EXPECT_EQ(before.display_name, after.display_name);
}

TEST_F(InstallServiceWorkItemTest, ServiceMarkedForDeletionIsReplacedUnderUniqueName) {
  // The old service is marked for deletion while a handle is held, so the base name cannot be
  // reused or opened normally.
  ASSERT_TRUE(CreateTestService(service_name_, L"Old " + service_name_, SERVICE_DEMAND_START,
                                L"C:\\old.exe"));
  SC_HANDLE held = MarkForDeletionAndHold(service_name_);
  ASSERT_NE(nullptr, held);
  HoldService(held);

  auto item = MakeItem();
  ASSERT_TRUE(item->Do());
  // The replacement name is recorded in the service-name value.
  const std::wstring unique_name = ServiceNameValue();
  ASSERT_GT(unique_name.size(), service_name_.size());
  EXPECT_EQ(service_name_, unique_name.substr(0, service_name_.size()));
  // A unique name is the base name followed only by lowercase hexadecimal digits.
  EXPECT_EQ(std::wstring::npos,
            unique_name.find_first_not_of(L"0123456789abcdef", service_name_.size()))
      << unique_name;
  EXPECT_TRUE(item->impl_for_testing().created_new_service());
  // The marked service is on its way out, so the item does not count it as surviving.
  EXPECT_FALSE(item->impl_for_testing().previous_service_survives());

  ServiceState state;
  ASSERT_TRUE(QueryService(unique_name, &state));
  EXPECT_EQ(L"Brelto Test Service (" + unique_name + L")", state.display_name);

  // The COM server points at the service that really runs.
  base::RegistryKey app_id(HKEY_LOCAL_MACHINE, AppIdKey().c_str(), KEY_QUERY_VALUE);
  std::wstring local_service;
  ASSERT_EQ(ERROR_SUCCESS, app_id.ReadValue(L"LocalService", &local_service));
  EXPECT_EQ(unique_name, local_service);

  // The old service cannot come back under its own name, so rollback recreates it from the
  // saved configuration under a further unique name.
  item->Rollback();
  EXPECT_FALSE(ServiceExists(unique_name));
  const std::wstring recreated_name = ServiceNameValue();
  // Rollback removes the first unique name and records a new one for the recreated service.
  EXPECT_NE(unique_name, recreated_name);
  ServiceState recreated;
  ASSERT_TRUE(QueryService(recreated_name, &recreated));
  // The recreated service takes its binary and start type from the configuration saved before the
  // upgrade.
  EXPECT_EQ(L"C:\\old.exe", recreated.binary_path);
  // The old service still holds its display name while it lingers, so the recreated one is
  // shown under its own name.
  EXPECT_EQ(L"Brelto Test Service (" + recreated_name + L")", recreated.display_name);
  EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), recreated.start_type);
}

TEST_F(InstallServiceWorkItemTest, UnusableRecordedNameIsReplacedAndRestoredOnRollback) {
  // The service-name value names a service that can be neither opened nor created (a
  // backslash is not allowed in service names).
  const std::wstring unusable = service_name_ + L"\\old";
  WriteServiceNameValue(unusable);

  auto item = MakeItem();
  ASSERT_TRUE(item->Do());
  const std::wstring unique_name = ServiceNameValue();
  EXPECT_EQ(service_name_, unique_name.substr(0, service_name_.size()));
  EXPECT_TRUE(ServiceExists(unique_name));
  // Here the item reports the recorded service as surviving even though it could be neither opened
  // nor created.
  EXPECT_TRUE(item->impl_for_testing().previous_service_survives());

  item->Rollback();
  EXPECT_FALSE(ServiceExists(unique_name));
  // Rollback writes the exact old value back, unusable as it is.
  EXPECT_EQ(unusable, ServiceNameValue());
}

TEST_F(InstallServiceWorkItemTest, FailedInstallUnderUniqueNameRestoresServiceNameValue) {
  // A base name the service manager refuses: every creation fails, also under the unique
  // name that the item records before trying it.
  service_name_ += L"\\refused";
  auto item = MakeItem();
  EXPECT_FALSE(item->Do());
  EXPECT_FALSE(item->impl_for_testing().created_new_service());
  // The unique name stays recorded after the failed `Do`.
  EXPECT_NE(L"", ServiceNameValue());

  item->Rollback();
  // Rollback does not delete the value but writes the base name into it.
  EXPECT_EQ(service_name_, ServiceNameValue());
}

TEST_F(InstallServiceWorkItemTest, FailedInstallListRemovesTheServiceItInstalled) {
  // A list whose second item always fails: the install succeeds first and then must be undone by
  // the list's rollback.
  std::unique_ptr<WorkItemList> list(WorkItem::CreateWorkItemList());
  list->AddWorkItem(MakeItem());
  list->AddCallbackWorkItem(base::BindOnce([](const CallbackWorkItem&) { return false; }),
                            base::BindOnce([](const CallbackWorkItem&) {}));
  ASSERT_FALSE(list->Do());
  // A failed `Do` of the list leaves the service and the COM registration in place until
  // `Rollback` is called.
  EXPECT_TRUE(ServiceExists(service_name_));
  EXPECT_TRUE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));

  list->Rollback();
  EXPECT_FALSE(ServiceExists(service_name_));
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));
}

TEST_F(InstallServiceWorkItemTest, DeleteServiceRemovesServiceNameValueAndComKeys) {
  ASSERT_TRUE(MakeItem()->Do());
  // The service-name value is written so the test can see that deletion removes it.
  WriteServiceNameValue(service_name_);
  ASSERT_TRUE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));

  EXPECT_TRUE(
      InstallServiceWorkItem::DeleteService(service_name_, registry_path_, {clsid_}, {iid_}));
  EXPECT_FALSE(ServiceExists(service_name_));
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));
  base::RegistryKey key(HKEY_LOCAL_MACHINE, registry_path_.c_str(),
                        KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  ASSERT_TRUE(key.Valid());
  EXPECT_FALSE(key.HasValue(service_name_.c_str()));
  // Interface keys are checked in the 64-bit view, one of the two views registration writes.
  EXPECT_FALSE(
      base::RegistryKey(HKEY_LOCAL_MACHINE,
                        (L"Software\\Classes\\Interface\\" + base::GuidToString(iid_)).c_str(),
                        KEY_READ | KEY_WOW64_64KEY)
          .Valid());
}

TEST_F(InstallServiceWorkItemTest, DeleteServiceResults) {
  // No service at all: nothing to delete is a failure to delete.
  const int32_t missing_before = SampleCount("OpenService", ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(InstallServiceWorkItem::DeleteService(service_name_, registry_path_, {}, {}));
  EXPECT_EQ(missing_before + 1, SampleCount("OpenService", ERROR_SERVICE_DOES_NOT_EXIST));

  // A service already marked for deletion counts as deleted, and a missing registry key is
  // no failure.
  ASSERT_TRUE(
      CreateTestService(service_name_, L"x " + service_name_, SERVICE_DEMAND_START, L"C:\\x.exe"));
  SC_HANDLE held = MarkForDeletionAndHold(service_name_);
  ASSERT_NE(nullptr, held);
  HoldService(held);
  const int32_t marked_before = SampleCount("DeleteService", ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(InstallServiceWorkItem::DeleteService(service_name_, registry_path_, {}, {}));
  EXPECT_EQ(marked_before + 1, SampleCount("DeleteService", ERROR_SERVICE_MARKED_FOR_DELETE));
}

// "<missing>" marks an absent key or value, so it cannot be mistaken for an empty default value.
std::wstring ReadServiceString(const std::wstring& path, REGSAM view, const wchar_t* name) {
  base::RegistryKey key(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view);
  std::wstring value;
  if (!key.Valid() || key.ReadValue(name, &value) != ERROR_SUCCESS)
    return L"<missing>";
  return value;
}

TEST_F(InstallServiceWorkItemTest, RegistersComServerClassAndInterfaceKeys) {
  auto item = MakeItem();
  ASSERT_TRUE(item->Do());

  const std::wstring clsid = base::GuidToString(clsid_);
  const std::wstring iid = base::GuidToString(iid_);
  const std::wstring interface_key = L"Software\\Classes\\Interface\\" + iid;
  // The type library key uses the IID as its library id, at version 1.0.
  const std::wstring type_lib_key = L"Software\\Classes\\TypeLib\\" + iid + L"\\1.0";
  struct Expected {
    std::wstring key;
    REGSAM view;
    const wchar_t* name;
    std::wstring data;
  };
  // A view of 0 reads the test process's default registry view; interface keys are written to both
  // the 32-bit and the 64-bit view.
  const Expected expected[] = {
      {L"Software\\Classes\\CLSID\\" + clsid, 0, L"AppID", clsid},
      {AppIdKey(), 0, L"LocalService", service_name_},
      {AppIdKey(), 0, L"ServiceParameters", L"--com-service"},
      {interface_key + L"\\ProxyStubClsid32", KEY_WOW64_32KEY, L"",
       L"{00020424-0000-0000-C000-000000000046}"},
      {interface_key + L"\\ProxyStubClsid32", KEY_WOW64_64KEY, L"",
       L"{00020424-0000-0000-C000-000000000046}"},
      {interface_key + L"\\TypeLib", KEY_WOW64_32KEY, L"", iid},
      {interface_key + L"\\TypeLib", KEY_WOW64_64KEY, L"", iid},
      {interface_key + L"\\TypeLib", KEY_WOW64_32KEY, L"Version", L"1.0"},
      {interface_key + L"\\TypeLib", KEY_WOW64_64KEY, L"Version", L"1.0"},
      {interface_key, KEY_WOW64_32KEY, L"", L"Interface " + iid},
      {interface_key, KEY_WOW64_64KEY, L"", L"Interface " + iid},
      {type_lib_key + L"\\0\\win32", 0, L"", kServerPath},
      {type_lib_key + L"\\0\\win64", 0, L"", kServerPath},
      {type_lib_key, 0, L"", L"TypeLib for Interface " + iid},
  };
  // Every key and value written by `Do`, with its expected data.
  for (const Expected& entry : expected) {
    EXPECT_EQ(entry.data, ReadServiceString(entry.key, entry.view, entry.name))
        << entry.key << " view " << entry.view << " value " << entry.name;
  }

  item->Rollback();
  // Rollback must remove every entry in the table, not just empty it.
  for (const Expected& entry : expected) {
    EXPECT_EQ(L"<missing>", ReadServiceString(entry.key, entry.view, entry.name)) << entry.key;
  }
}

TEST_F(InstallServiceWorkItemTest, ComCommandLineWithoutArgumentsDeletesServiceParameters) {
  {
    base::RegistryKey app_id(HKEY_LOCAL_MACHINE, AppIdKey().c_str(), KEY_SET_VALUE);
    ASSERT_TRUE(app_id.Valid());
    // A stale value left by earlier software, which `Do` must delete and `Rollback` must bring
    // back.
    ASSERT_EQ(ERROR_SUCCESS, app_id.WriteValue(L"ServiceParameters", L"--stale"));
  }
  // A program with no arguments: the program is not registered, and no arguments means no
  // `ServiceParameters` value.
  com_cmd_line_ = base::CommandLine(base::FilePath(L"C:\\ignored.exe"));
  auto item = MakeItem();
  ASSERT_TRUE(item->Do());
  EXPECT_EQ(L"<missing>", ReadServiceString(AppIdKey(), 0, L"ServiceParameters"));

  item->Rollback();
  EXPECT_EQ(L"--stale", ReadServiceString(AppIdKey(), 0, L"ServiceParameters"));
}

TEST_F(InstallServiceWorkItemTest, ItemWithoutComClassesOrInterfacesSucceeds) {
  // Empty CLSID and IID lists leave nothing to register, and `Do` still succeeds.
  auto item = std::make_unique<InstallServiceWorkItem>(
      service_name_, L"Brelto Test Service", L"", SERVICE_DEMAND_START, service_cmd_line_,
      com_cmd_line_, registry_path_, std::vector<GUID>{}, std::vector<GUID>{});
  EXPECT_TRUE(item->Do());
  EXPECT_TRUE(ServiceExists(service_name_));
}

TEST_F(InstallServiceWorkItemTest, ComServiceInstalledNeedsLocalServiceValue) {
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));
  base::RegistryKey app_id(HKEY_LOCAL_MACHINE, AppIdKey().c_str(), KEY_SET_VALUE);
  ASSERT_TRUE(app_id.Valid());
  // An open AppID key alone does not count as installed.
  EXPECT_FALSE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));
  ASSERT_EQ(ERROR_SUCCESS, app_id.WriteValue(L"LocalService", L""));
  // Any `LocalService` value, even an empty one, makes the COM service count as installed.
  EXPECT_TRUE(InstallServiceWorkItem::IsComServiceInstalled(clsid_));
}

}  // namespace
}  // namespace installer
