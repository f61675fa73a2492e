// ExecutionFenceRegistry: the process-wide set of sequence managers created with the setting
// register_with_execution_fences. A manager adds itself when it is constructed and removes
// itself when destroyed; each must be added exactly once and removed exactly once (anything
// else ends the process).
//
// Thread-safety: additions and removals may come from any thread; they are serialised.

#ifndef BASE_TASK_COMMON_EXECUTION_FENCE_REGISTRY_H_
#define BASE_TASK_COMMON_EXECUTION_FENCE_REGISTRY_H_

#include <stddef.h>

namespace base {

namespace sequence_manager::internal {
class SequenceManagerImpl;
}  // namespace sequence_manager::internal

class ExecutionFenceRegistry {
 public:
  using Manager = sequence_manager::internal::SequenceManagerImpl;

  ExecutionFenceRegistry() = delete;

  // Ends the process when `manager` is already registered.
  static void Add(Manager* manager);
  // Ends the process unless `manager` was registered.
  static void Remove(Manager* manager);
  static bool ContainsForTesting(const Manager* manager);
  static size_t SizeForTesting();
};

}  // namespace base

#endif  // BASE_TASK_COMMON_EXECUTION_FENCE_REGISTRY_H_
