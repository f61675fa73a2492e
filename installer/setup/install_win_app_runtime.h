// Asking the store installer of Windows to install the Windows App Runtime package that the
// browser uses, and recording a package dependency of the installed browser version on it.
// Nothing here changes setup's result: every failure is logged and counted in the histograms
// "Setup.Install.WinAppRuntime.<step>.Result" (the HRESULT as sample), never returned.
//
//   installer::TriggerInstallation(installer_state.system_install(), version_dir);
//
// Thread-safety: TriggerInstallation runs on setup's main thread and waits at most 10 s for
// the installer's answer, which arrives on an operating-system thread in
// AppInstallCompletedHandler::Invoke.

#ifndef INSTALLER_SETUP_INSTALL_WIN_APP_RUNTIME_H_
#define INSTALLER_SETUP_INSTALL_WIN_APP_RUNTIME_H_

#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "base/files/file_path.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "installer/setup/internal/app_install_abi.h"

namespace installer {

// The store product id of the runtime and its package.
inline constexpr wchar_t kWinAppRuntimeProductId[] = L"9PLJQ12FQ3CV";
inline constexpr wchar_t kWinAppRuntimePackageFamilyName[] =
    L"Microsoft.WindowsAppRuntime.1.8_8wekyb3d8bbwe";
// 8000.625.330.0: major, minor, build and revision in 16 bits each, major highest.
inline constexpr uint64_t kWinAppRuntimeMinimumVersion = 0x1F400271014A0000ull;

// Package-dependency options.
inline constexpr uint32_t kDoNotVerifyDependencyResolution = 1;
inline constexpr uint32_t kScopeIsSystem = 2;

// The two ways out to the operating system. Seam: Wine has neither the store installer's
// runtime classes nor package dependencies, so tests install a fake with
// `ScopedWinAppRuntimeApiForTesting` that serves manager, options and operation objects and
// records the dependencies. The default asks the system.
class WinAppRuntimeApi {
 public:
  virtual ~WinAppRuntimeApi();
  // RoActivateInstance of the runtime class `class_name`.
  virtual HRESULT ActivateInstance(const wchar_t* class_name, IInspectable** instance);
  // KernelBase's TryCreatePackageDependency for the current user with a file-path lifetime
  // artifact and no architecture filter; the new id in `id` on success.
  virtual HRESULT TryCreatePackageDependency(const std::wstring& family_name,
                                             uint64_t minimum_version,
                                             const base::FilePath& lifetime_artifact,
                                             uint32_t options, std::wstring* id);
};

// The process-wide instance: the system's unless a test installed a fake.
WinAppRuntimeApi& GetWinAppRuntimeApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership. Scopes nest.
class ScopedWinAppRuntimeApiForTesting {
 public:
  explicit ScopedWinAppRuntimeApiForTesting(WinAppRuntimeApi* api);
  ScopedWinAppRuntimeApiForTesting(const ScopedWinAppRuntimeApiForTesting&) = delete;
  ScopedWinAppRuntimeApiForTesting& operator=(const ScopedWinAppRuntimeApiForTesting&) = delete;
  ~ScopedWinAppRuntimeApiForTesting();

 private:
  WinAppRuntimeApi* previous_;
};

// Requests the runtime's install at the given level and, once the installer confirms, makes
// `version_dir` the lifetime artifact of a package dependency on it. Nothing on Windows older
// than 10.0.26100.
void TriggerInstallation(bool system_level, const base::FilePath& version_dir);

// TryCreatePackageDependency for the runtime's package; an empty id on failure (counted in
// "Setup.Install.WinAppRuntime.CreatePackageDependency.Error").
std::wstring CreateRuntimePackageDependency(const std::wstring& family_name,
                                            uint64_t minimum_version,
                                            const base::FilePath& lifetime_artifact,
                                            uint32_t options);

// The completion handler handed to the install request. Reference-counted (starts at 1);
// answers for IUnknown, its handler interface and IAgileObject, so any thread may call it.
class AppInstallCompletedHandler : public internal::AppInstallItemsCompletedHandlerAbi {
 public:
  // `done_event` is signalled when the handler has finished.
  AppInstallCompletedHandler(bool system_level, const base::FilePath& lifetime_artifact,
                             base::OwnedHandle done_event);
  AppInstallCompletedHandler(const AppInstallCompletedHandler&) = delete;
  AppInstallCompletedHandler& operator=(const AppInstallCompletedHandler&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // Status started: nothing. Completed: success when the results hold the runtime's product;
  // canceled or error: the operation's error code. Records the outcome in
  // "...WaitForStartInstall.Result", creates the dependency on success, signals the event.
  HRESULT STDMETHODCALLTYPE Invoke(internal::AppInstallItemsOperationAbi* operation,
                                   int status) override;

 private:
  virtual ~AppInstallCompletedHandler();

  std::atomic<ULONG> references_{1};
  const bool system_level_;
  const base::FilePath lifetime_artifact_;
  base::WaitableEvent done_event_;
};

namespace internal {

// TriggerInstallation, waiting at most `wait` for the answer.
void TriggerInstallation(bool system_level, const base::FilePath& version_dir,
                         base::TimeDelta wait);

}  // namespace internal

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_WIN_APP_RUNTIME_H_
