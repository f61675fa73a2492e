// OperationsController: counts the operations other threads run against an object, and lets
// the object's owner refuse new ones and wait for the running ones before the object goes.
// It starts out refusing; StartAcceptingOperations opens it; ShutdownAndWaitForZeroOperations
// closes it for good.
//
//   if (auto token = controller.TryBeginOperation()) { ...use the object... }
//
// Thread-safety: TryBeginOperation and token destruction from any thread; the state changes
// from the owner. Lock-free but for the shutdown wait.

#ifndef BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_
#define BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_

#include <stdint.h>

#include <atomic>
#include <utility>

#include "base/synchronization/waitable_event.h"

namespace base::internal {

class OperationsController {
 public:
  // Proof of a running operation; ends it when destroyed. Null when the attempt was refused.
  class OperationToken {
   public:
    OperationToken(OperationToken&& other) noexcept
        : controller_(std::exchange(other.controller_, nullptr)) {}
    OperationToken& operator=(OperationToken&&) = delete;
    ~OperationToken() {
      if (controller_)
        controller_->DecrementBy(1);
    }
    explicit operator bool() const { return controller_ != nullptr; }

   private:
    friend class OperationsController;
    explicit OperationToken(OperationsController* controller) : controller_(controller) {}
    OperationsController* controller_;
  };

  OperationsController();
  OperationsController(const OperationsController&) = delete;
  OperationsController& operator=(const OperationsController&) = delete;
  ~OperationsController();

  // Opens the controller; true when attempts were refused before.
  bool StartAcceptingOperations();
  // A token when operations are accepted, else a null one.
  OperationToken TryBeginOperation();
  // Refuses new operations and waits for the running ones to end. A second call does nothing.
  void ShutdownAndWaitForZeroOperations();

 private:
  static constexpr uint32_t kShuttingDown = 0x80000000u;
  static constexpr uint32_t kAccepting = 0x40000000u;
  static constexpr uint32_t kCountMask = 0x3FFFFFFFu;

  void DecrementBy(uint32_t n);

  // Bit 31: shutting down. Bit 30: accepting. Bits 0-29: operations begun and not yet ended
  // (while refusing: refused attempts still to be unwound).
  std::atomic<uint32_t> state_and_count_{0};
  WaitableEvent shutdown_complete_;
};

}  // namespace base::internal

#endif  // BASE_TASK_COMMON_OPERATIONS_CONTROLLER_H_
