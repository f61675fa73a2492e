#include "base/task/common/task_annotator.h"

#include <algorithm>

#include "base/check.h"
#include "base/task/common/internal/trace_helpers.h"

namespace base {

namespace {

thread_local const PendingTask* g_current_task = nullptr;
thread_local IpcHashScope* g_ipc_hash_scope = nullptr;
thread_local LongTaskTracker* g_long_task_tracker = nullptr;
thread_local SequenceLocalValues* g_sequence_local_values = nullptr;

constexpr uint64_t kSnapshotHead = 0xC001C0DED017D00Dull;
constexpr uint64_t kSnapshotTail = 0x00D00D1D1D178119ull;
constexpr TimeDelta kLongTaskThreshold = TimeDelta::FromMicroseconds(4000);

bool CategoryEnabled(size_t category) {
  return lumetra::TrackEventCategoryRegistry::Get().GetCategoryState(category).load(
             std::memory_order_relaxed) != 0;
}

// Keeps `memory` alive in the stack frame: the compiler must assume it is read.
template <typename T>
void KeepInMemory(const T& memory) {
  __asm__ volatile("" : : "r"(&memory) : "memory");
}

}  // namespace

void TaskAnnotator::WillQueueTask(const char* trace_event_name, PendingTask& task) {
  if (CategoryEnabled(lumetra::kCategoryToplevelFlow)) {
    internal::TraceInstant(
        lumetra::kCategoryToplevelFlow, trace_event_name,
        {lumetra::TrackEventArg{"flow_id", {}, static_cast<int64_t>(GetTaskTraceId(task)), false}});
  }
  if (task.task_backtrace[0])
    return;  // Annotated before.

  if (const IpcHashScope* scope = g_ipc_hash_scope) {
    task.ipc_interface_name = scope->ipc_interface_name();
    task.ipc_hash = scope->ipc_hash();
  }
  if (const PendingTask* parent = g_current_task) {
    task.task_backtrace[0] = parent->posted_from.program_counter();
    std::copy(parent->task_backtrace.begin(), parent->task_backtrace.end() - 1,
              task.task_backtrace.begin() + 1);
    task.task_backtrace_overflow =
        parent->task_backtrace_overflow || parent->task_backtrace[3] != nullptr;
  }
}

void TaskAnnotator::RunTask(PendingTask& task) {
  // A snapshot of the task's provenance between two markers, for crash dumps.
  volatile uint64_t snapshot[8] = {
      kSnapshotHead,
      reinterpret_cast<uintptr_t>(task.posted_from.program_counter()),
      reinterpret_cast<uintptr_t>(task.task_backtrace[0]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[1]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[2]),
      reinterpret_cast<uintptr_t>(task.task_backtrace[3]),
      task.ipc_hash,
      kSnapshotTail,
  };
  const TimeTicks desired =
      task.delayed_run_time.is_null() ? task.queue_time : task.delayed_run_time;
  volatile int64_t desired_seconds =
      desired.is_inf() ? desired.ToInternalValue() : desired.ToInternalValue() / 1000000;
  KeepInMemory(snapshot);
  KeepInMemory(desired_seconds);

  const PendingTask* const previous = g_current_task;
  g_current_task = &task;
  {
    OnceClosure callback = std::move(task.task);
    CHECK(!callback.is_null());
    std::move(callback).Run();
  }
  g_current_task = previous;

  snapshot[0] = 0;
  snapshot[7] = 0;
  KeepInMemory(snapshot);
}

uint64_t TaskAnnotator::GetTaskTraceId(const PendingTask& task) const {
  return (static_cast<uint64_t>(static_cast<uint32_t>(task.sequence_num)) << 32) |
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

// static
const PendingTask* TaskAnnotator::CurrentTaskForThread() {
  return g_current_task;
}

LongTaskTracker::LongTaskTracker(const TickClock* clock, PendingTask& task,
                                 TaskAnnotator* annotator, TimeTicks start_time)
    : previous_(g_long_task_tracker),
      clock_(clock),
      start_time_(start_time),
      pending_task_(task),
      annotator_(annotator) {
  g_long_task_tracker = this;
}

LongTaskTracker::~LongTaskTracker() {
  if (CategoryEnabled(lumetra::kCategorySchedulerLongTasks)) {
    end_time_ = clock_->NowTicks();
    const int64_t trace_id = static_cast<int64_t>(annotator_->GetTaskTraceId(pending_task_));
    if (interesting_ && ipc_interface_name_) {
      internal::TraceInstant(lumetra::kCategorySchedulerLongTasks, "InterestingTask_QueueingTime",
                             {lumetra::TrackEventArg{"flow_id", {}, trace_id, false}});
      internal::TraceInstant(
          lumetra::kCategorySchedulerLongTasks, "InterestingTask_ProcessingTime",
          {lumetra::TrackEventArg{"ipc_interface_name", ipc_interface_name_, 0, true}});
    }
    if (end_time_ - start_time_ >= kLongTaskThreshold) {
      reported_long_ = true;
      internal::TraceInstant(
          lumetra::kCategorySchedulerLongTasks, "LongTaskTracker",
          {lumetra::TrackEventArg{"posted_from", pending_task_.posted_from.ToString(), 0, true},
           lumetra::TrackEventArg{
               "duration_us", {}, (end_time_ - start_time_).InMicroseconds(), false}});
    }
  }
  g_long_task_tracker = previous_;
}

// static
LongTaskTracker* LongTaskTracker::Current() {
  return g_long_task_tracker;
}

IpcHashScope::IpcHashScope(const char* ipc_interface_name)
    : previous_(g_ipc_hash_scope), ipc_interface_name_(ipc_interface_name) {
  g_ipc_hash_scope = this;
}

IpcHashScope::~IpcHashScope() {
  g_ipc_hash_scope = previous_;
}

SequenceLocalValues::~SequenceLocalValues() {
  while (!entries_.empty()) {
    Entry entry = entries_.back();
    entries_.pop_back();
    if (entry.destroy)
      entry.destroy(&entry.value);
  }
}

void SequenceLocalValues::Set(int slot_id, void* value, DestroyFunction destroy) {
  for (Entry& entry : entries_) {
    if (entry.slot_id != slot_id)
      continue;
    Entry old = entry;
    entry = Entry{slot_id, value, destroy};
    if (old.destroy)
      old.destroy(&old.value);
    return;
  }
  entries_.push_back(Entry{slot_id, value, destroy});
}

void* SequenceLocalValues::Get(int slot_id) const {
  for (const Entry& entry : entries_) {
    if (entry.slot_id == slot_id)
      return entry.value;
  }
  return nullptr;
}

SequenceLocalValuesScope::SequenceLocalValuesScope(SequenceLocalValues* values)
    : previous_(g_sequence_local_values) {
  g_sequence_local_values = values;
}

SequenceLocalValuesScope::~SequenceLocalValuesScope() {
  g_sequence_local_values = previous_;
}

// static
SequenceLocalValues* SequenceLocalValuesScope::Current() {
  return g_sequence_local_values;
}

}  // namespace base
