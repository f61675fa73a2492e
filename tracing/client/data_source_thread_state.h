// File: tracing/client/data_source_thread_state.h
//
// The per-thread state of the tracing client: one `TracingThreadState` per thread that has
// written an event, holding for every data source (and for the track-event data source in a
// slot of its own) one `InstanceThreadRecord` per instance: the thread's trace writer for that
// instance, its incremental and custom per-thread state, and copies of the instance's
// identity so that records of instances that no longer exist can be recognised.
//
// Thread-safety: a thread's state is touched only by that thread (its writing path, its
// clean-up of stale records and its teardown at thread exit).

#ifndef TRACING_CLIENT_DATA_SOURCE_THREAD_STATE_H_
#define TRACING_CLIENT_DATA_SOURCE_THREAD_STATE_H_

#include <stdint.h>

#include <memory>

#include "tracing/client/trace_writer_base.h"
#include "tracing/client/track_event_category_registry.h"

namespace lumetra {

struct TracingThreadState;

// One thread's record for one instance of one data source.
struct InstanceThreadRecord {
  InstanceThreadRecord() = default;
  ~InstanceThreadRecord() { Reset(); }
  InstanceThreadRecord(const InstanceThreadRecord&) = delete;
  InstanceThreadRecord& operator=(const InstanceThreadRecord&) = delete;

  // Destroys the custom state, then the incremental state, then the writer, and clears the
  // copies of the instance's identity.
  void Reset();

  std::unique_ptr<TraceWriterBase> trace_writer;  // null until the first write
  void* incremental_state = nullptr;
  void (*incremental_state_deleter)(void*) = nullptr;
  void* custom_tls = nullptr;
  void (*custom_tls_deleter)(void*) = nullptr;
  uint32_t incremental_state_generation = 0;
  uint32_t muxer_id = 0;
  uint64_t backend_id = 0;
  uint32_t backend_connection_id = 0;
  uint16_t target_buffer = 0;
  uint64_t instance_id = 0;
  bool has_interceptor = false;
  uint16_t startup_reservation = 0;
};

// One thread's records for the instances of one data source.
struct DataSourceThreadSlot {
  DataSourceTypeRecord* static_state = nullptr;
  TracingThreadState* root = nullptr;
  InstanceThreadRecord instances[kMaxDataSourceInstances];
};

struct TracingThreadState {
  TracingThreadState() = default;
  // Sets `in_trace_point` (events emitted meanwhile are dropped) and destroys the records of
  // the track-event slot, then of the data-source slots from last to first.
  virtual ~TracingThreadState();
  TracingThreadState(const TracingThreadState&) = delete;
  TracingThreadState& operator=(const TracingThreadState&) = delete;

  uint32_t generation = 0;     // the muxer generation this thread last synchronised with
  uint8_t in_trace_point = 0;  // set while the thread is inside the writing path
  DataSourceThreadSlot data_source_slots[kMaxDataSources];
  DataSourceThreadSlot track_event_slot;
};

// Empties every record of |state| whose instance is gone: its bit is clear in the valid
// instances, or any of muxer id, backend id, backend connection id, startup reservation,
// target buffer and instance id differs from the record's copy. Then stores |generation| as
// the thread's generation. (The body of the muxer's ReleaseStaleThreadWriters.)
void ReleaseStaleRecords(TracingThreadState* state, uint32_t generation);

}  // namespace lumetra

#endif  // TRACING_CLIENT_DATA_SOURCE_THREAD_STATE_H_
