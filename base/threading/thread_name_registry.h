// ThreadNameRegistry: the process-wide record of thread names by thread id. Threads started by
// `PlatformThread` register their handle and id when they start and remove them when they end;
// `PlatformThread::SetName` enters the name. A thread not started here (the main thread) keeps
// its name as the main thread's. Names are interned once and never freed, so the text that
// `GetName` returns stays valid for the life of the process.
//
// Thread-safety: every operation takes the registry's lock. Observers are called with the lock
// held and must not call back into the registry.

#ifndef BASE_THREADING_THREAD_NAME_REGISTRY_H_
#define BASE_THREADING_THREAD_NAME_REGISTRY_H_

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

class ThreadNameRegistry {
 public:
  // Told each name that any thread takes.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnThreadNameChanged(const char* name) = 0;
  };

  // The registry of the process, created on first use and never destroyed.
  static ThreadNameRegistry* GetInstance();

  // Told the interned name of each thread started here when it names itself, outside the
  // registry's lock: the metrics library's capture of thread names for allocation contexts,
  // installed during start-up (base::InstallMetricsPlatformServices).
  class NameCaptureHook {
   public:
    virtual ~NameCaptureHook() = default;
    virtual void OnThreadNamed(const char* name) = 0;
  };
  // Installs `hook` (none for null) and hands back the hook installed before. What is
  // installed is never destroyed by the registry, so threads that name themselves during exit
  // still reach it.
  static std::unique_ptr<NameCaptureHook> SetNameCaptureHook(std::unique_ptr<NameCaptureHook> hook);

  ThreadNameRegistry();
  ThreadNameRegistry(const ThreadNameRegistry&) = delete;
  ThreadNameRegistry& operator=(const ThreadNameRegistry&) = delete;

  void AddObserver(Observer* observer);
  void RemoveObserver(Observer* observer);

  // Records a thread started here: `id` maps to `handle`, whose name is "".
  void RegisterThread(HANDLE handle, PlatformThreadId id);
  // Names the calling thread.
  void SetName(const std::string& name);
  // The name of thread `id`; "" when it has none.
  const char* GetName(PlatformThreadId id);
  // Forgets the handle's name, and the id's entry while it still maps to this handle (a newer
  // thread with the same id keeps its own). An unknown handle is a fatal error.
  void RemoveName(HANDLE handle, PlatformThreadId id);

 private:
  const std::string* Intern(const std::string& name);

  Lock lock_;
  std::unordered_map<std::string, std::string*> name_to_interned_name_;
  std::map<HANDLE, const std::string*> thread_handle_to_interned_name_;
  std::map<PlatformThreadId, HANDLE> thread_id_to_handle_;
  const std::string* main_thread_name_ = nullptr;
  PlatformThreadId main_thread_id_ = 0;
  std::vector<Observer*> observers_;
  const std::string* const empty_name_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_NAME_REGISTRY_H_
