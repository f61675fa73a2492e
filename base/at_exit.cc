#include "base/at_exit.h"

#include <utility>

#include "base/bind.h"
#include "base/check.h"

namespace base {

namespace {

// The most recently created live manager.
AtExitManager* g_current_manager = nullptr;

// Using the manager without one is a caller's fatal error.
AtExitManager* CurrentManagerOrCrash() {
  CHECK(g_current_manager);
  return g_current_manager;
}

}  // namespace

AtExitManager::AtExitManager() : next_manager_(g_current_manager) {
  g_current_manager = this;
}

AtExitManager::~AtExitManager() {
  CurrentManagerOrCrash();
  ProcessCallbacksNow();
  g_current_manager = next_manager_;
  // Callbacks registered during the last pass are destroyed with |callbacks_|, unrun.
}

void AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
  RegisterTask(BindOnce(func, param));
}

void AtExitManager::RegisterTask(OnceClosure task) {
  AtExitManager* manager = CurrentManagerOrCrash();
  AutoLock hold(manager->lock_);
  manager->callbacks_.Push(std::move(task));
}

void AtExitManager::ProcessCallbacksNow() {
  AtExitManager* manager = CurrentManagerOrCrash();
  internal::CallbackStack tasks;
  {
    AutoLock hold(manager->lock_);
    tasks = std::move(manager->callbacks_);
  }
  while (!tasks.empty()) {
    OnceClosure task = tasks.TakeTop();
    std::move(task).Run();
    tasks.Pop();
  }
}

}  // namespace base
