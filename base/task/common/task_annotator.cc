/*
 * Annotates posted tasks at two moments. WillQueueTask, on the posting thread, stamps a task with
 * the IPC context of the innermost open IpcHashScope and with a short backtrace of posting sites
 * taken from the task the thread is running. RunTask makes a task the thread's current one while
 * its callback runs. All shared state lives in four thread-local pointers; whoever sets one saves
 * the old value and restores it on the way out, so RunTask, LongTaskTracker, IpcHashScope and
 * SequenceLocalValuesScope must nest in strict stack order. Trace output is written only while its
 * category mask is non-zero.
 */
#include "base/task/common/task_annotator.h"

#include <algorithm>

#include "allocator/scheduler_loop_quarantine.h"
#include "allocator/thread_cache.h"
#include "base/check.h"
#include "base/trace_event/heap_profiler_allocation_context_tracker.h"
#include "tracing/client/traced_module.h"
#include "tracing/client/track_event.h"

namespace base {

namespace {

// Set only by RunTask for the length of a run; WillQueueTask reads it as the parent of any task
// posted from inside that run.
thread_local const PendingTask* g_current_task = nullptr;
thread_local IpcHashScope* g_ipc_hash_scope = nullptr;
thread_local LongTaskTracker* g_long_task_tracker = nullptr;
thread_local SequenceLocalValues* g_sequence_local_values = nullptr;

// Bracket the stack snapshot RunTask builds, so a crash dump can locate it; RunTask zeroes both
// once the callback has returned.
constexpr uint64_t kSnapshotHead = 0xC001C0DED017D00Dull;
constexpr uint64_t kSnapshotTail = 0x00D00D1D1D178119ull;
// Inclusive bound: a task of 4000 µs is reported as long, one of 3999 µs is not.
constexpr TimeDelta kLongTaskThreshold = TimeDelta::FromMicroseconds(4000);

// Keeps `memory` alive in the stack frame: the compiler must assume it is read.
template <typename T>
void KeepInMemory(const T& memory) {
  // The empty asm takes the object's address as input and clobbers memory, so the stores that
  // filled the object cannot be dropped as dead.
  __asm__ volatile("" : : "r"(&memory) : "memory");
}

}  // namespace

// The flow event comes before the early return, so a task queued a second time still gets a trace
// step under the same id from GetTaskTraceId.
void TaskAnnotator::WillQueueTask(const char* trace_event_name, PendingTask& task) {
  if (const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryToplevelFlow)) {
    lumetra::internal::WriteInstantWithFlow(mask, lumetra::kCategoryToplevelFlow, trace_event_name,
                                            GetTaskTraceId(task), lumetra::FlowDirection::kStep,
                                            lumetra::kInstant);
  }
  // The check uses only entry 0, and a task queued outside any task keeps entry 0 null, so
  // queueing such a task again runs the steps below again.
  if (task.task_backtrace[0])
    return;  // Annotated before.

  // Only an open scope supplies IPC data; a parent task's own ipc fields are never copied to its
  // children.
  if (const IpcHashScope* scope = g_ipc_hash_scope) {
    task.ipc_interface_name = scope->ipc_interface_name();
    task.ipc_hash = scope->ipc_hash();
  }
  // Traced for a chain of six tasks, each posting the next: the fifth gets [pc3, pc2, pc1, pc0];
  // the sixth gets [pc4, pc3, pc2, pc1] and overflow, because its parent's last entry (pc0) was
  // set and falls off here.
  if (const PendingTask* parent = g_current_task) {
    task.task_backtrace[0] = parent->posted_from.program_counter();
    std::copy(parent->task_backtrace.begin(), parent->task_backtrace.end() - 1,
              task.task_backtrace.begin() + 1);
    task.task_backtrace_overflow =
        parent->task_backtrace_overflow || parent->task_backtrace[3] != nullptr;
  }
}

void TaskAnnotator::RunTask(PendingTask& task) {
  // While the heap profiler captures allocation contexts, the task's file is the thread's
  // current task context for as long as it runs.
  AllocationContextTracker* context_tracker = nullptr;
  // The push is made only when capture is on and the file name is non-null; the saved pointer
  // decides the matching pop at the end.
  if (AllocationContextTracker::capture_mode() != AllocationContextTracker::kCaptureModeDisabled &&
      task.posted_from.file_name()) {
    context_tracker = AllocationContextTracker::GetInstanceForCurrentThread();
    if (context_tracker)
      context_tracker->PushCurrentTaskContext(task.posted_from.file_name());
  }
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
  // Worked example: an immediate task queued at internal value 1'000'000 µs gives desired_seconds
  // 1. An infinite time keeps its raw internal value, because dividing it would lose the infinity
  // marker.
  const TimeTicks desired =
      task.delayed_run_time.is_null() ? task.queue_time : task.delayed_run_time;
  volatile int64_t desired_seconds =
      desired.is_inf() ? desired.ToInternalValue() : desired.ToInternalValue() / 1000000;
  KeepInMemory(snapshot);
  KeepInMemory(desired_seconds);

  // Saving the previous task lets a RunTask nested inside a callback hand the outer task back when
  // the inner one finishes.
  const PendingTask* const previous = g_current_task;
  g_current_task = &task;
  // While the allocator's task-controlled purge is on, slots quarantined during the task stay
  // quarantined until the outermost task of the thread ends. A thread whose caches were torn
  // down has no branch to enter: that is fatal.
  const bool quarantine_scope = slabwick::IsTaskControlledQuarantinePurgeEnabled() &&
                                slabwick::ThreadCache::IsDefaultRootEnabled();
  if (quarantine_scope) {
    slabwick::ThreadCache* cache = slabwick::ThreadCache::GetForDefaultRoot();
    CHECK(cache);
    cache->quarantine_branch().EnterTask();
  }
  {
    // The callback is moved out and destroyed inside this block. Its bound state is therefore
    // freed while the task is still current and still inside the quarantine scope, and task.task
    // is left null (consumed).
    OnceClosure callback = std::move(task.task);
    CHECK(!callback.is_null());
    std::move(callback).Run();
  }
  // Per the unit test, only the outermost task's leave empties the thread's branch; nested tasks
  // leave their slots in place.
  if (quarantine_scope) {
    slabwick::ThreadCache* cache = slabwick::ThreadCache::GetForDefaultRoot();
    CHECK(cache);
    cache->quarantine_branch().LeaveTaskAndPurge();
  }
  // Restored after the quarantine leave, so the whole run, including the purge, counts as this
  // task.
  g_current_task = previous;

  // Zeroing the markers means a later dump does not read this dead frame as a task in progress.
  snapshot[0] = 0;
  snapshot[7] = 0;
  KeepInMemory(snapshot);
  if (context_tracker)
    context_tracker->PopCurrentTaskContext();
}

uint64_t TaskAnnotator::GetTaskTraceId(const PendingTask& task) const {
  // The sequence number is cut to 32 bits (-1 becomes 0xFFFFFFFF). Posting and running sides agree
  // only if they use the same annotator, because `this` is part of the id.
  return lumetra::TaskFlowId(static_cast<uint32_t>(task.sequence_num), this);
}

void TaskAnnotator::WriteRunTaskFields(lumetra::EventContext& context,
                                       const PendingTask& task) const {
  const Location& from = task.posted_from;
  lumetra::WriteTaskPostedFrom(context,
                               {from.function_name(), from.file_name(), from.line_number()});
  // Worked example: queue time 1'000'000 µs with delayed run time 2'000'000 µs writes delay
  // 1'000'000 µs, and a kPrecise policy writes its integer value 2. Immediate tasks write no
  // delay.
  if (!task.delayed_run_time.is_null()) {
    // The difference saturates (a task without a queue time counts from 0).
    lumetra::WriteTaskDelayAndPolicy(context,
                                     (task.delayed_run_time - task.queue_time).InMicroseconds(),
                                     static_cast<int32_t>(task.delay_policy));
  }
  if (lumetra::CategoryMask(lumetra::kCategoryToplevelFlow))
    lumetra::WriteFlowStep(context, GetTaskTraceId(task));
  // The hash is written whenever the category is on, 0 included.
  if (lumetra::CategoryMask(lumetra::kCategoryDisabledByDefaultToplevelIpc))
    lumetra::WriteTaskIpcHash(context, task.ipc_hash);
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
  // Pushes this tracker onto the thread's stack; the destructor pops it whether or not tracing is
  // on.
  g_long_task_tracker = this;
}

LongTaskTracker::~LongTaskTracker() {
  if (const uint8_t mask = lumetra::CategoryMask(lumetra::kCategorySchedulerLongTasks)) {
    // The clock is read only while the category is on; otherwise end_time_ keeps its default
    // value.
    end_time_ = clock_->NowTicks();
    // The tracker's events go on a child track of the thread's track, keyed by the queue
    // (its annotator), at the task's own times.
    const lumetra::Track track =
        lumetra::TrackChildUuid(reinterpret_cast<uintptr_t>(annotator_), lumetra::Track::Default());
    // Internal values are microseconds: a start of 1'000'000 µs becomes trace timestamp
    // 1'000'000'000.
    const lumetra::TraceTimestamp start =
        lumetra::MicrosecondsToTraceTimestamp(start_time_.ToInternalValue());
    const lumetra::TraceTimestamp end =
        lumetra::MicrosecondsToTraceTimestamp(end_time_.ToInternalValue());
    const uint64_t flow = annotator_->GetTaskTraceId(pending_task_);
    const size_t category = lumetra::kCategorySchedulerLongTasks;
    auto no_fields = [](lumetra::EventContext&) {};
    // An interesting task without an interface name gets no queueing or processing events.
    if (interesting_ && ipc_interface_name_) {
      const lumetra::TraceTimestamp queued =
          lumetra::MicrosecondsToTraceTimestamp(pending_task_.queue_time.ToInternalValue());
      auto flow_step = [flow](lumetra::EventContext& context) {
        lumetra::WriteFlowStep(context, flow);
      };
      // The processing slice's IPC details hold only the interface name; hash, reply flag and
      // method go on the long-task slice alone.
      auto flow_end = [this, flow](lumetra::EventContext& context) {
        lumetra::WriteFlowEnd(context, flow);
        lumetra::WriteIpcInterfaceName(context, ipc_interface_name_);
      };
      lumetra::TrackEventDataSource::TraceEventWithFields(
          mask, category, "InterestingTask_QueueingTime", lumetra::kInstant, track, &queued,
          lumetra::MakeEventFields(flow_step));
      lumetra::TrackEventDataSource::TraceEventWithFields(
          mask, category, "InterestingTask_ProcessingTime", lumetra::kSliceBegin, track, &start,
          lumetra::MakeEventFields(flow_end));
      lumetra::TrackEventDataSource::TraceEventWithFields(mask, category, nullptr,
                                                          lumetra::kSliceEnd, track, &end,
                                                          lumetra::MakeEventFields(no_fields));
    }
    // Measured by the tracker's clock from the start_time it was given, not from the queue time.
    if (end_time_ - start_time_ >= kLongTaskThreshold) {
      reported_long_ = true;
      auto task_fields = [this](lumetra::EventContext& context) {
        const Location& from = pending_task_.posted_from;
        lumetra::WriteTaskPostedFrom(context,
                                     {from.function_name(), from.file_name(), from.line_number()});
        // The IPC details need all of the interface, the hash and the method.
        if (ipc_interface_name_ && ipc_hash_ && ipc_method_) {
          // The fields are appended in the order 3, 2, 5, 4; field 4 is present only when
          // interning returns a non-zero id.
          lumetra::ProtoMessage* ipc =
              context.event()->BeginNestedMessage(lumetra::kIpcEventDetailsFieldId);
          ipc->AppendString(3, ipc_interface_name_);
          ipc->AppendVarInt(2, ipc_hash_);
          ipc->AppendTinyVarInt(5, is_reply_ ? 1 : 0);
          // The method's code address, when a module holds it.
          if (const uint64_t method_id =
                  lumetra::InternCodeAddress(context, reinterpret_cast<uintptr_t>(ipc_method_))) {
            ipc->AppendVarInt(4, method_id);
          }
        }
      };
      lumetra::TrackEventDataSource::TraceEventWithFields(mask, category, "LongTaskTracker",
                                                          lumetra::kSliceBegin, track, &start,
                                                          lumetra::MakeEventFields(task_fields));
      lumetra::TrackEventDataSource::TraceEventWithFields(mask, category, nullptr,
                                                          lumetra::kSliceEnd, track, &end,
                                                          lumetra::MakeEventFields(no_fields));
    }
  }
  // Runs outside the tracing branch, so the thread's tracker stack is popped even while tracing is
  // off.
  g_long_task_tracker = previous_;
}

// static
LongTaskTracker* LongTaskTracker::Current() {
  return g_long_task_tracker;
}

IpcHashScope::IpcHashScope(const char* ipc_interface_name)
    : previous_(g_ipc_hash_scope), ipc_interface_name_(ipc_interface_name) {
  // The scope must be destroyed before any scope opened after it; otherwise the restore at
  // destruction would bring back a stale pointer.
  g_ipc_hash_scope = this;
}

IpcHashScope::~IpcHashScope() {
  g_ipc_hash_scope = previous_;
}

SequenceLocalValues::~SequenceLocalValues() {
  // Pops from the back, so entries go in reverse order of first insertion. A slot replaced by Set
  // keeps its original position.
  while (!entries_.empty()) {
    // The entry is copied and removed before destroy runs; destroy gets the address of the copy's
    // value field, so it must read the stored pointer through that address.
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
    // The new entry is stored before the old one is destroyed, so a destroy function that calls
    // Get sees the new value. Each slot id occurs at most once.
    Entry old = entry;
    entry = Entry{slot_id, value, destroy};
    if (old.destroy)
      old.destroy(&old.value);
    return;
  }
  // A new slot goes to the back, which makes it the first one destroyed.
  entries_.push_back(Entry{slot_id, value, destroy});
}

void* SequenceLocalValues::Get(int slot_id) const {
  for (const Entry& entry : entries_) {
    if (entry.slot_id == slot_id)
      return entry.value;
  }
  // Null both for a missing slot and for a slot whose stored value is null; the two cannot be told
  // apart.
  return nullptr;
}

SequenceLocalValuesScope::SequenceLocalValuesScope(SequenceLocalValues* values)
    : previous_(g_sequence_local_values) {
  // Null is accepted and makes Current return null until the scope ends.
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
