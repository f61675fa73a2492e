/*
 * Turns the allocation context tracker's process-wide capture mode into an on/off switch, and
 * reads or writes the calling thread's name through that tracker.
 */
#include "base/metrics/thread_name_capture.h"

#include "base/trace_event/heap_profiler_allocation_context_tracker.h"

namespace base {

namespace {

// The mode thread-name capture switches on: any mode but disabled captures.
constexpr int32_t kThreadNameCaptureMode = 1;

}  // namespace

void SetThreadNameCaptureEnabled(bool enabled) {
  AllocationContextTracker::SetCaptureMode(
      enabled ? kThreadNameCaptureMode : AllocationContextTracker::kCaptureModeDisabled);
}

bool IsThreadNameCaptureEnabled() {
  return AllocationContextTracker::capture_mode() != AllocationContextTracker::kCaptureModeDisabled;
}

void SetThreadNameForAllocationContext(const char* name) {
  AllocationContextTracker::SetCurrentThreadName(name);
}

const char* GetThreadNameForAllocationContext() {
  // Null when capture is off or the calling thread has no tracker.
  if (!IsThreadNameCaptureEnabled())
    return nullptr;
  AllocationContextTracker* tracker = AllocationContextTracker::GetInstanceForCurrentThread();
  return tracker ? tracker->thread_name() : nullptr;
}

}  // namespace base
