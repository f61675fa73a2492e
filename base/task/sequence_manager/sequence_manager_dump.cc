// The sequence manager's description of itself: the state dump, its JSON text, the selection
// snapshot and the extra trace fields of a task about to run.

#include "base/task/sequence_manager/sequence_manager_dump.h"

#include <string>
#include <utility>

#include "base/json/json_writer.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "tracing/client/trace_event_sites.h"
#include "tracing/client/track_event_category_registry.h"

namespace base::sequence_manager::internal {

// Without a value, "{}" is appended so the argument still reads as an empty JSON object. If the
// writer fails, nothing is appended and `out` stays as it was.
void SnapshotTraceValue::AppendAsTraceFormat(std::string* out) const {
  if (!value_) {
    out->append("{}");
    return;
  }
  std::string json;
  if (JSONWriter::Write(ValueRef(*value_), &json, JSONWriter::kMaxDepth))
    out->append(json);
}

// Builds one dictionary: each active queue, each queue waiting for deletion, the selector, the
// chosen work queue's names when `selected` is given, the time domain (an empty dict when there is
// none) and both wake-up queues.
ValueDict SequenceManagerImpl::DumpState(WorkQueue* selected, bool force_verbose) {
  // Read once, so every queue in the dump is described against the same moment.
  const TimeTicks now = NowTicks();
  ValueDict state;
  ValueList active;
  for (TaskQueueImpl* queue : main_thread_.active_queues)
    active.Append(queue->AsValue(now, force_verbose));
  state.Set("active_queues", std::move(active));
  ValueList to_delete;
  for (const auto& [raw, queue] : main_thread_.queues_to_delete)
    to_delete.Append(queue->AsValue(now, force_verbose));
  state.Set("queues_to_delete", std::move(to_delete));
  state.SetDict("selector", main_thread_.selector.AsValue());
  if (selected) {
    state.Set("selected_queue", selected->task_queue()->GetName());
    state.Set("work_queue_name", selected->name());
  }
  state.SetDict("time_domain",
                main_thread_.time_domain ? main_thread_.time_domain->AsValue() : ValueDict());
  state.SetDict("wake_up_queue", main_thread_.wake_up_queue->AsValue(now));
  state.SetDict("non_waking_wake_up_queue", main_thread_.non_waking_wake_up_queue->AsValue(now));
  return state;
}

// Always verbose and with no selected queue, since this dump is not tied to a selection. A writer
// failure gives an empty string rather than partial JSON.
std::string SequenceManagerImpl::DumpPendingTasksJson() {
  const ValueDict state = DumpState(nullptr, /*force_verbose=*/true);
  std::string json;
  if (!JSONWriter::Write(ValueRef(state), &json, JSONWriter::kMaxDepth))
    return std::string();
  return json;
}

// Called on every pass of the selection loop in SelectNextTask, including when nothing is chosen.
void SequenceManagerImpl::EmitSelectionSnapshot(WorkQueue* selected) {
  const uint8_t mask =
      lumetra::CategoryMask(lumetra::kCategoryDisabledByDefaultSequenceManagerDebug);
  // Returns before building the dump, so a disabled debug category costs only this mask check.
  if (!mask)
    return;
  SnapshotTraceValue snapshot(DumpState(selected, /*force_verbose=*/false));
  std::string text;
  // The text is made before the event is written and is captured by reference, so it outlives the
  // annotation that points into it.
  snapshot.AppendAsTraceFormat(&text);
  // The snapshot continues the manager's flow, so it reads alongside its other events.
  lumetra::TrackEventDataSource::TraceEventWith(
      mask, lumetra::kCategoryDisabledByDefaultSequenceManagerDebug,
      "SequenceManager:select_task_snapshot", lumetra::kInstant,
      [&](lumetra::EventContext& context) {
        lumetra::WriteFlowStep(context, lumetra::SequenceManagerFlowId(this));
        lumetra::AddStringAnnotation(context, "snapshot", text.c_str());
      });
}

// Adds nothing unless the scheduler category is on.
void SequenceManagerImpl::AddTaskTraceDetails(lumetra::EventContext& context,
                                              const ChosenTask& chosen) {
  if (!lumetra::IsCategoryEnabled(lumetra::kCategoryScheduler))
    return;
  // Field 1040: 1 = the queue's priority as the trace knows it, 2 = the queue's name number.
  lumetra::ProtoMessage* details = context.event()->BeginNestedMessage(1040);
  // The number comes from the settings' trace mapping, so with DefaultPriorityMapping every queue
  // is written as 5.
  details->AppendVarInt(1,
                        static_cast<uint64_t>(settings_.trace_priority_mapping(chosen.priority)));
  details->AppendVarInt(2, static_cast<uint64_t>(chosen.queue_name_number));
}

}  // namespace base::sequence_manager::internal
