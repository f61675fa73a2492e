#include "installer/setup/setup_singleton.h"

#include <utility>

#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/internal/city_hash_v10.h"
#include "installer/util/installation_state.h"

namespace installer {

namespace {

constexpr wchar_t kSetupMutexPrefix[] = L"Global\\BreltoSetupMutex_";
constexpr wchar_t kExitEventPrefix[] = L"Global\\BreltoSetupExitEvent_";
constexpr wchar_t kExitEventMutexPrefix[] = L"Global\\BreltoSetupExitEventMutex_";

bool WaitOwns(HANDLE mutex, DWORD timeout_ms) {
  base::ScopedBlockingCall scoped_blocking_call(FROM_HERE, base::BlockingType::kWillBlock);
  DWORD result = ::WaitForSingleObject(mutex, timeout_ms);
  // An abandoned mutex belonged to a setup that died; the waiter owns it now.
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

}  // namespace

// static
std::wstring SetupSingleton::GetNameSuffix(const base::FilePath& target_path) {
  const std::wstring& path = target_path.value();
  // Hash the UTF-16 code units as little-endian bytes; wchar_t is 16-bit little-endian here.
  static_assert(sizeof(wchar_t) == 2, "UTF-16 code units expected");
  uint64_t hash = internal::CityHash64V10(path.data(), path.size() * sizeof(wchar_t));
  return std::to_wstring(hash);
}

// static
std::unique_ptr<SetupSingleton> SetupSingleton::Acquire(const base::CommandLine& command_line,
                                                        const InitialPreferences& prefs,
                                                        InstallationState* installation_state,
                                                        InstallerState* installer_state) {
  // Copied: re-initialising the installer state replaces its target path.
  const base::FilePath target_path = installer_state->target_path();
  return Acquire(target_path, [&] {
    installation_state->Initialize();
    installer_state->Initialize(command_line, prefs, *installation_state);
  });
}

// static
std::unique_ptr<SetupSingleton> SetupSingleton::Acquire(const base::FilePath& target_path,
                                                        base::FunctionRef<void()> on_acquired) {
  const std::wstring suffix = GetNameSuffix(target_path);

  base::OwnedHandle setup_mutex(
      ::CreateMutexW(nullptr, FALSE, (kSetupMutexPrefix + suffix).c_str()));
  if (!setup_mutex.IsValid())
    return nullptr;

  base::OwnedHandle exit_event(
      ::CreateEventW(nullptr, TRUE, FALSE, (kExitEventPrefix + suffix).c_str()));
  if (!exit_event.IsValid())
    return nullptr;

  std::unique_ptr<SetupSingleton> singleton(
      new SetupSingleton(std::move(setup_mutex), std::move(exit_event)));

  base::OwnedHandle exit_event_mutex(
      ::CreateMutexW(nullptr, FALSE, (kExitEventMutexPrefix + suffix).c_str()));
  if (!exit_event_mutex.IsValid())
    return nullptr;

  // Holding the exit-event mutex keeps another newcomer from resetting the event between
  // this newcomer's signal and its wait.
  if (!WaitOwns(exit_event_mutex.Get(), kAcquireWaitMs))
    return nullptr;

  singleton->exit_event_->Signal();

  if (!WaitOwns(singleton->setup_mutex_.Get(), kAcquireWaitMs)) {
    // The event stays signalled: the holder still sees the request, and whoever takes the
    // lock next resets it.
    ::ReleaseMutex(exit_event_mutex.Get());
    return nullptr;
  }
  singleton->held_mutex_ = singleton->setup_mutex_.Get();
  singleton->exit_event_->Reset();
  ::ReleaseMutex(exit_event_mutex.Get());
  exit_event_mutex.Close();

  on_acquired();
  return singleton;
}

SetupSingleton::SetupSingleton(base::OwnedHandle setup_mutex, base::OwnedHandle exit_event)
    : setup_mutex_(std::move(setup_mutex)) {
  exit_event_.emplace(std::move(exit_event));
}

SetupSingleton::~SetupSingleton() {
  exit_event_.reset();
  if (held_mutex_ != INVALID_HANDLE_VALUE)
    ::ReleaseMutex(held_mutex_);
  setup_mutex_.Close();
}

bool SetupSingleton::WaitForInterrupt(base::TimeDelta max_time) {
  return exit_event_->TimedWait(max_time);
}

}  // namespace installer
