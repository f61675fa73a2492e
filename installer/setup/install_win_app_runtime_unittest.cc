/*
 * Tests drive internal::TriggerInstallation against FakePlatform, which installs itself as the
 * process-wide WinAppRuntimeApi. It serves fake manager, options, operation and item objects whose
 * behaviour each test scripts through Answer and the result fields. ScopedWindowsBuild makes the
 * version check see a chosen build. Histograms are process-wide and accumulate across tests, so
 * each test reads a count before the call and expects a difference after it. Tests call
 * FakeManager::Finish before inspecting the fakes, so the answering thread has been joined and the
 * handler released.
 */
#include "installer/setup/install_win_app_runtime.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/win/windows_version.h"
#include "installer/setup/internal/app_install_abi.h"
#include "testing/handle_closure_watch.h"
#include "testing/histogram_snapshot.h"

namespace installer {
namespace {

using internal::AppInstallItemAbi;
using internal::AppInstallItemsCompletedHandlerAbi;
using internal::AppInstallItemsOperationAbi;
using internal::AppInstallItemVectorViewAbi;
using internal::AppInstallManager6Abi;
using internal::AppInstallOptions2Abi;
using internal::AsyncInfoAbi;

constexpr HRESULT kTimeout = static_cast<HRESULT>(0x80070102);

// Counts one bucket, whose sample is an HRESULT cast to int32 the same way the code under test
// records it; a histogram that was never recorded counts as 0.
int32_t Count(const std::string& step, HRESULT sample) {
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot("Setup.Install.WinAppRuntime." + step, &snapshot))
    return 0;
  auto it = snapshot.counts.find(static_cast<int32_t>(sample));
  return it == snapshot.counts.end() ? 0 : it->second;
}

// Sums the samples across all buckets, for checks where only the number of recordings matters.
int32_t Total(const std::string& name) {
  testing_support::HistogramSnapshot snapshot;
  if (!testing_support::GetHistogramSnapshot("Setup.Install.WinAppRuntime." + name, &snapshot))
    return 0;
  return snapshot.total_count;
}

// Reference counting and the inspectable methods every fake runtime object shares.
template <typename Interface>
class FakeObject : public Interface {
 public:
  // Besides IUnknown and IInspectable, answers whatever the subclass's Answers accepts; on success
  // the caller owns the added reference.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (::IsEqualGUID(iid, IID_IUnknown) || ::IsEqualGUID(iid, internal::kIidInspectable) ||
        Answers(iid)) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Counting starts at 1 (references_ below), so the creator owns the first reference and deletes
  // the object by releasing it.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG remaining = --references_;
    if (remaining == 0)
      delete this;
    return remaining;
  }
  // The code under test never calls these, so they only fill the interface.
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 protected:
  virtual ~FakeObject() = default;
  virtual bool Answers(REFIID) { return false; }

 private:
  std::atomic<ULONG> references_{1};
};

class FakeItem : public FakeObject<AppInstallItemAbi> {
 public:
  explicit FakeItem(std::wstring product_id) : product_id_(std::move(product_id)) {}
  // Each call makes a new HSTRING, which the production loop deletes after comparing.
  HRESULT STDMETHODCALLTYPE get_ProductId(HSTRING* value) override {
    return internal::CreateHString(product_id_, value);
  }

 private:
  std::wstring product_id_;
};

class FakeItems : public FakeObject<AppInstallItemVectorViewAbi> {
 public:
  explicit FakeItems(std::vector<std::wstring> ids) : ids_(std::move(ids)) {}
  // Returns a new item whose single reference passes to the caller; an index past the end fails
  // with E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE GetAt(unsigned index, AppInstallItemAbi** item) override {
    if (index >= ids_.size())
      return E_INVALIDARG;
    *item = new FakeItem(ids_[index]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(unsigned* size) override {
    *size = static_cast<unsigned>(ids_.size());
    return S_OK;
  }

 private:
  std::vector<std::wstring> ids_;
};

// How the fake operation answers once the handler is set.
struct Answer {
  bool answer = true;     // false: the handler is never called
  bool on_thread = true;  // call it on a thread of its own, as the system does
  // The final status passed to Invoke; kAsyncCanceled and kAsyncError make the handler read
  // error_code instead of the results.
  int status = internal::kAsyncCompleted;
  // The ids the results vector holds, in order.
  std::vector<std::wstring> product_ids;
  HRESULT results_error = S_OK;  // GetResults fails with this when not S_OK
  HRESULT error_code = S_OK;     // IAsyncInfo's ErrorCode
  // When this is a failure, put_Completed returns it before keeping the handler.
  HRESULT put_completed_result = S_OK;
};

class FakeOperation : public FakeObject<AppInstallItemsOperationAbi> {
 public:
  explicit FakeOperation(const Answer& answer) : answer_(answer) {}

  HRESULT STDMETHODCALLTYPE put_Completed(AppInstallItemsCompletedHandlerAbi* handler) override {
    if (FAILED(answer_.put_completed_result))
      return answer_.put_completed_result;
    // Holds a reference to the handler as the system would; Finish releases it.
    handler->AddRef();
    handler_ = handler;
    if (!answer_.answer)
      return S_OK;
    // Keeps the operation alive until Invoke returns, even if the test has already dropped its own
    // reference.
    AddRef();
    auto call = [this] {
      handler_->Invoke(this, answer_.status);
      Release();
    };
    // On its own thread, Invoke races with TriggerInstallation's wait as it would on a real
    // system; otherwise Invoke runs inside put_Completed, and the event is already set when the
    // wait begins.
    if (answer_.on_thread)
      thread_ = std::thread(call);
    else
      call();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(AppInstallItemsCompletedHandlerAbi**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetResults(AppInstallItemVectorViewAbi** results) override {
    if (FAILED(answer_.results_error))
      return answer_.results_error;
    *results = new FakeItems(answer_.product_ids);
    return S_OK;
  }

  // Ends the answering thread and drops the handler, as the system does after the callback.
  void Finish() {
    // Joins before releasing, so the handler is never released while Invoke is still running.
    if (thread_.joinable())
      thread_.join();
    if (handler_) {
      handler_->Release();
      handler_ = nullptr;
    }
  }
  AppInstallItemsCompletedHandlerAbi* handler() const { return handler_; }

 protected:
  bool Answers(REFIID iid) override { return ::IsEqualGUID(iid, internal::kIidAsyncInfo); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // Each query gets a fresh AsyncInfo carrying the scripted error code, owned by the caller
    // through its initial reference.
    if (::IsEqualGUID(iid, internal::kIidAsyncInfo)) {
      *object = new AsyncInfo(answer_.error_code);
      return S_OK;
    }
    return FakeObject<AppInstallItemsOperationAbi>::QueryInterface(iid, object);
  }

 private:
  class AsyncInfo : public FakeObject<AsyncInfoAbi> {
   public:
    explicit AsyncInfo(HRESULT error) : error_(error) {}
    HRESULT STDMETHODCALLTYPE get_Id(unsigned*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Status(int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) override {
      *error = error_;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Close() override { return E_NOTIMPL; }

   private:
    HRESULT error_;
  };

  // Copied at creation, so changes to FakeManager::answer after the start do not affect this
  // operation.
  Answer answer_;
  AppInstallItemsCompletedHandlerAbi* handler_ = nullptr;
  std::thread thread_;
};

// What one StartProductInstallAsync call received: the product id text, whether the flight, client
// and correlation ids were all empty, and the options object passed.
struct StartCall {
  std::wstring product_id;
  bool others_empty;
  IInspectable* options;
};

class FakeOptions : public FakeObject<AppInstallOptions2Abi> {
 public:
  HRESULT STDMETHODCALLTYPE Slot6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot7() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot8() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot9() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot10() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot11() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot12() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot13() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot14() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot15() override { return E_NOTIMPL; }
  // Reports the value last set through put_InstallForAllUsers, so a test can check that the
  // install level was applied.
  HRESULT STDMETHODCALLTYPE get_InstallForAllUsers(boolean* value) override {
    *value = all_users ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_InstallForAllUsers(boolean value) override {
    all_users = value != FALSE;
    return S_OK;
  }

  bool all_users = false;
  // Counts queries for the second options interface; only a system-level install asks for it.
  int options2_queries = 0;

 protected:
  bool Answers(REFIID iid) override {
    if (!::IsEqualGUID(iid, internal::kIidAppInstallOptions2))
      return false;
    ++options2_queries;
    return true;
  }
};

class FakeManager : public FakeObject<AppInstallManager6Abi> {
 public:
  HRESULT STDMETHODCALLTYPE Slot6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot7() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot8() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Slot9() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE StartProductInstallAsync(
      HSTRING product_id, HSTRING flight_id, HSTRING client_id, HSTRING correlation_vector,
      IInspectable* install_options, AppInstallItemsOperationAbi** operation) override {
    // Recorded before start_result is checked, so failed starts are also visible in `starts`.
    starts.push_back({internal::HStringText(product_id),
                      internal::HStringText(flight_id).empty() &&
                          internal::HStringText(client_id).empty() &&
                          internal::HStringText(correlation_vector).empty(),
                      install_options});
    if (FAILED(start_result))
      return start_result;
    // The new operation's first reference passes to the caller; the extra one lets the test reach
    // the operation and its handler after TriggerInstallation has released its own.
    operation_ = new FakeOperation(answer);
    operation_->AddRef();  // The test's own reference.
    *operation = operation_;
    return S_OK;
  }

  // Waits for the answer and drops the test's reference to the operation.
  void Finish() {
    if (operation_) {
      operation_->Finish();
      operation_->Release();
      operation_ = nullptr;
    }
  }

  Answer answer;
  HRESULT start_result = S_OK;
  std::vector<StartCall> starts;
  FakeOperation* operation_ = nullptr;

 protected:
  bool Answers(REFIID iid) override { return ::IsEqualGUID(iid, internal::kIidAppInstallManager6); }
};

struct DependencyCall {
  std::wstring family_name;
  uint64_t minimum_version;
  base::FilePath artifact;
  uint32_t options;
};

class FakePlatform : public WinAppRuntimeApi {
 public:
  // Both objects start with the platform's own reference, which the destructor releases.
  FakePlatform() : manager(new FakeManager()), options(new FakeOptions()) {}
  // The destructor body runs before scope_ is destroyed, so the answering thread is joined while
  // this fake is still the installed API.
  ~FakePlatform() override {
    manager->Finish();
    manager->Release();
    options->Release();
  }

  HRESULT ActivateInstance(const wchar_t* class_name, IInspectable** instance) override {
    activated.push_back(class_name);
    // Compares against the manager class name; every other class name is served the options
    // object.
    const bool is_manager =
        std::wstring(class_name) ==
        L"Windows.ApplicationModel.Store.Preview.InstallControl.AppInstallManager";
    HRESULT result = is_manager ? manager_result : options_result;
    if (FAILED(result))
      return result;
    IInspectable* object =
        is_manager ? static_cast<IInspectable*>(manager) : static_cast<IInspectable*>(options);
    // The caller's ComRef releases what it is given, so each activation adds a reference.
    object->AddRef();
    *instance = object;
    return S_OK;
  }
  HRESULT TryCreatePackageDependency(const std::wstring& family_name, uint64_t minimum_version,
                                     const base::FilePath& artifact, uint32_t dependency_options,
                                     std::wstring* id) override {
    // Recorded even when dependency_result is a failure; the fixed id is returned only on success.
    dependencies.push_back({family_name, minimum_version, artifact, dependency_options});
    if (SUCCEEDED(dependency_result))
      *id = L"dependency-id";
    return dependency_result;
  }

  FakeManager* manager;
  FakeOptions* options;
  HRESULT manager_result = S_OK;
  HRESULT options_result = S_OK;
  HRESULT dependency_result = S_OK;
  std::vector<std::wstring> activated;
  std::vector<DependencyCall> dependencies;

 private:
  // Declared last, so it installs this object after every other member is initialised and
  // uninstalls it only after the destructor body has run.
  ScopedWinAppRuntimeApiForTesting scope_{this};
};

// Makes the running Windows look like build `build` of 10.0.
class ScopedWindowsBuild {
 public:
  // The minor version stays 0, so the build number alone decides whether the version reaches
  // 10.0.26100.
  explicit ScopedWindowsBuild(DWORD build)
      : info_(MakeVersionInfo(build), MakeSystemInfo(), 0, {}), scope_(&info_) {}

 private:
  static OSVERSIONINFOEXW MakeVersionInfo(DWORD build) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = 10;
    info.dwBuildNumber = build;
    return info;
  }
  static SYSTEM_INFO MakeSystemInfo() {
    SYSTEM_INFO info = {};
    info.wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info.dwNumberOfProcessors = 1;
    info.dwAllocationGranularity = 65536;
    return info;
  }

  base::OsVersionInfo info_;
  base::ScopedOsVersionInfoForTesting scope_;
};

// The installed version directory, which becomes the dependency's lifetime artifact.
const base::FilePath kVersionDir(L"C:\\Program Files\\Vorelund\\Brelto\\Application\\131.0.1.2");
// A generous bound, so that in ordinary runs the fake's threaded answer, not the timeout, ends the
// wait.
constexpr base::TimeDelta kLongWait = base::TimeDelta::FromSeconds(20);

TEST(InstallWinAppRuntimeTest, OlderWindowsAsksNothing) {
  // 26099 is one build below 26100, which shows the threshold is compared strictly.
  for (DWORD build : {19045u, 22631u, 26099u}) {
    SCOPED_TRACE(build);
    ScopedWindowsBuild windows(build);
    FakePlatform platform;
    const int32_t before = Total("ActivateManager.Result");
    internal::TriggerInstallation(true, kVersionDir, kLongWait);
    EXPECT_TRUE(platform.activated.empty());
    // No sample at all, because the version check returns before the first recorded step.
    EXPECT_EQ(before, Total("ActivateManager.Result"));
  }
}

TEST(InstallWinAppRuntimeTest, LevelDecidesAllUsersAndDependencyScope) {
  ScopedWindowsBuild windows(26100);
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(system_level ? "system level" : "user level");
    FakePlatform platform;
    // The runtime's id comes second, so the handler must look past an unrelated item to find it.
    platform.manager->answer.product_ids = {L"9NBLGGH4NNS1", kWinAppRuntimeProductId};
    const int32_t succeeded_before = Count("WaitForStartInstall.Result", S_OK);
    const int32_t timings_before = Total("WaitForStartInstall.TimingMs");

    // The threaded answer signals only after the dependency call, so the dependency has been
    // recorded by the time this returns.
    internal::TriggerInstallation(system_level, kVersionDir, kLongWait);
    platform.manager->Finish();

    ASSERT_EQ(1u, platform.manager->starts.size());
    const StartCall& start = platform.manager->starts[0];
    EXPECT_EQ(L"9PLJQ12FQ3CV", start.product_id);
    EXPECT_TRUE(start.others_empty);
    EXPECT_EQ(static_cast<IInspectable*>(platform.options), start.options);
    EXPECT_EQ(system_level, platform.options->all_users);
    EXPECT_EQ(system_level ? 1 : 0, platform.options->options2_queries);

    EXPECT_EQ(succeeded_before + 1, Count("WaitForStartInstall.Result", S_OK));
    EXPECT_EQ(timings_before + 1, Total("WaitForStartInstall.TimingMs"));
    ASSERT_EQ(1u, platform.dependencies.size());
    const DependencyCall& dependency = platform.dependencies[0];
    EXPECT_EQ(L"Microsoft.WindowsAppRuntime.1.8_8wekyb3d8bbwe", dependency.family_name);
    EXPECT_EQ(0x1F400271014A0000ull, dependency.minimum_version);
    EXPECT_EQ(kVersionDir, dependency.artifact);
    // 1 is kDoNotVerifyDependencyResolution; system level adds kScopeIsSystem (2), giving 3.
    EXPECT_EQ(system_level ? 3u : 1u, dependency.options);
  }
}

TEST(InstallWinAppRuntimeTest, AnswerDecidesOutcomeAndDependency) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::wstring> product_ids;
    HRESULT results_error;
    HRESULT error_code;
    HRESULT expected;
  };
  // Duplicate matches still give a single success sample; lowercase or lengthened ids do not
  // match, and for unreadable results the GetResults error itself is recorded.
  const Case kCases[] = {
      {"runtime among the items",
       internal::kAsyncCompleted,
       {L"OTHER", L"9PLJQ12FQ3CV", L"9PLJQ12FQ3CV"},
       S_OK,
       S_OK,
       S_OK},
      {"other products only", internal::kAsyncCompleted, {L"OTHER"}, S_OK, S_OK, E_FAIL},
      {"id differing in case only",
       internal::kAsyncCompleted,
       {L"9pljq12fq3cv"},
       S_OK,
       S_OK,
       E_FAIL},
      {"id with a longer tail", internal::kAsyncCompleted, {L"9PLJQ12FQ3CVX"}, S_OK, S_OK, E_FAIL},
      {"no items", internal::kAsyncCompleted, {}, S_OK, S_OK, E_FAIL},
      {"results unreadable", internal::kAsyncCompleted, {}, E_ACCESSDENIED, S_OK, E_ACCESSDENIED},
      {"canceled", internal::kAsyncCanceled, {}, S_OK, E_ABORT, E_ABORT},
      {"error",
       internal::kAsyncError,
       {},
       S_OK,
       static_cast<HRESULT>(0x80073CF9),
       static_cast<HRESULT>(0x80073CF9)},
  };
  ScopedWindowsBuild windows(26100);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    platform.manager->answer.status = c.status;
    platform.manager->answer.product_ids = c.product_ids;
    platform.manager->answer.results_error = c.results_error;
    platform.manager->answer.error_code = c.error_code;
    const int32_t before = Count("WaitForStartInstall.Result", c.expected);
    const int32_t total_before = Total("WaitForStartInstall.Result");

    internal::TriggerInstallation(false, kVersionDir, kLongWait);
    platform.manager->Finish();

    EXPECT_EQ(before + 1, Count("WaitForStartInstall.Result", c.expected));
    // Exactly one sample per request across all buckets, whatever the outcome.
    EXPECT_EQ(total_before + 1, Total("WaitForStartInstall.Result"));
    EXPECT_EQ(c.expected == S_OK ? 1u : 0u, platform.dependencies.size());
  }
}

TEST(InstallWinAppRuntimeTest, UnansweredRequestTimesOutAndLateAnswerStillCounts) {
  ScopedWindowsBuild windows(26100);
  FakePlatform platform;
  // The handler is kept but never called, so the 50 ms wait below times out.
  platform.manager->answer.answer = false;
  platform.manager->answer.product_ids = {kWinAppRuntimeProductId};
  const int32_t timeouts_before = Count("WaitForStartInstall.Result", kTimeout);
  const int32_t succeeded_before = Count("WaitForStartInstall.Result", S_OK);

  internal::TriggerInstallation(true, kVersionDir, base::TimeDelta::FromMilliseconds(50));
  EXPECT_EQ(timeouts_before + 1, Count("WaitForStartInstall.Result", kTimeout));

  // The system answers after setup gave up: "started" does nothing, "completed" is recorded
  // and signals an event nobody waits for.
  AppInstallItemsCompletedHandlerAbi* handler = platform.manager->operation_->handler();
  ASSERT_NE(nullptr, handler);
  EXPECT_EQ(S_OK, handler->Invoke(platform.manager->operation_, internal::kAsyncStarted));
  EXPECT_EQ(succeeded_before, Count("WaitForStartInstall.Result", S_OK));
  // The completed call reads the scripted product ids through GetResults and finds the runtime's
  // id, so it records success and creates the dependency.
  EXPECT_EQ(S_OK, handler->Invoke(platform.manager->operation_, internal::kAsyncCompleted));
  EXPECT_EQ(succeeded_before + 1, Count("WaitForStartInstall.Result", S_OK));
  // Creating the dependency still works because the handler signals its own duplicate of the event
  // handle, which stays open after TriggerInstallation has returned.
  EXPECT_EQ(1u, platform.dependencies.size());
}

TEST(InstallWinAppRuntimeTest, FailedStepsStopAndAreRecorded) {
  ScopedWindowsBuild windows(26100);
  const HRESULT kError = static_cast<HRESULT>(0x80040154);  // class not registered
  {
    SCOPED_TRACE("manager");
    FakePlatform platform;
    platform.manager_result = kError;
    const int32_t before = Count("ActivateManager.Result", kError);
    internal::TriggerInstallation(true, kVersionDir, kLongWait);
    EXPECT_EQ(before + 1, Count("ActivateManager.Result", kError));
    // Only the manager was activated, so its failure stops the run before the options are
    // requested.
    EXPECT_EQ(1u, platform.activated.size());
  }
  {
    SCOPED_TRACE("options");
    FakePlatform platform;
    platform.options_result = kError;
    const int32_t before = Count("ActivateOptions.Result", kError);
    internal::TriggerInstallation(true, kVersionDir, kLongWait);
    EXPECT_EQ(before + 1, Count("ActivateOptions.Result", kError));
    EXPECT_TRUE(platform.manager->starts.empty());
  }
  {
    SCOPED_TRACE("start");
    FakePlatform platform;
    platform.manager->start_result = kError;
    const int32_t before = Count("StartInstall.Result", kError);
    const int32_t waits_before = Total("WaitForStartInstall.Result");
    internal::TriggerInstallation(true, kVersionDir, kLongWait);
    EXPECT_EQ(before + 1, Count("StartInstall.Result", kError));
    // No wait sample, because the start failed before any handler was set.
    EXPECT_EQ(waits_before, Total("WaitForStartInstall.Result"));
  }
  {
    SCOPED_TRACE("handler refused");
    FakePlatform platform;
    platform.manager->answer.put_completed_result = E_UNEXPECTED;
    const int32_t before = Count("WaitForStartInstall.Result", E_UNEXPECTED);
    const int32_t timings_before = Total("WaitForStartInstall.TimingMs");
    internal::TriggerInstallation(true, kVersionDir, kLongWait);
    EXPECT_EQ(before + 1, Count("WaitForStartInstall.Result", E_UNEXPECTED));
    // A refused handler is recorded under the wait's histogram, but the function returns before
    // the timing starts.
    EXPECT_EQ(timings_before, Total("WaitForStartInstall.TimingMs"));
  }
}

// Calls CreateRuntimePackageDependency directly; it does no version check, so no
// ScopedWindowsBuild is needed.
TEST(InstallWinAppRuntimeTest, FailedDependencyIsCountedAndGivesNoId) {
  FakePlatform platform;
  platform.dependency_result = E_INVALIDARG;
  const int32_t before = Count("CreatePackageDependency.Error", E_INVALIDARG);
  EXPECT_EQ(L"", CreateRuntimePackageDependency(kWinAppRuntimePackageFamilyName,
                                                kWinAppRuntimeMinimumVersion, kVersionDir, 1));
  EXPECT_EQ(before + 1, Count("CreatePackageDependency.Error", E_INVALIDARG));

  platform.dependency_result = S_OK;
  EXPECT_EQ(L"dependency-id",
            CreateRuntimePackageDependency(kWinAppRuntimePackageFamilyName,
                                           kWinAppRuntimeMinimumVersion, kVersionDir, 1));
}

// The real activation reaches the runtime and reports the missing store installer as an
// error, which TriggerInstallation logs and counts.
TEST(InstallWinAppRuntimeTest, RealActivationOfAMissingClassFails) {
  // Seeded with a non-null value to show that the failing activation writes null.
  IInspectable* instance = reinterpret_cast<IInspectable*>(1);
  EXPECT_TRUE(
      FAILED(GetWinAppRuntimeApi().ActivateInstance(L"Brelto.Test.NoSuchRuntimeClass", &instance)));
  EXPECT_EQ(nullptr, instance);
}

TEST(AppInstallCompletedHandlerTest, AnswersItsInterfacesAndLivesWhileReferenced) {
  FakePlatform platform;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  testing_support::HandleClosureWatch event_watch(event);
  // The handler takes ownership of the event handle and starts with one reference.
  auto* handler = new AppInstallCompletedHandler(false, kVersionDir, base::OwnedHandle(event));
  struct Case {
    IID iid;
    HRESULT expected;
  };
  const Case kCases[] = {
      {IID_IUnknown, S_OK},
      {internal::kIidAppInstallItemsCompletedHandler, S_OK},
      {internal::kIidAgileObject, S_OK},
      {IID_IDispatch, E_NOINTERFACE},
      {internal::kIidAsyncInfo, E_NOINTERFACE},
  };
  for (const Case& c : kCases) {
    // Seeded with a non-null value so the refused cases can be seen to write null.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.expected, handler->QueryInterface(c.iid, &object));
    if (c.expected == S_OK) {
      EXPECT_EQ(static_cast<void*>(static_cast<AppInstallItemsCompletedHandlerAbi*>(handler)),
                object);
      // Drops the reference the successful query added, which returns the count to 1.
      handler->Release();
    } else {
      EXPECT_EQ(nullptr, object);
    }
  }

  EXPECT_EQ(2u, handler->AddRef());
  EXPECT_EQ(1u, handler->Release());
  DWORD flags = 0;
  // With one reference left, the handler and its event are still alive.
  EXPECT_TRUE(::GetHandleInformation(event, &flags));
  EXPECT_EQ(0u, handler->Release());
  // The last release destroyed the handler and closed its event.
  EXPECT_TRUE(event_watch.IsClosed());
}

}  // namespace
}  // namespace installer
