/*
 * Keeps one AllocationContextTracker per thread in a thread-local slot, built on first request,
 * beside a process-wide atomic capture mode. While a tracker is being built, the slot holds a
 * sentinel, so a nested request on the same thread gets null instead of building a second tracker.
 * Each tracker keeps the thread's name and a bounded stack of task contexts. Pushes refused at the
 * depth limit are counted, so that their pops remove nothing.
 */
#include "base/trace_event/heap_profiler_allocation_context_tracker.h"

#include <atomic>

#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

// Relaxed ordering is enough because the mode is a lone flag and no other data is published with
// it.
std::atomic<int32_t> g_allocation_context_capture_mode{
    AllocationContextTracker::kCaptureModeDisabled};

// Stored in a thread's slot while its tracker is being made.
AllocationContextTracker* const kTrackerBeingMade =
    reinterpret_cast<AllocationContextTracker*>(static_cast<intptr_t>(-1));

// Runs at thread exit. The sentinel is not a heap object, so it must never reach delete.
void DestroyAllocationContextTracker(void* tracker) {
  if (tracker != kTrackerBeingMade)
    delete static_cast<AllocationContextTracker*>(tracker);
}

ThreadLocalStorage::Slot& AllocationContextTrackerSlot() {
  // Built once under function-static initialisation and never deleted, so the slot and its
  // destructor callback stay registered for the whole process.
  static ThreadLocalStorage::Slot* const slot =
      new ThreadLocalStorage::Slot(&DestroyAllocationContextTracker);
  return *slot;
}

}  // namespace

// The reserve lets the stack grow to kMaxTaskDepth without reallocating, and the bottom entry is
// present from the start.
AllocationContextTracker::AllocationContextTracker() {
  task_contexts_.reserve(kMaxTaskDepth);
  task_contexts_.push_back(kUntrackedTask);
}

AllocationContextTracker::~AllocationContextTracker() = default;

// static
void AllocationContextTracker::SetCaptureMode(int32_t mode) {
  g_allocation_context_capture_mode.store(mode, std::memory_order_relaxed);
}

// static
int32_t AllocationContextTracker::capture_mode() {
  return g_allocation_context_capture_mode.load(std::memory_order_relaxed);
}

// static
AllocationContextTracker* AllocationContextTracker::GetInstanceForCurrentThread() {
  ThreadLocalStorage::Slot& slot = AllocationContextTrackerSlot();
  auto* tracker = static_cast<AllocationContextTracker*>(slot.Get());
  if (tracker == kTrackerBeingMade)
    return nullptr;
  if (!tracker) {
    // The sentinel must be stored before `new`, so that a re-entrant call during construction sees
    // it and returns null.
    slot.Set(kTrackerBeingMade);
    tracker = new AllocationContextTracker();
    slot.Set(tracker);
  }
  return tracker;
}

// static
void AllocationContextTracker::SetCurrentThreadName(const char* name) {
  // A null name keeps the name already recorded.
  if (!name || capture_mode() == kCaptureModeDisabled)
    return;
  if (AllocationContextTracker* tracker = GetInstanceForCurrentThread())
    tracker->thread_name_ = name;
}

void AllocationContextTracker::PushCurrentTaskContext(const char* context) {
  if (task_contexts_.size() < kMaxTaskDepth)
    task_contexts_.push_back(context);
  else
    ++dropped_pushes_;
}

void AllocationContextTracker::PopCurrentTaskContext() {
  // A pop first cancels a refused push, so a pop is matched with the most recent push, stored or
  // not.
  if (dropped_pushes_ > 0) {
    --dropped_pushes_;
    return;
  }
  // The size check keeps the bottom entry at every depth.
  if (task_contexts_.size() > 1)
    task_contexts_.pop_back();
}

}  // namespace base
