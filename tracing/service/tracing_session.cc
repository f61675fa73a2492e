/*
 * Keeps a tracing session's record: lifecycle events that hold timestamps in bounded queues, a
 * stable packet sequence id per machine, producer and writer, data source instances grouped by
 * producer, and the trigger mode read from the config. Construction seeds two flush events with
 * room for 64 timestamps; other events are added on first use with room for one.
 */
#include "tracing/service/tracing_session.h"

#include "tracing/base/time.h"
#include "tracing/filtering/message_filter.h"

namespace lumetra {

// Smallest power of two not below n: 64 gives 64, 65 gives 128, and 0 or 1 give 1.
size_t LifecycleEvent::RoundUpToPowerOfTwo(uint32_t n) {
  size_t capacity = 1;
  while (capacity < n)
    capacity <<= 1;
  return capacity;
}

TracingSession::TracingSession(uint64_t id, ConsumerEndpointImpl* consumer, int32_t consumer_uid,
                               const TraceConfig& config, TracingTaskRunner* task_runner)
    : id(id),
      consumer(consumer),
      consumer_uid(consumer_uid),
      config(config),
      snapshot_task(task_runner),
      timed_stop_task(task_runner) {
  lifecycle_events.emplace_back(kFlushCompleted, 64);
  lifecycle_events.emplace_back(kFlushStarted, 64);
}

TracingSession::~TracingSession() {
  // The duration timer first, then the snapshot task: neither may run on a dying record.
  timed_stop_task.Reset();
  snapshot_task.Reset();
}

LifecycleEvent* TracingSession::FindLifecycleEvent(uint32_t field_id) {
  for (LifecycleEvent& event : lifecycle_events) {
    if (event.field_id == field_id)
      return &event;
  }
  return nullptr;
}

void TracingSession::SetLifecycleEvent(uint32_t field_id, uint64_t timestamp) {
  LifecycleEvent* event = FindLifecycleEvent(field_id);
  if (!event)
    event = &lifecycle_events.emplace_back(field_id, 1);
  // Drops every stored timestamp, so the event keeps only the latest one whatever its capacity.
  event->timestamps.erase_front(event->timestamps.size());
  event->timestamps.emplace_back(timestamp);
}

void TracingSession::AppendLifecycleEvent(uint32_t field_id, uint64_t timestamp) {
  LifecycleEvent* event = FindLifecycleEvent(field_id);
  if (!event)
    event = &lifecycle_events.emplace_back(field_id, 1);
  // A full queue loses its oldest entries first: with capacity 64 and 64 stored, one is popped
  // before the new one is added.
  while (event->timestamps.size() >= event->capacity)
    event->timestamps.pop_front();
  event->timestamps.emplace_back(timestamp);
}

uint32_t TracingSession::GetPacketSequenceId(uint32_t machine_id, ProducerID producer_id,
                                             uint16_t writer_id) {
  auto key = std::make_tuple(machine_id, producer_id, writer_id);
  auto it = packet_sequence_ids.find(key);
  if (it != packet_sequence_ids.end())
    return it->second;
  // A triple not seen before gets the next number, so each one keeps the id it was first given.
  const uint32_t id = ++last_packet_sequence_id;
  packet_sequence_ids.emplace(key, id);
  return id;
}

DataSourceInstance* TracingSession::FindDataSourceInstance(ProducerID producer_id,
                                                           uint64_t instance_id) {
  auto range = data_source_instances.equal_range(producer_id);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.instance_id == instance_id)
      return &it->second;
  }
  return nullptr;
}

bool TracingSession::AllDataSourcesStarted() const {
  // An empty set counts as started here and also as stopped below.
  for (const auto& [producer, instance] : data_source_instances) {
    if (instance.state != DataSourceInstance::kStarted)
      return false;
  }
  return true;
}

bool TracingSession::AllDataSourcesStopped() const {
  for (const auto& [producer, instance] : data_source_instances) {
    if (instance.state != DataSourceInstance::kStopped)
      return false;
  }
  return true;
}

int32_t TracingSession::trigger_mode() const {
  const TriggerConfig& triggers = config.trigger_config();
  // The clone-snapshot flag overrides the configured mode with 4, the clone mode that trigger
  // handling acts on.
  return triggers.use_clone_snapshot_if_available() ? 4 : triggers.trigger_mode();
}

ClockSnapshot TakeClockSnapshot() {
  const uint64_t now = MonotonicNowNs();
  // The first two entries share one monotonic reading, so they are exactly equal.
  return {{6, now}, {3, now}, {9, GetClockApi().ReadTsc()}};
}

}  // namespace lumetra
