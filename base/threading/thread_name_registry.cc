/*
 * Keeps the process's thread names. Registered threads map id to handle, and handle to an interned
 * name. A thread whose id is not registered is stored as the single main-thread entry, by id.
 * SetName interns the text, tells observers under the lock and stores the name, then calls the
 * capture hook once the lock is released. GetName resolves id to handle to name and falls back to
 * the empty name. A thread must call RegisterThread before its SetName, or its name replaces the
 * main-thread entry instead.
 */
#include "base/threading/thread_name_registry.h"

#include <algorithm>
#include <utility>

#include "base/immediate_crash.h"
#include "base/lazy_instance.h"
#include "base/service_slot.h"

namespace base {

namespace {
LeakyLazyInstance<ThreadNameRegistry> g_thread_name_registry;
constinit ServiceSlot<ThreadNameRegistry::NameCaptureHook> g_name_capture_hook;
}  // namespace

std::unique_ptr<ThreadNameRegistry::NameCaptureHook> ThreadNameRegistry::SetNameCaptureHook(
    std::unique_ptr<NameCaptureHook> hook) {
  return g_name_capture_hook.Install(std::move(hook));
}

ThreadNameRegistry* ThreadNameRegistry::GetInstance() {
  return g_thread_name_registry.Get();
}

// The empty name is interned first, so every lookup miss returns a stable pointer.
// main_thread_name_ starts there, so a GetName for id 0 before any unregistered thread names
// itself returns "" rather than dereferencing null.
ThreadNameRegistry::ThreadNameRegistry() : empty_name_(Intern(std::string())) {
  main_thread_name_ = empty_name_;
}

// Callers hold lock_, except the constructor, which runs before the registry is shared. Two calls
// with equal text return the same pointer.
const std::string* ThreadNameRegistry::Intern(const std::string& name) {
  auto it = name_to_interned_name_.find(name);
  if (it != name_to_interned_name_.end())
    return it->second;
  // Interned names are never freed: callers keep the text.
  std::string* interned = new std::string(name);
  name_to_interned_name_.emplace(name, interned);
  return interned;
}

void ThreadNameRegistry::AddObserver(Observer* observer) {
  AutoLock hold(lock_);
  observers_.push_back(observer);
}

void ThreadNameRegistry::RemoveObserver(Observer* observer) {
  AutoLock hold(lock_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

// Overwrites any earlier entry for a reused id or handle, and resets the handle's name to empty.
void ThreadNameRegistry::RegisterThread(HANDLE handle, PlatformThreadId id) {
  AutoLock hold(lock_);
  thread_id_to_handle_[id] = handle;
  thread_handle_to_interned_name_[handle] = empty_name_;
}

void ThreadNameRegistry::SetName(const std::string& name) {
  const PlatformThreadId id = PlatformThread::CurrentId();
  const std::string* interned;
  {
    AutoLock hold(lock_);
    interned = Intern(name);
    for (Observer* observer : observers_)
      observer->OnThreadNameChanged(interned->c_str());

    auto id_it = thread_id_to_handle_.find(id);
    // The latest unregistered thread to name itself wins: its text and id replace the main-thread
    // entry. The capture hook is not called on this path.
    if (id_it == thread_id_to_handle_.end()) {
      // A thread not started here, such as the main thread.
      main_thread_name_ = interned;
      main_thread_id_ = id;
      return;
    }
    thread_handle_to_interned_name_[id_it->second] = interned;
  }
  // Called outside lock_, so the hook never runs nested under the registry's lock.
  if (NameCaptureHook* hook = g_name_capture_hook.Get())
    hook->OnThreadNamed(interned->c_str());
}

const char* ThreadNameRegistry::GetName(PlatformThreadId id) {
  AutoLock hold(lock_);
  if (id == main_thread_id_)
    return main_thread_name_->c_str();
  auto id_it = thread_id_to_handle_.find(id);
  if (id_it == thread_id_to_handle_.end())
    return empty_name_->c_str();
  auto name_it = thread_handle_to_interned_name_.find(id_it->second);
  if (name_it == thread_handle_to_interned_name_.end())
    return empty_name_->c_str();
  return name_it->second->c_str();
}

void ThreadNameRegistry::RemoveName(HANDLE handle, PlatformThreadId id) {
  AutoLock hold(lock_);
  auto name_it = thread_handle_to_interned_name_.find(handle);
  if (name_it == thread_handle_to_interned_name_.end())
    ImmediateCrash();
  thread_handle_to_interned_name_.erase(name_it);

  auto id_it = thread_id_to_handle_.find(id);
  // If a newer registered thread reused the id for another handle, its entry stays.
  if (id_it != thread_id_to_handle_.end() && id_it->second == handle) {
    thread_id_to_handle_.erase(id_it);
  }
}

}  // namespace base
