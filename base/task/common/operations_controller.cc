/*
 * Keeps the state bits and the count in one atomic word, so each begin, end and state change is a
 * single read-modify-write. A refused attempt stays counted until opening or shutdown subtracts
 * it. The event is signalled by whichever decrement takes the count to zero after shutdown has
 * begun.
 */
#include "base/task/common/operations_controller.h"

namespace base::internal {

OperationsController::OperationsController()
    : shutdown_complete_(WaitableEvent::ResetPolicy::kManual,
                         WaitableEvent::InitialState::kNotSignaled) {}

OperationsController::~OperationsController() = default;

bool OperationsController::StartAcceptingOperations() {
  const uint32_t previous = state_and_count_.fetch_or(kAccepting);
  const uint32_t refused = previous & kCountMask;
  // E.g. two refused attempts leave the count at 2; opening subtracts 2 and returns true.
  DecrementBy(refused);
  return refused != 0;
}

OperationsController::OperationToken OperationsController::TryBeginOperation() {
  const uint32_t previous = state_and_count_.fetch_add(1);
  if (previous & kShuttingDown) {
    const uint32_t before = state_and_count_.fetch_sub(1);
    if ((before & kShuttingDown) && (before & kCountMask) == 1)
      shutdown_complete_.Signal();
    return OperationToken(nullptr);
  }
  if (!(previous & kAccepting))
    return OperationToken(nullptr);  // Unwound later.
  return OperationToken(this);
}

void OperationsController::DecrementBy(uint32_t n) {
  const uint32_t previous = state_and_count_.fetch_sub(n);
  if ((previous & kShuttingDown) && (previous & kCountMask) == n)
    shutdown_complete_.Signal();
}

void OperationsController::ShutdownAndWaitForZeroOperations() {
  const uint32_t previous = state_and_count_.fetch_or(kShuttingDown);
  if (previous & kShuttingDown)
    return;
  if (previous & kAccepting) {
    // With no token out, nothing would ever signal, so the wait happens only when the count is
    // non-zero.
    if (previous & kCountMask)
      shutdown_complete_.Wait(FROM_HERE);
  } else {
    // While refusing, the count holds only refused attempts, so it is unwound here instead of
    // waited for.
    DecrementBy(previous & kCountMask);
  }
}

}  // namespace base::internal
