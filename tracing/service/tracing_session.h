// File: tracing/service/tracing_session.h
//
// TracingSession: the tracing service's record of one session, owned by the service's
// session table under its id, with its data-source instances, pending flushes, lifecycle
// timestamps, clock snapshots, trusted packet sequence ids, output-file settings and its two
// periodic tasks. The operations that move a session through its states are the service's
// (tracing_service_impl.h); this file holds the record and its small per-session services.
//
// Thread-safety: none; sessions live on the service's task runner.

#ifndef TRACING_SERVICE_TRACING_SESSION_H_
#define TRACING_SERVICE_TRACING_SESSION_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tracing/base/circular_queue.h"
#include "tracing/base/file_utils.h"
#include "tracing/base/periodic_task.h"
#include "tracing/base/task_runner.h"
#include "tracing/client/producer.h"
#include "tracing/messages/messages.h"
#include "tracing/service/trace_buffer.h"

namespace lumetra {

class ConsumerEndpointImpl;
class MessageFilter;

using ProducerID = uint16_t;
using BufferID = uint16_t;

// One data source of a session running in one producer.
struct DataSourceInstance {
  enum State : int32_t {
    kConfigured = 0,
    kStarting = 1,
    kStarted = 2,
    kStopping = 3,
    kStopped = 4,
  };
  uint64_t instance_id = 0;
  DataSourceConfig config;  // as sent to the producer
  std::string data_source_name;
  bool acks_start = false;
  bool acks_stop = false;
  bool clears_incremental_state = false;
  bool skips_flush = false;
  State state = kConfigured;
};

// A flush waiting for producers' answers.
struct PendingFlush {
  std::set<ProducerID> producers;  // not answered yet
  std::function<void(bool)> callback;
  FlushFlags flags = 0;
};

// A trigger a session accepted.
struct TriggerRecord {
  uint64_t boot_time_ns = 0;
  std::string trigger_name;
  std::string producer_name;
  uint32_t producer_uid = 0;
  uint64_t delay_ms = 0;
};

// A consumer's request for a read-only copy of a session.
struct CloneSessionArgs {
  // Selects the session named by |unique_session_name| when 0, the best session for a bug
  // report when kBugreportSessionId.
  uint64_t session_id = 0;
  std::string unique_session_name;
  bool skip_trace_filter = false;
  bool for_bugreport = false;
  // Present when |trigger_name| is not empty.
  TriggerRecord clone_trigger;
  // Where a session that writes into a file has its file copied (and the clone written).
  ScopedFile output_file;
};
inline constexpr uint64_t kBugreportSessionId = ~uint64_t{0};

// A clone between its request and the end of its two flushes, kept by the source session.
struct CloneInProgress {
  uint64_t flushes_pending = 0;
  // One slot per buffer of the source session, in its buffer order.
  std::vector<std::unique_ptr<TraceBuffer>> buf_snaps;
  std::vector<uint64_t> snapshot_times_ns;
  bool flush_failed = false;
  WeakPtr<ConsumerEndpointImpl> consumer;
  bool skip_trace_filter = false;
  std::optional<TriggerRecord> clone_trigger;
  uint64_t clone_start_time_ns = 0;
  ScopedFile output_file;
};

// Timestamps of one service moment (field id of the service-event packet), newest last.
struct LifecycleEvent {
  LifecycleEvent(uint32_t field_id, uint32_t capacity)
      : field_id(field_id), capacity(capacity), timestamps(RoundUpToPowerOfTwo(capacity)) {}
  static size_t RoundUpToPowerOfTwo(uint32_t n);
  uint32_t field_id;
  uint32_t capacity;
  CircularQueue<uint64_t> timestamps;
};

// Clock readings taken together: (clock id, time).
using ClockSnapshot = std::vector<std::pair<uint32_t, uint64_t>>;

struct TracingSession {
  enum State : uint32_t {
    DISABLED = 0,
    CONFIGURED = 1,
    STARTED = 2,
    STOP_WAIT = 3,
    CLONED_READ_ONLY = 4,
  };
  enum class FlushStrategy : uint8_t { kFlushNone = 0, kFlushBeforeWrite = 1, kPeriodic = 2 };
  enum FinalFlushOutcome : uint32_t { kNotYet = 0, kSucceeded = 1, kFailed = 2 };

  // Lifecycle field ids the service records.
  static constexpr uint32_t kAllDataSourcesStarted = 1;
  static constexpr uint32_t kTracingStarted = 2;
  static constexpr uint32_t kFlushCompleted = 3;
  static constexpr uint32_t kReadTracingBuffersCompleted = 4;
  static constexpr uint32_t kTracingDisabled = 5;
  static constexpr uint32_t kFlushStarted = 9;
  static constexpr uint32_t kCloneStarted = 10;  // set on clones: when the clone began
  static constexpr size_t kMaxClockSnapshots = 16;

  TracingSession(uint64_t id, ConsumerEndpointImpl* consumer, int32_t consumer_uid,
                 const TraceConfig& config, TracingTaskRunner* task_runner);
  ~TracingSession();
  TracingSession(const TracingSession&) = delete;
  TracingSession& operator=(const TracingSession&) = delete;

  // The event afterwards holds exactly |timestamp| (an event of a new id is added with room
  // for one).
  void SetLifecycleEvent(uint32_t field_id, uint64_t timestamp);
  // Appends |timestamp| to the event of |field_id|, dropping the oldest ones past its capacity.
  void AppendLifecycleEvent(uint32_t field_id, uint64_t timestamp);
  LifecycleEvent* FindLifecycleEvent(uint32_t field_id);

  // The trusted id of a writer's sequence, handed out from 2 on first use (1 is the service's
  // own sequence).
  uint32_t GetPacketSequenceId(uint32_t machine_id, ProducerID producer_id, uint16_t writer_id);
  DataSourceInstance* FindDataSourceInstance(ProducerID producer_id, uint64_t instance_id);
  bool AllDataSourcesStarted() const;
  bool AllDataSourcesStopped() const;

  // The effective trigger mode: CLONE_SNAPSHOT (4) when the config asks for a clone snapshot.
  int32_t trigger_mode() const;
  bool write_into_file() const { return output_fd.get() >= 0; }

  const uint64_t id;
  ConsumerEndpointImpl* consumer;  // null while detached
  const int32_t consumer_uid;
  std::vector<TriggerRecord> received_triggers;
  // Set by the first accepted trigger and never cleared: a clone takes |received_triggers|
  // over, but the source has still received them (its read gate stays open, a stop trigger
  // is not scheduled twice).
  bool trigger_received = false;
  TraceConfig config;
  std::multimap<ProducerID, DataSourceInstance> data_source_instances;
  std::map<uint64_t, PendingFlush> pending_flushes;
  std::map<uint64_t, CloneInProgress> clones_in_progress;  // by clone id
  uint64_t last_clone_id = 0;
  std::vector<BufferID> buffers_index;  // in the order of the config's buffers
  std::map<std::tuple<uint32_t, ProducerID, uint16_t>, uint32_t> packet_sequence_ids;
  uint32_t last_packet_sequence_id = 1;
  bool should_emit_stats = false;
  bool should_emit_sync_marker = false;
  bool did_emit_initial_packets = false;
  bool compress = false;
  // How many of |received_triggers| the read-out has written into the trace.
  size_t num_triggers_emitted_into_trace = 0;
  uint64_t invalid_packets = 0;
  uint64_t flushes_requested = 0;
  uint64_t flushes_succeeded = 0;
  uint64_t flushes_failed = 0;
  uint32_t final_flush_outcome = kNotYet;
  bool did_notify_all_data_sources_started = false;
  std::vector<LifecycleEvent> lifecycle_events;
  // Service packets the read-out writes in time order: the slow-start report and the
  // flush-timeout reports, as (time, packet bytes).
  std::optional<std::pair<uint64_t, std::vector<uint8_t>>> slow_start_event;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> flush_timeout_events;
  // A clone's snapshot time of each buffer, in buffer order.
  std::vector<uint64_t> buffer_clone_times;
  ClockSnapshot initial_clock_snapshot;
  CircularQueue<ClockSnapshot> clock_snapshots{1024};
  State state = DISABLED;
  std::string detach_key;
  ScopedFile output_fd;
  uint32_t write_period_ms = 0;
  FlushStrategy flush_strategy = FlushStrategy::kFlushNone;
  uint32_t flush_period_ms = 0;
  bool sync_file_after_write = false;
  uint64_t max_file_size_bytes = 0;
  uint64_t bytes_written_into_file = 0;
  PeriodicTask snapshot_task;
  PeriodicTask timed_stop_task;
  uint8_t trace_uuid[16] = {};  // bytes 0-7: the low half, little-endian
  // The trigger that made a clone, for clones made for one.
  std::optional<TriggerRecord> clone_trigger;

  // Read-out: whether the relay clients' clock records were written, and the packet filter
  // with its counters.
  bool did_emit_remote_clock_sync = false;
  std::unique_ptr<MessageFilter> trace_filter;
  uint64_t filter_input_packets = 0;
  uint64_t filter_input_bytes = 0;
  uint64_t filter_output_bytes = 0;
  uint64_t filter_errors = 0;
  uint64_t filter_time_taken_ns = 0;
  // Bytes the filter removed, per buffer of the session (by index), grown as needed.
  std::vector<uint64_t> filter_bytes_discarded_per_buffer;
};

// A clock snapshot taken now: the monotonic time as clocks 6 and 3, then the time-stamp
// counter as clock 9.
ClockSnapshot TakeClockSnapshot();

}  // namespace lumetra

#endif  // TRACING_SERVICE_TRACING_SESSION_H_
