// The process-wide choice the task-scheduling code reads when a delayed task's cancellation
// handle lets go of its task: drop the handle's weak-reference flag, or invalidate its weak
// pointers with a fresh flag. Nothing in this program changes it, so it reads without a lock.

#ifndef BASE_CANCELABLE_WEAK_FLAG_H_
#define BASE_CANCELABLE_WEAK_FLAG_H_

namespace base {

// Whether a cancelled task handle drops its weak flag instead of invalidating its weak pointers
// with a fresh one. False for the whole life of the process.
bool ShouldDropWeakFlagOnCancel();

}  // namespace base

#endif  // BASE_CANCELABLE_WEAK_FLAG_H_
