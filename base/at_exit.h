// File: base/at_exit.h
//
// AtExitManager collects callbacks to run when the program's run ends (destruction of lazy
// singletons, final dumps) and runs them newest first, on request or when the manager is
// destroyed. Managers stack: a new one becomes current; destroying it runs its callbacks and
// makes the previous one current again. Managers are destroyed in reverse creation order.
//
//   int Entry() {
//     base::AtExitManager exit_manager;
//     ...
//   }  // registered callbacks run here, newest first
//
// Registering or processing with no current manager ends the process.
// Thread-safety: registration may come from any thread; callbacks run on the thread that
// processes them, outside the lock, so they may register further callbacks.

#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include "base/callback.h"
#include "base/internal/callback_stack.h"
#include "base/synchronization/lock.h"

namespace base {

class AtExitManager {
 public:
  using AtExitCallbackType = void (*)(void*);

  // Becomes the current manager, remembering the previous one.
  AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
  // Runs the callbacks, makes the previous manager current, and discards callbacks that were
  // registered while the last pass ran.
  ~AtExitManager();

  // Registers |func|(|param|) with the current manager.
  static void RegisterCallback(AtExitCallbackType func, void* param);
  // Registers |task| with the current manager.
  static void RegisterTask(OnceClosure task);
  // Runs the current manager's callbacks newest first. Callbacks registered meanwhile wait
  // for the next pass.
  static void ProcessCallbacksNow();

 private:
  Lock lock_;
  internal::CallbackStack callbacks_;
  AtExitManager* const next_manager_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
