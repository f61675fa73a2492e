/*
 * Starts an install of the runtime's store product through the store install manager's runtime
 * classes, then waits a bounded time for a completion handler that checks the results and creates
 * a package dependency. Every call to the operating system goes through the WinAppRuntimeApi
 * returned by GetWinAppRuntimeApi, which a test scope can replace. TriggerInstallation activates
 * the manager and options objects and starts the request. It then hands an
 * AppInstallCompletedHandler to the returned operation and blocks on an event that the handler
 * signals from whatever thread answers. Each step's HRESULT is recorded in a sparse histogram
 * named after the step, and no failure reaches the caller.
 */
#include "installer/setup/install_win_app_runtime.h"

#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/win/windows_version.h"

namespace installer {

namespace {

using internal::AppInstallItemAbi;
using internal::AppInstallItemsOperationAbi;
using internal::AppInstallItemVectorViewAbi;
using internal::AppInstallManager6Abi;
using internal::AppInstallOptions2Abi;
using internal::AsyncInfoAbi;

constexpr wchar_t kManagerClass[] =
    L"Windows.ApplicationModel.Store.Preview.InstallControl.AppInstallManager";
constexpr wchar_t kOptionsClass[] =
    L"Windows.ApplicationModel.Store.Preview.InstallControl.AppInstallOptions";
// Bounds how long TriggerInstallation blocks setup for the installer's answer; tests pass their
// own bound through internal::TriggerInstallation.
constexpr base::TimeDelta kWaitForAnswer = base::TimeDelta::FromSeconds(10);
// Step names are appended to this prefix, so the step "StartInstall" records into
// "Setup.Install.WinAppRuntime.StartInstall.Result".
constexpr char kHistogramPrefix[] = "Setup.Install.WinAppRuntime.";
// HRESULT_FROM_WIN32(WAIT_TIMEOUT).
constexpr HRESULT kWaitTimeout = static_cast<HRESULT>(0x80070102);

// Sparse because the samples are arbitrary HRESULTs reinterpreted as signed 32-bit values, so
// failure codes, which have the high bit set, land in negative buckets.
void RecordResult(std::string_view step, HRESULT hr) {
  base::RecordHistogramSparse(std::string(kHistogramPrefix) + std::string(step) + ".Result",
                              static_cast<int32_t>(hr));
}

// Converts through uint32_t so the error's bit pattern reaches the system message lookup
// unchanged.
std::string RuntimeErrorText(HRESULT hr) {
  return base::SystemErrorCodeToString(static_cast<uint32_t>(hr));
}

// Releases a COM pointer at the end of a scope.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_)
      p_->Release();
  }
  T* get() const { return p_; }
  // put() hands out the raw slot without releasing what it holds, so each caller in this file uses
  // it once, as an out-parameter on a fresh ComRef.
  T** put() { return &p_; }
  // For QueryInterface, whose out-parameter is void**.
  void** put_void() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Whether the finished operation's results hold the runtime's product; the HRESULT to record.
HRESULT OutcomeOfCompletedOperation(AppInstallItemsOperationAbi* operation) {
  ComRef<AppInstallItemVectorViewAbi> results;
  // A GetResults failure becomes the recorded outcome unchanged, so E_ACCESSDENIED is recorded as
  // E_ACCESSDENIED.
  HRESULT hr = operation->GetResults(results.put());
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to get results from the async operation. Error: " << RuntimeErrorText(hr);
    return hr;
  }
  unsigned size = 0;
  // Once GetResults succeeds, the vector must be readable; any failure to read its size, an item
  // or an id crashes the process rather than being recorded.
  CHECK(results.get() && SUCCEEDED(results->get_Size(&size)));
  for (unsigned i = 0; i < size; ++i) {
    ComRef<AppInstallItemAbi> item;
    CHECK(SUCCEEDED(results->GetAt(i, item.put())) && item.get());
    HSTRING product_id = nullptr;
    CHECK(SUCCEEDED(item->get_ProductId(&product_id)));
    // Exact, case-sensitive comparison of the whole id, so a lowercase copy or the id with one
    // extra character does not match; the string is deleted before the result is used, so neither
    // path leaks it.
    const bool match = internal::HStringText(product_id) == kWinAppRuntimeProductId;
    internal::DeleteHString(product_id);
    // The first match decides, so duplicates of the runtime's item do not matter; an empty vector
    // falls through to E_FAIL.
    if (match) {
      VLOG(1) << "Successfully started Windows App Runtime installation.";
      return S_OK;
    }
  }
  LOG(ERROR) << "The async operation completed but no matching install item was found.";
  return E_FAIL;
}

// Set only by ScopedWinAppRuntimeApiForTesting; while it is null the system implementation is
// used.
WinAppRuntimeApi* g_test_win_app_runtime_api = nullptr;

}  // namespace

WinAppRuntimeApi::~WinAppRuntimeApi() = default;

HRESULT WinAppRuntimeApi::ActivateInstance(const wchar_t* class_name, IInspectable** instance) {
  return internal::ActivateRuntimeClass(class_name, instance);
}

HRESULT WinAppRuntimeApi::TryCreatePackageDependency(const std::wstring& family_name,
                                                     uint64_t minimum_version,
                                                     const base::FilePath& lifetime_artifact,
                                                     uint32_t options, std::wstring* id) {
  using TryCreateFunction =
      HRESULT(WINAPI*)(PSID, PCWSTR, uint64_t, int32_t, int32_t, PCWSTR, int32_t, PWSTR*);
  struct Functions {
    TryCreateFunction try_create = nullptr;
  };
  // Looked up once; a system new enough to be asked has all three package-dependency calls.
  static const Functions functions = [] {
    HMODULE kernel_base = ::GetModuleHandleW(L"KernelBase.dll");
    CHECK(kernel_base);
    auto lookup = [kernel_base](const char* name) {
      return reinterpret_cast<void*>(::GetProcAddress(kernel_base, name));
    };
    Functions result;
    result.try_create = reinterpret_cast<TryCreateFunction>(lookup("TryCreatePackageDependency"));
    CHECK(result.try_create && lookup("AddPackageDependency") && lookup("DeletePackageDependency"));
    return result;
  }();

  constexpr int32_t kNoArchitectureFilter = 0;
  constexpr int32_t kLifetimeKindFilePath = 1;
  PWSTR new_id = nullptr;
  // Passes a null user SID, no architecture filter and a file-path lifetime kind, which ties the
  // dependency to `lifetime_artifact`.
  HRESULT hr = functions.try_create(
      nullptr, family_name.c_str(), minimum_version, kNoArchitectureFilter, kLifetimeKindFilePath,
      lifetime_artifact.value().c_str(), static_cast<int32_t>(options), &new_id);
  // The returned id lives on the process heap; it is copied into `id` first and then freed,
  // including when the call failed but still returned a string.
  if (SUCCEEDED(hr) && new_id)
    *id = new_id;
  if (new_id)
    ::HeapFree(::GetProcessHeap(), 0, new_id);
  return hr;
}

WinAppRuntimeApi& GetWinAppRuntimeApi() {
  // Allocated once and never deleted, so the reference stays valid until process exit; an
  // installed test instance takes precedence for as long as it is installed.
  static WinAppRuntimeApi* const system_api = new WinAppRuntimeApi();
  return g_test_win_app_runtime_api ? *g_test_win_app_runtime_api : *system_api;
}

ScopedWinAppRuntimeApiForTesting::ScopedWinAppRuntimeApiForTesting(WinAppRuntimeApi* api)
    : previous_(g_test_win_app_runtime_api) {
  g_test_win_app_runtime_api = api;
}

ScopedWinAppRuntimeApiForTesting::~ScopedWinAppRuntimeApiForTesting() {
  g_test_win_app_runtime_api = previous_;
}

std::wstring CreateRuntimePackageDependency(const std::wstring& family_name,
                                            uint64_t minimum_version,
                                            const base::FilePath& lifetime_artifact,
                                            uint32_t options) {
  std::wstring id;
  HRESULT hr = GetWinAppRuntimeApi().TryCreatePackageDependency(family_name, minimum_version,
                                                                lifetime_artifact, options, &id);
  // Only failures are counted, and they go under "CreatePackageDependency.Error" rather than a
  // ".Result" histogram.
  if (FAILED(hr)) {
    base::RecordHistogramSparse(std::string(kHistogramPrefix) + "CreatePackageDependency.Error",
                                static_cast<int32_t>(hr));
    return std::wstring();
  }
  return id;
}

AppInstallCompletedHandler::AppInstallCompletedHandler(bool system_level,
                                                       const base::FilePath& lifetime_artifact,
                                                       base::OwnedHandle done_event)
    : system_level_(system_level),
      lifetime_artifact_(lifetime_artifact),
      done_event_(std::move(done_event)) {}

AppInstallCompletedHandler::~AppInstallCompletedHandler() = default;

HRESULT AppInstallCompletedHandler::QueryInterface(REFIID iid, void** object) {
  if (!object)
    return E_POINTER;
  // All three IIDs yield the same pointer, cast to the handler interface; answering IAgileObject
  // lets COM call the object directly from any thread without marshaling.
  if (::IsEqualGUID(iid, IID_IUnknown) ||
      ::IsEqualGUID(iid, internal::kIidAppInstallItemsCompletedHandler) ||
      ::IsEqualGUID(iid, internal::kIidAgileObject)) {
    *object = static_cast<internal::AppInstallItemsCompletedHandlerAbi*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG AppInstallCompletedHandler::AddRef() {
  // Relaxed ordering suffices for an increment; Release uses acquire-release ordering so that
  // every earlier use of the object happens before the delete.
  return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG AppInstallCompletedHandler::Release() {
  const ULONG remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0)
    delete this;
  return remaining;
}

HRESULT AppInstallCompletedHandler::Invoke(AppInstallItemsOperationAbi* operation, int status) {
  // The started notification neither records nor signals, so the waiter keeps waiting for the
  // final status.
  if (status == internal::kAsyncStarted)
    return S_OK;

  HRESULT outcome = E_FAIL;
  if (!operation) {
    LOG(ERROR) << "Failed to complete the async operation. Error: " << RuntimeErrorText(E_POINTER);
    outcome = E_POINTER;
  } else if (status == internal::kAsyncCompleted) {
    outcome = OutcomeOfCompletedOperation(operation);
  } else {
    // For a canceled or error status, the operation's IAsyncInfo supplies the HRESULT to record,
    // for example E_ABORT for a cancel.
    ComRef<AsyncInfoAbi> info;
    CHECK(SUCCEEDED(operation->QueryInterface(internal::kIidAsyncInfo, info.put_void())));
    CHECK(SUCCEEDED(info->get_ErrorCode(&outcome)));
    LOG(ERROR) << "Failed to complete the async operation. Error: " << RuntimeErrorText(outcome);
  }
  // One sample per final answer, even when the answer arrives after TriggerInstallation has timed
  // out and recorded a timeout sample of its own.
  RecordResult("WaitForStartInstall", outcome);

  if (outcome == S_OK) {
    // User level gives options 1; system level ORs in kScopeIsSystem, giving 1 | 2 = 3.
    uint32_t options = kDoNotVerifyDependencyResolution;
    if (system_level_)
      options |= kScopeIsSystem;
    // A failed dependency is only logged here, because CreateRuntimePackageDependency has already
    // counted its HRESULT.
    if (CreateRuntimePackageDependency(kWinAppRuntimePackageFamilyName,
                                       kWinAppRuntimeMinimumVersion, lifetime_artifact_, options)
            .empty()) {
      LOG(ERROR) << "Failed to create package dependency for Windows App Runtime.";
    }
  }
  // Signalled on every final path, failures included, so the waiter returns as soon as an answer
  // arrives instead of running out its wait; the method returns S_OK so the system sees no error
  // from the callback.
  done_event_.Signal();
  return S_OK;
}

void TriggerInstallation(bool system_level, const base::FilePath& version_dir) {
  internal::TriggerInstallation(system_level, version_dir, kWaitForAnswer);
}

namespace internal {

void TriggerInstallation(bool system_level, const base::FilePath& version_dir,
                         base::TimeDelta wait) {
  // Builds below 10.0.26100 return before any activation or histogram sample.
  if (base::GetWindowsVersion() < base::WindowsVersion::Win11Build26100)
    return;
  WinAppRuntimeApi& platform = GetWinAppRuntimeApi();

  ComRef<IInspectable> manager_instance;
  HRESULT hr = platform.ActivateInstance(kManagerClass, manager_instance.put());
  RecordResult("ActivateManager", hr);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to activate IAppInstallManager instance. Error: " << RuntimeErrorText(hr);
    return;
  }
  ComRef<AppInstallManager6Abi> manager;
  // The manager must support this interface; a failure here crashes the process instead of being
  // recorded.
  CHECK(SUCCEEDED(manager_instance->QueryInterface(kIidAppInstallManager6, manager.put_void())));

  ComRef<IInspectable> options;
  hr = platform.ActivateInstance(kOptionsClass, options.put());
  RecordResult("ActivateOptions", hr);
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to activate IAppInstallOptions instance. Error: " << RuntimeErrorText(hr);
    return;
  }
  // Only a system-level install queries the second options interface, in order to set all-users;
  // user level leaves the options as activated.
  if (system_level) {
    ComRef<AppInstallOptions2Abi> options2;
    CHECK(SUCCEEDED(options->QueryInterface(kIidAppInstallOptions2, options2.put_void())));
    CHECK(SUCCEEDED(options2->put_InstallForAllUsers(TRUE)));
  }

  HSTRING product_id = nullptr;
  HSTRING empty = nullptr;  // The null HSTRING is the empty string.
  ComRef<AppInstallItemsOperationAbi> operation;
  // If creating the string fails, the start is skipped and that HRESULT is what gets recorded
  // under "StartInstall".
  hr = CreateHString(kWinAppRuntimeProductId, &product_id);
  if (SUCCEEDED(hr)) {
    hr = manager->StartProductInstallAsync(product_id, empty, empty, empty, options.get(),
                                           operation.put());
  }
  DeleteHString(product_id);
  RecordResult("StartInstall", hr);
  // A successful start that returns no operation also stops here, although the sample already
  // recorded is the success HRESULT.
  if (FAILED(hr) || !operation.get()) {
    LOG(ERROR) << "Failed to start Windows App Runtime installation. Error: "
               << RuntimeErrorText(hr);
    return;
  }

  base::WaitableEvent done;
  // The handler gets its own duplicate of the event handle: `done` closes its handle when this
  // function returns, but after a timeout the handler may still signal, which needs an open handle
  // to the same event.
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), done.handle(), ::GetCurrentProcess(), &duplicate, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    const DWORD error = ::GetLastError();
    RecordResult("WaitForStartInstall", HRESULT_FROM_WIN32(error));
    PLOG(ERROR) << "Failed to duplicate the handle.";
    return;
  }

  auto* handler =
      new AppInstallCompletedHandler(system_level, version_dir, base::OwnedHandle(duplicate));
  hr = operation->put_Completed(handler);
  // Drops the reference the handler was created with, so from here the operation's reference keeps
  // it alive; if put_Completed failed without taking a reference, the handler and its duplicate
  // handle are destroyed now.
  handler->Release();
  if (FAILED(hr)) {
    RecordResult("WaitForStartInstall", hr);
    LOG(ERROR) << "Failed to post the completed handler. Error: " << RuntimeErrorText(hr);
    return;
  }

  const base::TimeTicks start = base::TimeTicks::Now();
  // On timeout a timeout sample is recorded, yet the handler may still record its own outcome
  // later.
  if (!done.TimedWait(wait)) {
    RecordResult("WaitForStartInstall", kWaitTimeout);
    LOG(ERROR) << "Timed out when waiting for the completed handler.";
  }
  // The elapsed time is recorded whether the wait was signalled or timed out, but not on any
  // earlier return.
  base::RecordHistogramTimes(std::string(kHistogramPrefix) + "WaitForStartInstall.TimingMs",
                             base::TimeTicks::Now() - start);
}

}  // namespace internal

}  // namespace installer
