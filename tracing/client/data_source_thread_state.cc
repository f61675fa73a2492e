/*
 * Clears the per-thread records whose data-source instance has gone, and tears down all of a
 * thread's records when the thread exits. ReleaseStaleRecords walks every data-source slot and
 * then the track-event slot. It compares each used record's stored identity with the instance's
 * current state, resets any record that differs, and then stores the new generation.
 */
#include "tracing/client/data_source_thread_state.h"

namespace lumetra {
namespace {

void ReleaseStaleInSlot(DataSourceThreadSlot& slot) {
  // A slot not bound to a data source type has no instances to compare against.
  if (!slot.static_state)
    return;
  DataSourceStaticState& static_state = slot.static_state->static_state;
  // The mask is read once, so every instance in the slot is judged against the same validity bits.
  const uint32_t valid = static_state.valid_instances.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < kMaxDataSourceInstances; ++i) {
    InstanceThreadRecord& record = slot.instances[i];
    // A record without a writer was never used or was already reset, so there is nothing to
    // release.
    if (!record.trace_writer)
      continue;
    const DataSourceInstanceState& instance = static_state.instances[i];
    // For example, if valid is 0b101, instance 1 counts as gone whatever its ids are.
    const bool same = (valid & (1u << i)) && instance.muxer_id == record.muxer_id &&
                      instance.backend_id == record.backend_id &&
                      instance.backend_connection_id == record.backend_connection_id &&
                      instance.startup_target_buffer_reservation == record.startup_reservation &&
                      instance.target_buffer == record.target_buffer &&
                      instance.instance_id == record.instance_id;
    if (!same)
      record.Reset();
  }
}

void DestroyRecords(DataSourceThreadSlot& slot) {
  for (InstanceThreadRecord& record : slot.instances)
    record.Reset();
}

}  // namespace

void InstanceThreadRecord::Reset() {
  // A deleter runs only when both the pointer and the deleter are set. Both are then cleared, so a
  // second Reset frees nothing.
  if (custom_tls && custom_tls_deleter)
    custom_tls_deleter(custom_tls);
  custom_tls = nullptr;
  custom_tls_deleter = nullptr;
  if (incremental_state && incremental_state_deleter)
    incremental_state_deleter(incremental_state);
  incremental_state = nullptr;
  incremental_state_deleter = nullptr;
  trace_writer.reset();
  incremental_state_generation = 0;
  muxer_id = 0;
  backend_id = 0;
  backend_connection_id = 0;
  target_buffer = 0;
  instance_id = 0;
  has_interceptor = false;
  startup_reservation = 0;
}

TracingThreadState::~TracingThreadState() {
  in_trace_point = 1;
  DestroyRecords(track_event_slot);
  for (int i = kMaxDataSources - 1; i >= 0; --i)
    DestroyRecords(data_source_slots[i]);
}

void ReleaseStaleRecords(TracingThreadState* state, uint32_t generation) {
  for (DataSourceThreadSlot& slot : state->data_source_slots)
    ReleaseStaleInSlot(slot);
  ReleaseStaleInSlot(state->track_event_slot);
  state->generation = generation;
}

}  // namespace lumetra
