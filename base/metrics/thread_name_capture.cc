#include "base/metrics/thread_name_capture.h"

#include <atomic>

#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

std::atomic<bool> g_capture_thread_names{false};

// The per-thread allocation context of memory profiling.
struct AllocationContextRecord {
  const char* thread_name = nullptr;
};

void DestroyRecord(void* record) {
  delete static_cast<AllocationContextRecord*>(record);
}

ThreadLocalStorage::Slot& RecordSlot() {
  static ThreadLocalStorage::Slot* const slot = new ThreadLocalStorage::Slot(&DestroyRecord);
  return *slot;
}

}  // namespace

void SetThreadNameCaptureEnabled(bool enabled) {
  g_capture_thread_names.store(enabled, std::memory_order_relaxed);
}

bool IsThreadNameCaptureEnabled() {
  return g_capture_thread_names.load(std::memory_order_relaxed);
}

void SetThreadNameForAllocationContext(const char* name) {
  if (!IsThreadNameCaptureEnabled())
    return;
  ThreadLocalStorage::Slot& slot = RecordSlot();
  auto* record = static_cast<AllocationContextRecord*>(slot.Get());
  if (!record) {
    record = new AllocationContextRecord();
    slot.Set(record);
  }
  record->thread_name = name;
}

const char* GetThreadNameForAllocationContext() {
  if (!IsThreadNameCaptureEnabled())
    return nullptr;
  auto* record = static_cast<AllocationContextRecord*>(RecordSlot().Get());
  return record ? record->thread_name : nullptr;
}

}  // namespace base
