// SetupSingleton: a machine-wide lock per install directory, so that two setup processes
// never work on the same install at once. It is made of three named kernel objects in the
// global namespace, each named by a prefix and the decimal hash of the target path:
//   "Global\BreltoSetupMutex_<hash>"          the lock itself;
//   "Global\BreltoSetupExitEvent_<hash>"      set by a newcomer to ask the holder to stop;
//   "Global\BreltoSetupExitEventMutex_<hash>" held by a newcomer while it signals and waits.
// A newcomer signals the exit event and waits at most 5000 ms for the lock; a long-running
// holder polls the event with WaitForInterrupt and lets go when it is set.
//
//   std::unique_ptr<SetupSingleton> lock = SetupSingleton::Acquire(
//       command_line, prefs, &installation_state, &installer_state);
//   if (!lock) return SETUP_SINGLETON_ACQUISITION_FAILED;
//
// Thread-safety: each object is used from one thread. Exclusion is between processes (and
// between threads, since mutexes belong to threads); a second Acquire on the thread that
// holds the lock succeeds, as the mutex is recursive for its owner.

#ifndef INSTALLER_SETUP_SETUP_SINGLETON_H_
#define INSTALLER_SETUP_SETUP_SINGLETON_H_

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/function_ref.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "base/win/owned_handle.h"

namespace base {
class CommandLine;
}

namespace installer {

class InitialPreferences;
class InstallationState;
class InstallerState;

class SetupSingleton {
 public:
  // How long a newcomer waits for the exit-event mutex and then for the lock.
  static constexpr DWORD kAcquireWaitMs = 5000;

  // Takes the lock for `installer_state`'s target path. Once the lock is held it reads
  // `installation_state` again from the registry and initialises `installer_state` again from
  // `command_line`, `prefs` and that state, since the previous holder may have changed the
  // install. Null when another process keeps the lock or a kernel object cannot be made.
  static std::unique_ptr<SetupSingleton> Acquire(const base::CommandLine& command_line,
                                                 const InitialPreferences& prefs,
                                                 InstallationState* installation_state,
                                                 InstallerState* installer_state);

  // Takes the lock for `target_path`, first asking the current holder to stop. Returns null
  // when another process keeps the lock past the wait or a kernel object cannot be made.
  // `on_acquired` runs once the lock is held, before the call returns: the caller reads the
  // installation state again and rebuilds its installer state there, since the previous
  // holder may have changed the install.
  static std::unique_ptr<SetupSingleton> Acquire(const base::FilePath& target_path,
                                                 base::FunctionRef<void()> on_acquired);

  // The name suffix for `target_path`: the unsigned decimal 1.0 CityHash64 of the path's
  // UTF-16 code units as little-endian bytes, without terminator or normalisation.
  static std::wstring GetNameSuffix(const base::FilePath& target_path);

  SetupSingleton(const SetupSingleton&) = delete;
  SetupSingleton& operator=(const SetupSingleton&) = delete;

  // Releases the lock.
  ~SetupSingleton();

  // Waits at most `max_time` for another setup process to ask for the lock; true when it
  // has asked (now or before the call).
  bool WaitForInterrupt(base::TimeDelta max_time);

 private:
  SetupSingleton(base::OwnedHandle setup_mutex, base::OwnedHandle exit_event);

  base::OwnedHandle setup_mutex_;
  // `setup_mutex_`'s handle while this object owns the mutex.
  HANDLE held_mutex_ = INVALID_HANDLE_VALUE;
  // Always set; optional only so that destruction can close it before releasing the lock.
  std::optional<base::WaitableEvent> exit_event_;
};

}  // namespace installer

#endif  // INSTALLER_SETUP_SETUP_SINGLETON_H_
