/*
 * Implements the Windows side of `ShellRegistrationApi` by forwarding each method to a shell or
 * COM call. The two COM interfaces are wrapped in small adapter classes, each of which owns one
 * reference and releases it when destroyed. The factories return null when creation fails, so
 * callers must check before use. `GetShellRegistrationApi` hands out a function-local Windows
 * instance unless a test pointer is installed. `ScopedShellRegistrationApiForTesting` swaps that
 * pointer in and puts the previous one back on destruction, so nested scopes must end in reverse
 * order of creation.
 */
#include "installer/util/shell_registration_api.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "base/command_line.h"
#include "installer/util/install_util.h"

namespace installer {

namespace {

// {45BA127D-10A8-46EA-8AB7-56EA9078943C}
constexpr CLSID kApplicationActivationManager = {
    0x45ba127d, 0x10a8, 0x46ea, {0x8a, 0xb7, 0x56, 0xea, 0x90, 0x78, 0x94, 0x3c}};

class WindowsAssociationQuery : public ShellRegistrationApi::AssociationQuery {
 public:
  // Takes over the single reference the factory obtained. The destructor releases it
  // unconditionally, so `registration` must be non-null, which `CreateAssociationQuery` checks
  // before constructing.
  explicit WindowsAssociationQuery(IApplicationAssociationRegistration* registration)
      : registration_(registration) {}
  ~WindowsAssociationQuery() override { registration_->Release(); }

  HRESULT QueryCurrentDefault(const std::wstring& name, int32_t type,
                              std::wstring* prog_id) override {
    LPWSTR current = nullptr;
    // The cast relies on `ShellUtil::AssociationType` matching `ASSOCIATIONTYPE` (0 is the file
    // extension, 1 the URL protocol). `AL_EFFECTIVE` asks for the handler that actually applies,
    // not a per-level setting.
    const HRESULT hr = registration_->QueryCurrentDefault(
        name.c_str(), static_cast<ASSOCIATIONTYPE>(type), AL_EFFECTIVE, &current);
    // On failure, or on success with no string, `prog_id` is left as the caller passed it.
    // `CoTaskMemFree` accepts null, so the free below is always valid.
    if (SUCCEEDED(hr) && current)
      prog_id->assign(current);
    ::CoTaskMemFree(current);
    return hr;
  }

 private:
  IApplicationAssociationRegistration* registration_;
};

class WindowsApplicationActivator : public ShellRegistrationApi::ApplicationActivator {
 public:
  explicit WindowsApplicationActivator(IApplicationActivationManager* manager)
      : manager_(manager) {}
  ~WindowsApplicationActivator() override { manager_->Release(); }

  HRESULT ActivateApplication(const std::wstring& app_user_model_id,
                              const std::wstring& arguments) override {
    // The API requires an out-parameter for the started process, but its id is discarded here.
    DWORD process_id = 0;
    return manager_->ActivateApplication(app_user_model_id.c_str(), arguments.c_str(), AO_NONE,
                                         &process_id);
  }

 private:
  IApplicationActivationManager* manager_;
};

// Null means the Windows instance is used; otherwise it points at a test double owned by a
// `ScopedShellRegistrationApiForTesting` caller.
ShellRegistrationApi* g_test_shell_registration_api = nullptr;

}  // namespace

void ShellRegistrationApi::NotifyAssociationsChanged() {
  ::SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
}

std::unique_ptr<ShellRegistrationApi::AssociationQuery>
ShellRegistrationApi::CreateAssociationQuery() {
  IApplicationAssociationRegistration* registration = nullptr;
  // The null check also rejects a call that reports success without producing an interface, so the
  // adapter's unconditional `Release` never sees null.
  if (FAILED(::SHCreateAssociationRegistration(__uuidof(IApplicationAssociationRegistration),
                                               reinterpret_cast<void**>(&registration))) ||
      !registration) {
    return nullptr;
  }
  return std::make_unique<WindowsAssociationQuery>(registration);
}

std::unique_ptr<ShellRegistrationApi::ApplicationActivator>
ShellRegistrationApi::CreateApplicationActivator() {
  IApplicationActivationManager* manager = nullptr;
  if (FAILED(::CoCreateInstance(kApplicationActivationManager, nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(IApplicationActivationManager),
                                reinterpret_cast<void**>(&manager))) ||
      !manager) {
    return nullptr;
  }
  return std::make_unique<WindowsApplicationActivator>(manager);
}

intptr_t ShellRegistrationApi::ShellExecuteOpen(const std::wstring& url) {
  // `ShellExecuteW` returns an `HINSTANCE` that only carries a status code; values of 32 or below
  // are errors, so callers compare the integer.
  return reinterpret_cast<intptr_t>(
      ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
}

bool ShellRegistrationApi::LaunchElevatedAndWait(const base::CommandLine& command_line,
                                                 DWORD* exit_code) {
  return InstallUtil::LaunchElevatedAndWait(command_line, exit_code);
}

ShellRegistrationApi& GetShellRegistrationApi() {
  static ShellRegistrationApi windows_api;
  // The Windows instance is built on the first call even when a test override is active, and C++
  // guarantees that initialization happens once.
  return g_test_shell_registration_api ? *g_test_shell_registration_api : windows_api;
}

ScopedShellRegistrationApiForTesting::ScopedShellRegistrationApiForTesting(
    ShellRegistrationApi* api)
    : previous_(g_test_shell_registration_api) {
  // Saving the previous pointer lets scopes nest: when an inner scope ends, the outer scope's fake
  // is restored rather than the Windows instance.
  g_test_shell_registration_api = api;
}

ScopedShellRegistrationApiForTesting::~ScopedShellRegistrationApiForTesting() {
  g_test_shell_registration_api = previous_;
}

}  // namespace installer
