// A session's life in the service: EnableTracing's checks and the session's creation, the
// data-source instances and their start, stopping (with the stop-acknowledgement timeout),
// flushes (with their timeout) and the periodic tasks. Every delayed step names its session
// by id and finds it again when it runs, so a session freed meanwhile is simply not found.

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <utility>

#include "tracing/base/logging.h"
#include "tracing/base/regex.h"
#include "tracing/base/time.h"
#include "tracing/base/uuid.h"
#include "tracing/encoding/scattered_heap_buffer.h"
#include "tracing/filtering/message_filter.h"
#include "tracing/service/combined_trace_buffer.h"
#include "tracing/service/consumer_endpoint_impl.h"
#include "tracing/service/producer_endpoint_impl.h"
#include "tracing/service/trace_buffer_v1.h"
#include "tracing/service/trace_buffer_v2.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {
namespace {

// Constants and helpers at the top check a TraceConfig on its own. EnableTracing runs them in its
// numbered order, then checks the config against the sessions already in tracing_sessions_. It
// then creates the TracingSession with its output file and buffers, and sets up a
// DataSourceInstance for each registered data source that passes the producer filters. A session
// goes from CONFIGURED to STARTED through StartTracing, then through STOP_WAIT to DISABLED by way
// of DisableTracing, the producers' stop acknowledgements or OnDisableTracingTimeout. Once a flush
// is registered in pending_flushes under an id from last_flush_request_id_, CompleteFlush runs its
// callback, whether every producer acknowledged or OnFlushTimeout fired first. Producer
// acknowledgements carry only producer and instance ids, so their handlers search every session
// for the matching instance.
constexpr uint32_t kDefaultSnapshotIntervalMs = 10000;
constexpr uint32_t kDefaultFileWritePeriodMs = 5000;
constexpr uint32_t kMinFileWritePeriodMs = 100;
// Upper bound for one buffer's size_kb, checked in CreateSessionBuffers, which also refuses a size
// of 0.
constexpr uint32_t kMaxBufferSizeKb = 0x3FFFFF;
// Caps the (producer, data source) name pairs that BuildDataSourceListPacket writes; pairs past
// this count are dropped.
constexpr size_t kMaxReportedDataSources = 32;
// Values compared against TriggerConfig::trigger_mode(); kTriggerCloneSnapshot is also what
// EffectiveTriggerMode reports when use_clone_snapshot_if_available is set.
constexpr int32_t kTriggerStartTracing = 1;
constexpr int32_t kTriggerStopTracing = 2;
constexpr int32_t kTriggerCloneSnapshot = 4;

// True when |name| equals an entry of |exact| or fully matches a pattern in |regexes|. Patterns
// are compiled on every call, and a pattern that fails to compile never matches rather than
// failing the caller. With both lists empty the result is false, so callers test for empty filters
// themselves.
bool NameMatchesFilters(const std::string& name, const std::vector<std::string>& exact,
                        const std::vector<std::string>& regexes) {
  if (std::find(exact.begin(), exact.end(), name) != exact.end())
    return true;
  for (const std::string& pattern : regexes) {
    StatusOr<Regex> regex = Regex::Create(pattern, 0);
    if (regex.ok() && regex->FullMatch(name))
      return true;
  }
  return false;
}

// EnableTracing's checks of the configuration alone -----------------------------------------

// Step 8: the trigger mode that governs the session.
int32_t EffectiveTriggerMode(const TraceConfig& config) {
  const TriggerConfig& triggers = config.trigger_config();
  // CheckDurationAndTriggers requires trigger_mode STOP_TRACING whenever the clone flag is set, so
  // the flag only turns a stop-triggered session into a clone-snapshot one.
  return triggers.use_clone_snapshot_if_available() ? kTriggerCloneSnapshot
                                                    : triggers.trigger_mode();
}

// Steps 5 to 9: duration, trigger modes, the bug-report name and trigger names.
Status CheckDurationAndTriggers(const TraceConfig& config) {
  // 5. Durations.
  const uint32_t max_duration_ms = config.unsupervised()
                                       ? TracingServiceImpl::kMaxUnsupervisedTraceDurationMs
                                       : TracingServiceImpl::kMaxTraceDurationMs;
  // A duration of 0 means no timed stop and always passes. Unsupervised sessions get their own
  // ceiling, which also bounds the trigger timeout below.
  if (config.duration_ms() > max_duration_ms) {
    return ErrorStatusPrintf("Requested too long trace (%ums  > %u ms)", config.duration_ms(),
                             max_duration_ms);
  }
  // 6. Trigger modes.
  const TriggerConfig& triggers = config.trigger_config();
  // Any nonzero trigger mode, or the clone flag alone, makes the session trigger-driven, and then
  // the timeout must lie in (0, max_duration_ms].
  if (triggers.trigger_mode() != 0 || triggers.use_clone_snapshot_if_available()) {
    if (triggers.trigger_timeout_ms() == 0 || triggers.trigger_timeout_ms() > max_duration_ms) {
      return ErrorStatusPrintf(
          "Traces with START_TRACING triggers must provide a positive "
          "trigger_timeout_ms < 7 days (received %ums)",
          triggers.trigger_timeout_ms());
    }
    // Only modes 0 through 4 are accepted.
    if (triggers.trigger_mode() >= 5 || triggers.trigger_mode() < 0)
      return ErrorStatusPrintf("The trace config specified an invalid trigger_mode");
    if (triggers.use_clone_snapshot_if_available() &&
        triggers.trigger_mode() != kTriggerStopTracing) {
      return ErrorStatusPrintf(
          "trigger_mode must be STOP_TRACING when use_clone_snapshot_if_available=true");
    }
    // For STOP_TRACING and CLONE_SNAPSHOT, EnableTracing later copies trigger_timeout_ms into
    // duration_ms, so a duration of its own is refused here.
    if (config.duration_ms() != 0)
      return ErrorStatusPrintf(
          "duration_ms was set, this must not be set for traces with triggers.");
  }
  // 7. The bug-report file name becomes part of a path: only a plain name passes.
  for (char c : config.bugreport_filename()) {
    // Plain ASCII ranges only. An empty file name passes, since the loop never runs.
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '.' || c == '_';
    if (!plain)
      return ErrorStatusPrintf("bugreport_filename contains invalid chars. Use [a-zA-Z0-9-_.]+");
  }
  // 8.
  const int32_t trigger_mode = EffectiveTriggerMode(config);
  // Uses the effective mode, so the clone flag combined with write_into_file is refused as well.
  if ((trigger_mode == kTriggerStopTracing || trigger_mode == kTriggerCloneSnapshot) &&
      config.write_into_file()) {
    return ErrorStatusPrintf(
        "Specifying trigger mode STOP_TRACING/CLONE_SNAPSHOT and write_into_file "
        "together is unsupported");
  }
  // 9.
  std::set<std::string> names;
  for (const Trigger& trigger : triggers.triggers()) {
    // insert reports false on the second occurrence of a name: triggers "a", "b", "a" fail at the
    // third.
    if (!names.insert(trigger.name()).second)
      return ErrorStatusPrintf("Duplicate trigger name: %s", trigger.name().c_str());
  }
  return OkStatus();
}

// Step 10: what an unsupervised session may ask for.
Status CheckUnsupervisedLimits(const TraceConfig& config) {
  if (!config.unsupervised())
    return OkStatus();
  if (config.deferred_start())
    return ErrorStatusPrintf("deferred_start=true is not supported in unsupervised traces");
  // Summed in 64 bits, which is wider than any single size_kb.
  uint64_t total_kb = 0;
  for (const BufferSpec& buffer : config.buffers()) {
    if (buffer.size_kb() % 4 != 0)
      return ErrorStatusPrintf("buffers.size_kb must be a multiple of 4, got %u", buffer.size_kb());
    total_kb += buffer.size_kb();
  }
  // The per-config override can only raise the limit; an override below kUnsupervisedBufferLimitKb
  // leaves that constant in force. Buffers of 4096 and 2048 kB are compared as a total of 6144 kB.
  const uint32_t limit_kb = std::max(config.limit_overrides().max_buffer_size_kb(),
                                     TracingServiceImpl::kUnsupervisedBufferLimitKb);
  if (total_kb > limit_kb) {
    return ErrorStatusPrintf("Requested too large trace buffer (%llukB  > %u kB)",
                             static_cast<unsigned long long>(total_kb), limit_kb);
  }
  return OkStatus();
}

// Steps 11 to 13: the buffer count, buffer names and every data source's target buffer.
Status CheckBuffersAndTargets(const TraceConfig& config) {
  // 11.
  if (config.buffers().size() > TracingServiceImpl::kMaxBuffers)
    return ErrorStatusPrintf("Too many buffers configured (%zu)", config.buffers().size());
  // 12. Buffer names.
  std::map<std::string, size_t> buffer_names;
  // Unnamed buffers can only be reached by index. The map keeps the first index of each name,
  // which the error reports next to the duplicate's index.
  for (size_t i = 0; i < config.buffers().size(); ++i) {
    const std::string& name = config.buffers()[i].name();
    if (name.empty())
      continue;
    auto [it, inserted] = buffer_names.emplace(name, i);
    if (!inserted) {
      return ErrorStatusPrintf(
          "Duplicate buffer name \"%s\" at index %zu (first occurrence at index %zu)", name.c_str(),
          i, it->second);
    }
  }
  // 13. Data-source targets.
  for (const DataSourceEntry& ds : config.data_sources()) {
    const DataSourceConfig& ds_config = ds.config();
    // target_buffer 0 doubles as "not set" when a name is given. With buffers A (0) and B (1) and
    // the name "B": target 0 resolves to 1, target 1 is accepted and target 2 is refused as a
    // mismatch.
    size_t target = ds_config.target_buffer();
    const std::string& target_name = ds_config.target_buffer_name();
    if (!target_name.empty()) {
      auto it = buffer_names.find(target_name);
      if (it == buffer_names.end()) {
        return ErrorStatusPrintf(
            "Data source \"%s\" specified target_buffer_name \"%s\" which does not "
            "match any buffer",
            ds_config.name().c_str(), target_name.c_str());
      }
      if (target == 0) {
        target = it->second;
      } else if (target != it->second) {
        return ErrorStatusPrintf(
            "Data source \"%s\" specified both target_buffer=%zu and "
            "target_buffer_name=\"%s\" (index %zu) but they don't match",
            ds_config.name().c_str(), target, target_name.c_str(), it->second);
      }
    }
    // Also refuses every data source when no buffers are configured, since any target is then out
    // of bounds.
    if (target >= config.buffers().size()) {
      return ErrorStatusPrintf(
          "Data source \"%s\" specified an out of bounds target_buffer (%zu >= %zu)",
          ds_config.name().c_str(), target, config.buffers().size());
    }
  }
  return OkStatus();
}

// Step 19: the packet filter, applied to every packet the session's read-out gives; none
// when the configuration has no filter section.
Status MakeTraceFilter(const TraceConfig& config, std::unique_ptr<MessageFilter>* filter) {
  if (!config.has_packet_filter())
    return OkStatus();
  *filter = std::make_unique<MessageFilter>();
  // A failure from ConfigureTraceFilter is passed on with the same text.
  const Status loaded = ConfigureTraceFilter(config.packet_filter(), filter->get());
  if (!loaded.ok())
    return ErrorStatusPrintf("%s", loaded.c_message());
  // A filter that loads but cannot take this root is refused.
  if (!(*filter)->SetRoot({1}))
    return ErrorStatusPrintf("Failed to set filter root.");
  return OkStatus();
}

// Step 20: the priority boost, when the configuration asks for one.
Status ApplyPriorityBoost(const TraceConfig& config) {
  if (!config.has_priority_boost())
    return OkStatus();
  const PriorityBoostConfig& boost = config.priority_boost();
  const char* invalid = nullptr;
  ScopedSchedBoost::Policy policy = ScopedSchedBoost::Policy::kSchedOther;
  // As the error texts state: policy 0 is unspecified, 1 is SCHED_OTHER with priority 0..20 and 2
  // is SCHED_FIFO with priority 1..99. Only a valid config reaches Boost.
  if (boost.policy() == 0) {
    invalid = "Policy must not be 'POLICY_UNSPECIFIED'";
  } else if (boost.policy() == 2) {
    policy = ScopedSchedBoost::Policy::kSchedFifo;
    if (boost.priority() < 1 || boost.priority() > 99)
      invalid = "For the 'POLICY_SCHED_FIFO' priority must be in the range [1; 99]";
  } else if (boost.policy() == 1) {
    if (boost.priority() > 20)
      invalid = "For the 'POLICY_SCHED_OTHER' priority must be in the range [0; 20]";
  } else {
    // An unknown policy value comes from outside; it is refused, not fatal.
    invalid = "Unknown policy";
  }
  if (invalid)
    return ErrorStatusPrintf("Invalid priority boost config: %s", invalid);
  StatusOr<ScopedSchedBoost> boosted = ScopedSchedBoost::Boost(policy);
  if (!boosted.ok())
    return ErrorStatusPrintf("Failed to boost priority: %s", boosted.status().c_message());
  return OkStatus();
}

}  // namespace

// Applies when upload_logging is 1, or for unsupervised sessions unless upload_logging is 2. When
// it applies, LUMETRA_CHECK stops the process unless at least one uuid byte is nonzero; it has no
// other effect.
void TracingServiceImpl::MaybeLogUploadEvent(const TraceConfig& config,
                                             const uint8_t uuid[16]) const {
  const bool applies =
      config.upload_logging() == 1 || (config.upload_logging() != 2 && config.unsupervised());
  if (!applies)
    return;
  bool any = false;
  for (int i = 0; i < 16; ++i)
    any |= uuid[i] != 0;
  LUMETRA_CHECK(any);
}

// EnableTracing ------------------------------------------------------------------------------

Status TracingServiceImpl::EnableTracing(ConsumerEndpointImpl* consumer, const TraceConfig& config,
                                         ScopedFile fd) {
  // 1. The session's uuid.
  uint8_t uuid[16] = {};
  // A uuid set in the config is used as given, and a random one is drawn only when both halves are
  // zero. The halves are copied in host byte order, low half first.
  uint64_t low = config.trace_uuid_low();
  uint64_t high = config.trace_uuid_high();
  if (low == 0 && high == 0) {
    const Uuid random = NewRandomUuid();
    low = random.first;
    high = random.second;
  }
  memcpy(uuid, &low, 8);
  memcpy(uuid + 8, &high, 8);
  // 2, 3. Takes effect even when the configuration is refused below.
  MaybeLogUploadEvent(config, uuid);
  // Lock mode 2 turns the producer uid lock on and 1 turns it off; any other value keeps the
  // service-wide setting. SetupDataSource reads the lock for every later instance, including those
  // of other sessions.
  if (config.producer_lock_mode() == 2)
    producer_uid_lock_ = true;
  else if (config.producer_lock_mode() == 1)
    producer_uid_lock_ = false;

  // A refusal is logged (all but a clash of unique names) and returned with the same text.
  auto refuse = [&](Status failure, bool logged) {
    if (logged)
      LUMETRA_LOG(3, "%s", failure.c_message());
    // The upload check runs again on every refusal path, after the one at step 2.
    MaybeLogUploadEvent(config, uuid);
    return failure;
  };
  // 4.
  if (GetTracingSession(consumer->tracing_session_id())) {
    // A consumer holds one session id at a time, and an id whose session is still present blocks a
    // new one.
    return refuse(ErrorStatusPrintf("A Consumer is trying to EnableTracing() but another tracing "
                                    "session is already active (forgot a call to FreeBuffers() ?)"),
                  true);
  }
  // 5 to 13: the configuration alone; 14: exclusive sessions.
  for (Status status : {CheckDurationAndTriggers(config), CheckUnsupervisedLimits(config),
                        CheckBuffersAndTargets(config)}) {
    // All three statuses are computed when the initializer list is built, and the first failure in
    // list order is returned.
    if (!status.ok())
      return refuse(std::move(status), true);
  }
  // Step 14 may free other sessions, so it runs only after the config itself has passed every
  // check above.
  Status status = EndSessionsBelowExclusivePriority(config);
  if (!status.ok())
    return refuse(std::move(status), true);
  // 15. Not logged.
  status = CheckUniqueSessionName(config);
  if (!status.ok())
    return refuse(std::move(status), false);
  // 16 to 18: the sessions already there.
  status = CheckSemaphores(config);
  // Each later check runs only while all earlier ones passed, so the first failure is the one
  // returned.
  if (status.ok())
    status = CheckUnsupervisedRate(config);
  if (status.ok())
    status = CheckSessionCounts(consumer);
  // 19, 20.
  std::unique_ptr<MessageFilter> trace_filter;
  if (status.ok())
    status = MakeTraceFilter(config, &trace_filter);
  if (status.ok())
    status = ApplyPriorityBoost(config);
  if (!status.ok())
    return refuse(std::move(status), true);

  // 21. The session.
  const uint64_t session_id = ++last_tracing_session_id_;
  auto owned =
      std::make_unique<TracingSession>(session_id, consumer, consumer->uid(), config, task_runner_);
  TracingSession* session = owned.get();
  // The session sits in tracing_sessions_ before its file and buffers are set up; if either fails
  // below, erasing it destroys it.
  tracing_sessions_.emplace(session_id, std::move(owned));
  memcpy(session->trace_uuid, uuid, sizeof(uuid));
  session->trace_filter = std::move(trace_filter);
  // A config flush period selects periodic flushing. SetUpOutputFile, which runs next, may
  // override both fields for file-writing sessions.
  if (config.flush_period_ms()) {
    session->flush_strategy = TracingSession::FlushStrategy::kPeriodic;
    session->flush_period_ms = config.flush_period_ms();
  }
  // 22 to 24; a failure takes the session away again.
  status = SetUpOutputFile(session, config, std::move(fd));
  if (status.ok()) {
    // Compression turns on only when the config asks for mode 1 and the service has a compressor;
    // otherwise it stays off without an error.
    if (config.compression() == 1 && init_opts_.compressor)
      session->compress = true;
    status = CreateSessionBuffers(session, config);
  }
  if (!status.ok()) {
    tracing_sessions_.erase(session_id);
    return refuse(std::move(status), true);
  }
  // 25, 26. The consumer's session and its data-source instances.
  consumer->set_tracing_session_id(session_id);
  SetUpSessionDataSources(session, config);
  // 27. Trigger modes.
  const int32_t trigger_mode = EffectiveTriggerMode(config);
  // A START_TRACING session waits in CONFIGURED for a trigger. If none has started it when the
  // timeout fires, it is disabled, and disabling a CONFIGURED session stops it at once.
  if (trigger_mode == kTriggerStartTracing) {
    PostTask(
        [this, session_id] {
          TracingSession* waiting = GetTracingSession(session_id);
          if (waiting && waiting->state == TracingSession::CONFIGURED)
            DisableTracing(session_id, false, "");
        },
        config.trigger_config().trigger_timeout_ms());
  } else if (trigger_mode == kTriggerStopTracing || trigger_mode == kTriggerCloneSnapshot) {
    // Stop- and clone-triggered sessions use the trigger timeout as their duration, so the
    // duration timer from StartTracing ends them if no trigger arrives.
    session->config.set_duration_ms(config.trigger_config().trigger_timeout_ms());
  }
  // 28, 29.
  session->state = TracingSession::CONFIGURED;
  // A deferred-start session stays CONFIGURED until StartTracing is called for it later.
  if (trigger_mode != kTriggerStartTracing && !config.deferred_start())
    StartTracing(session_id);
  return OkStatus();
}

// Compares against the highest exclusive_priority among all sessions. If a session has priority 5,
// requests of 5 or less are refused, and a request of 7 frees every session, exclusive or not. A
// request of 0 passes only when no session is exclusive.
Status TracingServiceImpl::EndSessionsBelowExclusivePriority(const TraceConfig& config) {
  uint32_t highest_priority = 0;
  for (const auto& [id, session] : tracing_sessions_)
    highest_priority = std::max(highest_priority, session->config.exclusive_priority());
  const uint32_t requested_priority = config.exclusive_priority();
  if (highest_priority != 0 && highest_priority >= requested_priority) {
    return ErrorStatusPrintf(
        "An exclusive session with priority %u >= requested priority %u is already "
        "active.",
        highest_priority, requested_priority);
  }
  if (requested_priority == 0)
    return OkStatus();
  const std::string error = "Aborted due to user requested higher-priority (" +
                            std::to_string(requested_priority) + ") exclusive session.";
  // Ids are copied first because FreeBuffers may change tracing_sessions_ while the walk is still
  // on it.
  std::vector<uint64_t> ids;
  for (const auto& [id, session] : tracing_sessions_)
    ids.push_back(id);
  for (uint64_t id : ids) {
    TracingSession* session = GetTracingSession(id);
    // The owner is read before FreeBuffers, after which the session may be gone. Clearing the
    // owner's id lets it enable tracing again.
    ConsumerEndpointImpl* owner = session ? session->consumer : nullptr;
    FreeBuffers(id, error);
    if (owner)
      owner->set_tracing_session_id(0);
  }
  return OkStatus();
}

Status TracingServiceImpl::CheckUniqueSessionName(const TraceConfig& config) const {
  if (config.unique_session_name().empty())
    return OkStatus();
  for (const auto& [id, session] : tracing_sessions_) {
    // Read-only clones are skipped, so only sessions in other states reserve a name.
    if (session->state != TracingSession::CLONED_READ_ONLY &&
        session->config.unique_session_name() == config.unique_session_name()) {
      return ErrorStatusPrintf("A trace with this unique session name (%s) already exists",
                               config.unique_session_name().c_str());
    }
  }
  return OkStatus();
}

// For each semaphore name, counts the active sessions holding it and the smallest
// max_other_sessions any of them allows. The request is refused when that minimum, lowered by its
// own limit, is below the count. Example: two sessions hold "s" with limits 3 and 1, so count 2
// and minimum 1; a request with limit 5 gives min(1, 5) = 1 < 2 and is refused.
Status TracingServiceImpl::CheckSemaphores(const TraceConfig& config) const {
  if (config.semaphores().empty())
    return OkStatus();
  struct Held {
    uint64_t count = 0;
    uint64_t min_max_other = UINT64_MAX;
  };
  std::map<std::string, Held> held;
  for (const auto& [id, session] : tracing_sessions_) {
    // Disabled sessions and read-only clones hold no semaphores.
    if (session->state == TracingSession::DISABLED ||
        session->state == TracingSession::CLONED_READ_ONLY) {
      continue;
    }
    for (const Semaphore& semaphore : session->config.semaphores()) {
      Held& entry = held[semaphore.name()];
      ++entry.count;
      entry.min_max_other = std::min(entry.min_max_other, semaphore.max_other_sessions());
    }
  }
  for (const Semaphore& semaphore : config.semaphores()) {
    auto it = held.find(semaphore.name());
    if (it == held.end())
      continue;
    if (std::min(it->second.min_max_other, semaphore.max_other_sessions()) < it->second.count) {
      return ErrorStatusPrintf(
          "Semaphore \"%s\" exceeds maximum allowed other session count (%llu > "
          "min(%llu, %llu))",
          semaphore.name().c_str(), static_cast<unsigned long long>(it->second.count),
          static_cast<unsigned long long>(semaphore.max_other_sessions()),
          static_cast<unsigned long long>(it->second.min_max_other));
    }
  }
  return OkStatus();
}

Status TracingServiceImpl::CheckUnsupervisedRate(const TraceConfig& config) {
  if (!config.unsupervised())
    return OkStatus();
  // Entries older than kUniqueNameRateLimitSeconds are pruned first, so a name is free again once
  // its last start is that old.
  const int64_t now_s = static_cast<int64_t>(NowNs() / 1000000000);
  for (auto it = last_session_start_by_name_.begin(); it != last_session_start_by_name_.end();) {
    if (now_s - it->second > kUniqueNameRateLimitSeconds)
      it = last_session_start_by_name_.erase(it);
    else
      ++it;
  }
  // operator[] creates a zero entry for an unseen name, which reads as never started. The start
  // time is stored here, before the later checks, so a config refused after this point still
  // counts against the rate limit.
  int64_t& last_start = last_session_start_by_name_[config.unique_session_name()];
  if (last_start != 0) {
    return ErrorStatusPrintf(
        "A trace with unique session name \"%s\" began less than %llds ago (%llds)",
        config.unique_session_name().c_str(), static_cast<long long>(kUniqueNameRateLimitSeconds),
        static_cast<long long>(now_s - last_start));
  }
  last_start = now_s;
  return OkStatus();
}

// The per-uid limit is checked first, so a uid at its limit gets the per-uid message even when the
// service is also full.
Status TracingServiceImpl::CheckSessionCounts(const ConsumerEndpointImpl* consumer) const {
  int sessions_of_uid = 0;
  for (const auto& [id, session] : tracing_sessions_)
    sessions_of_uid += session->consumer_uid == consumer->uid();
  if (sessions_of_uid >= kMaxSessionsPerUid) {
    return ErrorStatusPrintf("Too many concurrent tracing sesions (%d) for uid %d limit is %d",
                             sessions_of_uid, consumer->uid(), kMaxSessionsPerUid);
  }
  if (tracing_sessions_.size() >= kMaxSessions)
    return ErrorStatusPrintf("Too many concurrent tracing sesions (%zu)", tracing_sessions_.size());
  return OkStatus();
}

// Exactly one of a passed fd and output_path must be given. A path is opened with O_CREAT |
// O_EXCL, so an existing file makes EnableTracing fail instead of being overwritten.
Status TracingServiceImpl::SetUpOutputFile(TracingSession* session, const TraceConfig& config,
                                           ScopedFile fd) {
  if (!config.write_into_file())
    return OkStatus();
  const bool has_fd = fd.get() >= 0;
  const bool has_path = !config.output_path().empty();
  if (has_fd == has_path) {
    return ErrorStatusPrintf(
        "When write_into_file==true either a FD needs to be passed or output_path "
        "must be populated (but not both)");
  }
  if (has_path) {
    fd = FileOpen(config.output_path(), O_CREAT | O_EXCL | O_RDWR | O_BINARY, 0600);
    if (fd.get() < 0) {
      LUMETRA_LOG(3, "Failed to create %s (errno: %d, %s)", config.output_path().c_str(), errno,
                  strerror(errno));
      return ErrorStatusPrintf("Failed to create the trace file %s", config.output_path().c_str());
    }
  }
  session->output_fd = std::move(fd);
  // A period of 0 selects kDefaultFileWritePeriodMs, and values below kMinFileWritePeriodMs are
  // raised to it, so 50 becomes 100.
  uint32_t period = config.file_write_period_ms();
  if (period == 0)
    period = kDefaultFileWritePeriodMs;
  else if (period < kMinFileWritePeriodMs)
    period = kMinFileWritePeriodMs;
  const int32_t flush_mode = config.file_flush_mode();
  // Modes 0 and 1 flush before each write only when writes are rarer than the default period, for
  // example every 20000 ms. At 2000 ms they instead flush every kDefaultFileWritePeriodMs,
  // replacing any config flush period set earlier. Mode 3 always flushes before writes, and other
  // modes keep what EnableTracing chose.
  if (flush_mode == 0 || flush_mode == 1) {
    if (period > kDefaultFileWritePeriodMs) {
      session->flush_strategy = TracingSession::FlushStrategy::kFlushBeforeWrite;
    } else {
      session->flush_strategy = TracingSession::FlushStrategy::kPeriodic;
      session->flush_period_ms = kDefaultFileWritePeriodMs;
    }
  } else if (flush_mode == 3) {
    session->flush_strategy = TracingSession::FlushStrategy::kFlushBeforeWrite;
  }
  session->write_period_ms = period;
  session->max_file_size_bytes = config.max_file_size_bytes();
  session->bytes_written_into_file = 0;
  // Only file_sync_mode 2 syncs the file after each write.
  session->sync_file_after_write = config.file_sync_mode() == 2;
  return OkStatus();
}

// Buffers are created in config order, so session->buffers_index[i] holds the service BufferID of
// config.buffers()[i]. A zero id from buffer_ids_ means no id could be allocated.
Status TracingServiceImpl::CreateSessionBuffers(TracingSession* session,
                                                const TraceConfig& config) {
  bool invalid_size = false;
  bool allocation_failed = false;
  for (const BufferSpec& spec : config.buffers()) {
    const BufferID id = static_cast<BufferID>(buffer_ids_.Allocate());
    if (!id) {
      allocation_failed = true;
      break;
    }
    // The id is recorded before its size is checked, so the rollback below frees it as well.
    session->buffers_index.push_back(id);
    if (spec.size_kb() < 1 || spec.size_kb() > kMaxBufferSizeKb) {
      invalid_size = true;
      break;
    }
    // size_kb is widened before the multiply. fill_policy 2 discards new data when the buffer is
    // full; any other value overwrites old data.
    const size_t size = size_t{spec.size_kb()} * 1024;
    const TraceBuffer::OverwritePolicy policy =
        spec.fill_policy() == 2 ? TraceBuffer::kDiscard : TraceBuffer::kOverwrite;
    std::unique_ptr<TraceBuffer> buffer;
    switch (spec.buffer_kind()) {
      case TraceBuffer::kV1:
        buffer = TraceBufferV1::Create(size, policy);
        break;
      case TraceBuffer::kV2:
        buffer = TraceBufferV2::Create(size, policy, init_opts_.patch_vm_factory);
        break;
      case TraceBuffer::kCombined:
        buffer = CombinedTraceBuffer::Create(size, policy, init_opts_.patch_vm_factory);
        break;
      // An unknown buffer kind leaves buffer null and is reported like a failed allocation.
      default:
        break;
    }
    if (!buffer) {
      allocation_failed = true;
      break;
    }
    buffers_[id] = std::move(buffer);
  }
  if (!invalid_size && !allocation_failed)
    return OkStatus();
  // The rollback frees every id recorded so far, including one whose buffer was never made, and
  // removes the buffers already created.
  for (BufferID id : session->buffers_index) {
    buffer_ids_.Free(id);
    buffers_.erase(id);
  }
  if (invalid_size)
    return ErrorStatusPrintf("Failed to allocate tracing buffers: Invalid buffer sizes");
  return ErrorStatusPrintf("Failed to allocate tracing buffers: OOM or too many buffers");
}

// Each config entry is matched against every registered data source of the same name, so one entry
// can yield instances in several producers. The first producer_settings entry naming the producer
// applies; otherwise default settings are passed.
void TracingServiceImpl::SetUpSessionDataSources(TracingSession* session,
                                                 const TraceConfig& config) {
  for (const DataSourceEntry& ds : config.data_sources()) {
    auto range = data_sources_.equal_range(ds.config().name());
    for (auto it = range.first; it != range.second; ++it) {
      ProducerEndpointImpl* producer = GetProducer(it->second.producer_id);
      ProducerSettings settings;
      for (const ProducerSettings& candidate : config.producer_settings()) {
        if (producer && candidate.producer_name() == producer->name()) {
          settings = candidate;
          break;
        }
      }
      SetupDataSource(ds, settings, it->second, session);
    }
  }
}

// Instances ----------------------------------------------------------------------------------

DataSourceInstance* TracingServiceImpl::SetupDataSource(const DataSourceEntry& entry,
                                                        const ProducerSettings& settings,
                                                        const RegisteredDataSource& registered,
                                                        TracingSession* session) {
  // Returns null, creating nothing, when the producer is gone, the uid lock rejects it, or a
  // machine or producer-name filter excludes it.
  ProducerEndpointImpl* producer = GetProducer(registered.producer_id);
  if (!producer)
    return nullptr;
  if (producer_uid_lock_ && producer->uid() != uid_)
    return nullptr;
  // With a machine filter, the local producer (machine id 0) also matches the name "host". Without
  // one, producers on other machines are used only when the session allows remote producers.
  if (!entry.machine_name_filter().empty()) {
    const bool host_match =
        producer->machine_id() == 0 && NameMatchesFilters("host", entry.machine_name_filter(), {});
    if (!host_match &&
        !NameMatchesFilters(producer->machine_name(), entry.machine_name_filter(), {}))
      return nullptr;
  } else if (producer->machine_id() != 0 && !session->config.allow_remote_producers()) {
    return nullptr;
  }
  if ((!entry.producer_name_filter().empty() || !entry.producer_name_regex_filter().empty()) &&
      !NameMatchesFilters(producer->name(), entry.producer_name_filter(),
                          entry.producer_name_regex_filter())) {
    return nullptr;
  }
  // The target buffer, by index or by name among the session's buffers.
  const DataSourceConfig& ds_config = entry.config();
  // A target name found among the session's created buffers overrides target_buffer. A name that
  // is not found keeps target_buffer's index.
  size_t index = ds_config.target_buffer();
  if (!ds_config.target_buffer_name().empty()) {
    const size_t count = std::min(session->buffers_index.size(), session->config.buffers().size());
    for (size_t i = 0; i < count; ++i) {
      if (session->config.buffers()[i].name() == ds_config.target_buffer_name()) {
        index = i;
        break;
      }
    }
  }
  // An index with no created buffer yields no instance.
  if (index >= session->buffers_index.size())
    return nullptr;

  DataSourceInstance instance;
  instance.instance_id = ++last_data_source_instance_id_;
  instance.config = ds_config;
  instance.data_source_name = registered.descriptor.name();
  instance.acks_start = registered.descriptor.acks_start();
  instance.acks_stop = registered.descriptor.acks_stop();
  instance.clears_incremental_state = registered.descriptor.clears_incremental_state();
  instance.skips_flush = registered.descriptor.skips_flush();
  instance.state = DataSourceInstance::kConfigured;
  // Instances are keyed by producer id, and one producer may hold several, as the equal_range
  // lookups elsewhere rely on.
  auto it = session->data_source_instances.emplace(registered.producer_id, std::move(instance));
  DataSourceInstance* created = &it->second;
  NotifyInstanceState(session, registered.producer_id, *created);

  // Before the producer sees the instance's copy of the config, it gets session-wide values:
  // duration, stop timeout (kDefaultStopTimeoutMs when unset), the unsupervised flag, the session
  // id, and the service BufferID in place of the config index.
  DataSourceConfig& config = created->config;
  const TraceConfig& session_config = session->config;
  config.set_trace_duration_ms(session_config.duration_ms());
  if (session_config.duration_on_suspend_clock())
    config.set_duration_on_suspend_clock(true);
  config.set_stop_timeout_ms(session_config.data_source_stop_timeout_ms()
                                 ? session_config.data_source_stop_timeout_ms()
                                 : kDefaultStopTimeoutMs);
  config.set_unsupervised(session_config.unsupervised());
  config.set_session_initiator(0);
  config.set_tracing_session_id(session->id);
  const BufferID target = session->buffers_index[index];
  config.set_target_buffer(target);

  // Receives the service BufferID that the instance writes into.
  RegisterPatchProgram(config, registered, target);

  // Shared memory is installed only while the producer has none, so the first instance in any
  // session decides its size. Sizes come from producer_settings in kB, or else from the producer's
  // own hints in bytes.
  if (!producer->shared_memory()) {
    const size_t page_hint = settings.page_size_kb() ? size_t{settings.page_size_kb()} * 1024
                                                     : producer->shmem_page_size_hint_bytes();
    const size_t size_hint = settings.shm_size_kb() ? size_t{settings.shm_size_kb()} * 1024
                                                    : producer->shmem_size_hint_bytes();
    // Hints are capped at 32768-byte pages and 33554432 bytes of memory, and a hint of 0 means
    // 4096 and 262144. A page that is not a power-of-two multiple of 4096, or a size that is not a
    // whole number of pages, resets both values. Page 12288 (3 units) and size 100000 with page
    // 4096 both fall back; page 8192 with size 1048576 is kept.
    size_t page = page_hint == 0 ? 4096 : std::min<size_t>(page_hint, 32768);
    size_t size = size_hint == 0 ? 262144 : std::min<size_t>(size_hint, 33554432);
    const size_t units = page / 4096;
    if (page < 4096 || page % 4096 != 0 || (units & (units - 1)) != 0 || size < page ||
        size % page != 0) {
      page = 4096;
      size = 262144;
    }
    producer->InstallSharedMemory(shm_factory_->CreateSharedMemory(size), page, false,
                                  producer->machine_id() != 0);
  }
  // The producer is told about the instance only after its shared memory exists.
  producer->SetupDataSource(created->instance_id, config);
  return created;
}

// Sends nothing when the session has no consumer or the producer is no longer registered.
void TracingServiceImpl::NotifyInstanceState(TracingSession* session, ProducerID producer_id,
                                             const DataSourceInstance& instance) {
  if (!session->consumer)
    return;
  if (ProducerEndpointImpl* producer = GetProducer(producer_id))
    session->consumer->OnDataSourceInstanceStateChange(*producer, instance);
}

// Configuration changes ------------------------------------------------------------------------

void TracingServiceImpl::ChangeTraceConfig(ConsumerEndpointImpl* consumer,
                                           const TraceConfig& config) {
  // Only data sources already in the session's config are considered, and only their producer
  // filters change; entries that are new in |config| are ignored.
  TracingSession* session = GetTracingSession(consumer->tracing_session_id());
  if (!session ||
      (session->state != TracingSession::CONFIGURED && session->state != TracingSession::STARTED)) {
    LUMETRA_LOG(3, "ChangeTraceConfig() was called for a tracing session which isn't running.");
    return;
  }
  for (DataSourceEntry& current : *session->config.mutable_data_sources()) {
    const std::string& name = current.config().name();
    const DataSourceEntry* changed = nullptr;
    for (const DataSourceEntry& candidate : config.data_sources()) {
      if (candidate.config().name() == name) {
        changed = &candidate;
        break;
      }
    }
    if (!changed) {
      LUMETRA_LOG(3,
                  "ChangeTraceConfig() called without a current data source also present in the "
                  "new config: %s",
                  name.c_str());
      continue;
    }
    *current.mutable_producer_name_filter() = changed->producer_name_filter();
    *current.mutable_producer_name_regex_filter() = changed->producer_name_regex_filter();

    // with_instances holds every producer with an instance of any data source in this session, so
    // such a producer gets no new instance here, even for a different data source. Narrowing a
    // filter never stops an existing instance.
    std::set<ProducerID> with_instances;
    for (const auto& [producer_id, instance] : session->data_source_instances)
      with_instances.insert(producer_id);
    const bool unfiltered =
        current.producer_name_filter().empty() && current.producer_name_regex_filter().empty();
    auto range = data_sources_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
      ProducerEndpointImpl* producer = GetProducer(it->second.producer_id);
      if (!producer || with_instances.count(producer->id()))
        continue;
      if (!unfiltered && !NameMatchesFilters(producer->name(), current.producer_name_filter(),
                                             current.producer_name_regex_filter())) {
        continue;
      }
      ProducerSettings settings;
      for (const ProducerSettings& candidate : session->config.producer_settings()) {
        if (candidate.producer_name() == producer->name()) {
          settings = candidate;
          break;
        }
      }
      DataSourceInstance* instance = SetupDataSource(current, settings, it->second, session);
      // In a started session the new instance starts at once; in CONFIGURED, StartTracing starts
      // it with the rest.
      if (instance && session->state == TracingSession::STARTED)
        StartDataSourceInstance(producer, session, instance);
    }
  }
}

// Starting -----------------------------------------------------------------------------------

void TracingServiceImpl::StartTracing(uint64_t session_id) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session) {
    LUMETRA_LOG(3, "StartTracing() failed, invalid session ID %llu",
                static_cast<unsigned long long>(session_id));
    return;
  }
  MaybeLogUploadEvent(session->config, session->trace_uuid);
  if (session->state != TracingSession::CONFIGURED) {
    MaybeLogUploadEvent(session->config, session->trace_uuid);
    LUMETRA_LOG(3, "StartTracing() failed, invalid session state: %d", session->state);
    return;
  }
  // The state is set before the periodic tasks are scheduled, because each of them returns early
  // unless the session is STARTED.
  session->state = TracingSession::STARTED;
  const BuiltinPacketOptions& builtin = session->config.builtin_packets();
  if (!builtin.no_clock_snapshots())
    session->initial_clock_snapshot = TakeClockSnapshot();
  SnapshotLifecycleEvent(session, TracingSession::kTracingStarted, false);

  PeriodicTaskArgs snapshot;
  snapshot.period_ms =
      builtin.snapshot_interval_ms() ? builtin.snapshot_interval_ms() : kDefaultSnapshotIntervalMs;
  // Runs once right away and then every snapshot_interval_ms (kDefaultSnapshotIntervalMs when 0).
  // Each run requests stats and a sync marker and may add a clock snapshot.
  snapshot.start_first_task_immediately = true;
  snapshot.use_suspend_aware_timer = builtin.snapshot_on_suspend_clock();
  snapshot.task = [this, session_id] {
    TracingSession* started = GetTracingSession(session_id);
    if (!started || started->state != TracingSession::STARTED)
      return;
    started->should_emit_stats = true;
    started->should_emit_sync_marker = true;
    MaybeSnapshotClocksIntoRingBuffer(started);
  };
  session->snapshot_task.Start(std::move(snapshot));

  const uint32_t duration_ms = session->config.duration_ms();
  // A duration schedules a stop through FlushAndDisableTracing. That is a suspend-aware one-shot
  // timer when the config asks for the suspend clock, and a plain delayed task otherwise.
  if (duration_ms) {
    auto stop = [this, session_id] { FlushAndDisableTracing(session_id, true); };
    if (session->config.duration_on_suspend_clock()) {
      PeriodicTaskArgs timer;
      timer.period_ms = duration_ms;
      timer.use_suspend_aware_timer = true;
      timer.one_shot = true;
      timer.task = stop;
      session->timed_stop_task.Start(std::move(timer));
    } else {
      PostTask(stop, duration_ms);
    }
  }
  if (session->write_into_file()) {
    const uint32_t period = session->write_period_ms;
    const bool flush_first =
        session->flush_strategy == TracingSession::FlushStrategy::kFlushBeforeWrite;
    // The first write is aligned to a multiple of the period on the clock: with period 5000 at
    // 12300 ms, 12300 % 5000 = 2300, so it runs 2700 ms later, at 15000.
    PostTask([this, session_id, flush_first] { ReadBuffersIntoFile(session_id, flush_first); },
             period - static_cast<uint32_t>((NowNs() / 1000000) % period));
  }
  // post_next_only=true only schedules the next tick, so neither a flush nor a clear runs at
  // start.
  if (session->flush_strategy == TracingSession::FlushStrategy::kPeriodic)
    PeriodicFlushTask(session_id, true);
  if (session->config.incremental_state_clearing().period_ms())
    PeriodicClearIncrementalStateTask(session_id, true);

  // Each instance whose producer is still registered is started; instances of producers that are
  // gone stay configured.
  for (auto& [producer_id, instance] : session->data_source_instances) {
    if (ProducerEndpointImpl* producer = GetProducer(producer_id))
      StartDataSourceInstance(producer, session, &instance);
  }
  // The all-started check also covers a session with no instances, or with none that ack start.
  // The consumer is checked again after that notification, which calls into it, before the
  // slow-start report is scheduled.
  if (session->consumer) {
    MaybeNotifyAllDataSourcesStarted(session);
    if (session->consumer)
      PostTask([this, session_id] { ReportSlowStartingDataSources(session_id); },
               kSlowStartReportDelayMs);
  }
}

// An instance that acks start stays kStarting until NotifyDataSourceStarted; any other counts as
// started at once. The consumer hears of the state before the producer is asked to start.
void TracingServiceImpl::StartDataSourceInstance(ProducerEndpointImpl* producer,
                                                 TracingSession* session,
                                                 DataSourceInstance* instance) {
  instance->state =
      instance->acks_start ? DataSourceInstance::kStarting : DataSourceInstance::kStarted;
  NotifyInstanceState(session, producer->id(), *instance);
  producer->StartDataSource(instance->instance_id, instance->config);
  if (instance->state == DataSourceInstance::kStarted)
    MaybeNotifyAllDataSourcesStarted(session);
}

// Every session is searched for the instance. Acks for sessions that are not STARTED are ignored,
// and an ack for an instance not in kStarting, such as a duplicate, is logged and dropped.
void TracingServiceImpl::NotifyDataSourceStarted(ProducerID producer_id, uint64_t instance_id) {
  for (auto& [id, session_ptr] : tracing_sessions_) {
    TracingSession* session = session_ptr.get();
    DataSourceInstance* instance = session->FindDataSourceInstance(producer_id, instance_id);
    if (!instance || session->state != TracingSession::STARTED)
      continue;
    if (instance->state != DataSourceInstance::kStarting) {
      LUMETRA_LOG(3, "Started data source instance in incorrect state: %d", instance->state);
      continue;
    }
    instance->state = DataSourceInstance::kStarted;
    NotifyInstanceState(session, producer_id, *instance);
    MaybeNotifyAllDataSourcesStarted(session);
  }
}

// Fires at most once per session, guarded by did_notify_all_data_sources_started, and only while a
// consumer is attached.
void TracingServiceImpl::MaybeNotifyAllDataSourcesStarted(TracingSession* session) {
  if (!session->consumer || session->did_notify_all_data_sources_started ||
      !session->AllDataSourcesStarted()) {
    return;
  }
  SnapshotLifecycleEvent(session, TracingSession::kAllDataSourcesStarted, true);
  session->did_notify_all_data_sources_started = true;
  session->consumer->OnAllDataSourcesStarted();
}

void TracingServiceImpl::SnapshotLifecycleEvent(TracingSession* session, uint32_t field_id,
                                                bool snapshot_clocks) {
  if (snapshot_clocks)
    MaybeSnapshotClocksIntoRingBuffer(session);
  // The event records |field_id| with the current time, after a clock snapshot if asked.
  session->AppendLifecycleEvent(field_id, NowNs());
}

namespace {
// Replaces |*snapshot| by a new one when it is empty or a clock drifted by 10 ms or more
// against the first clock; true when it was replaced.
bool SnapshotClocks(ClockSnapshot* snapshot) {
  ClockSnapshot fresh = TakeClockSnapshot();
  // No earlier snapshot, or a different number of clocks, always counts as drift.
  bool drifted = snapshot->empty() || snapshot->size() != fresh.size();
  // Each clock's offset from the first clock is compared with the same offset in the old snapshot.
  // An offset of 1000000000 ns then and 1015000000 ns now is a 15 ms drift, which replaces the
  // snapshot.
  for (size_t i = 1; !drifted && i < fresh.size(); ++i) {
    const int64_t now_delta = static_cast<int64_t>(fresh[i].second - fresh[0].second);
    const int64_t old_delta = static_cast<int64_t>((*snapshot)[i].second - (*snapshot)[0].second);
    const int64_t drift = now_delta - old_delta;
    drifted = drift > 9999999 || drift < -9999999;
  }
  if (drifted)
    *snapshot = std::move(fresh);
  return drifted;
}
}  // namespace

// The ring grows only when SnapshotClocks replaced the latest entry. It keeps at most
// kMaxClockSnapshots entries, dropping the oldest first.
void TracingServiceImpl::MaybeSnapshotClocksIntoRingBuffer(TracingSession* session) {
  if (session->config.builtin_packets().no_clock_snapshots())
    return;
  ClockSnapshot latest;
  if (!session->clock_snapshots.empty())
    latest = session->clock_snapshots.back();
  if (!SnapshotClocks(&latest))
    return;
  while (session->clock_snapshots.size() >= TracingSession::kMaxClockSnapshots)
    session->clock_snapshots.pop_front();
  session->clock_snapshots.emplace_back(std::move(latest));
}

// Serializes a packet holding |now|, the service uid and a list under |list_field| of (producer,
// data source) name pairs. The post-increment test writes at most kMaxReportedDataSources pairs:
// with 40 pairs, the 33rd sees written == 32 and stops.
std::vector<uint8_t> TracingServiceImpl::BuildDataSourceListPacket(
    uint64_t now, uint32_t list_field,
    const std::vector<std::pair<std::string, std::string>>& entries) const {
  HeapBufferedProtoMessage packet;
  packet->AppendVarInt(8, now);
  packet->AppendVarInt(3, static_cast<uint32_t>(uid_));
  packet->AppendVarInt(10, 1);
  ProtoMessage* event = packet->BeginNestedMessage(69);
  ProtoMessage* list = event->BeginNestedMessage(list_field);
  size_t written = 0;
  for (const auto& [producer_name, data_source_name] : entries) {
    if (written++ == kMaxReportedDataSources)
      break;
    ProtoMessage* entry = list->BeginNestedMessage(1);
    entry->AppendString(1, producer_name);
    entry->AppendString(2, data_source_name);
  }
  return packet.SerializeAsBytes();
}

// Runs kSlowStartReportDelayMs after start. If all-started has still not been reported, it stores
// as slow_start_event every instance not yet kStarted whose producer is still registered.
void TracingServiceImpl::ReportSlowStartingDataSources(uint64_t session_id) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session || !session->consumer || session->did_notify_all_data_sources_started)
    return;
  std::vector<std::pair<std::string, std::string>> slow;
  for (const auto& [producer_id, instance] : session->data_source_instances) {
    ProducerEndpointImpl* producer = GetProducer(producer_id);
    if (producer && instance.state != DataSourceInstance::kStarted)
      slow.emplace_back(producer->name(), instance.data_source_name);
  }
  const uint64_t now = NowNs();
  session->slow_start_event = std::make_pair(now, BuildDataSourceListPacket(now, 7, slow));
}

// Stopping -----------------------------------------------------------------------------------

void TracingServiceImpl::DisableTracing(uint64_t session_id, bool disable_immediately,
                                        const std::string& error) {
  // CONFIGURED sessions always stop immediately, while STARTED ones ask their producers to stop
  // and wait for acks. A STOP_WAIT session is finished early only when |disable_immediately| is
  // set; otherwise its pending timeout finishes it.
  TracingSession* session = GetTracingSession(session_id);
  if (!session)
    return;
  switch (session->state) {
    case TracingSession::DISABLED:
    case TracingSession::CLONED_READ_ONLY:
      return;
    case TracingSession::CONFIGURED:
      disable_immediately = true;
      break;
    case TracingSession::STARTED:
      MaybeLogUploadEvent(session->config, session->trace_uuid);
      break;
    case TracingSession::STOP_WAIT:
      if (disable_immediately)
        DisableTracingNotifyConsumerAndFlushFile(session, error);
      return;
  }
  for (auto& [producer_id, instance] : session->data_source_instances) {
    // Instances that don't ack stop, and every instance when stopping immediately, become kStopped
    // at once. The rest wait in kStopping for NotifyDataSourceStopped.
    instance.state = disable_immediately || !instance.acks_stop ? DataSourceInstance::kStopped
                                                                : DataSourceInstance::kStopping;
    NotifyInstanceState(session, producer_id, instance);
    if (ProducerEndpointImpl* producer = GetProducer(producer_id))
      producer->StopDataSource(instance.instance_id);
  }
  // The snapshot task ends here, so no stats, sync markers or clock snapshots are requested during
  // STOP_WAIT.
  session->snapshot_task.Reset();
  if (session->AllDataSourcesStopped()) {
    DisableTracingNotifyConsumerAndFlushFile(session, error);
    return;
  }
  session->state = TracingSession::STOP_WAIT;
  // OnDisableTracingTimeout looks the session up by id and does nothing if it has already left
  // STOP_WAIT.
  const uint32_t timeout = session->config.data_source_stop_timeout_ms()
                               ? session->config.data_source_stop_timeout_ms()
                               : kDefaultStopTimeoutMs;
  PostTask([this, session_id] { OnDisableTracingTimeout(session_id); }, timeout);
}

void TracingServiceImpl::NotifyDataSourceStopped(ProducerID producer_id, uint64_t instance_id) {
  for (auto& [id, session_ptr] : tracing_sessions_) {
    TracingSession* session = session_ptr.get();
    DataSourceInstance* instance = session->FindDataSourceInstance(producer_id, instance_id);
    if (!instance)
      continue;
    if (instance->state != DataSourceInstance::kStopping) {
      LUMETRA_LOG(3, "Stopped data source instance in incorrect state: %d", instance->state);
      continue;
    }
    instance->state = DataSourceInstance::kStopped;
    NotifyInstanceState(session, producer_id, *instance);
    // Only an ack that leaves every instance stopped in a STOP_WAIT session finishes it; in other
    // states an ack only updates the instance.
    if (session->state == TracingSession::STOP_WAIT && session->AllDataSourcesStopped())
      DisableTracingNotifyConsumerAndFlushFile(session, "");
  }
}

void TracingServiceImpl::OnDisableTracingTimeout(uint64_t session_id) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session || session->state != TracingSession::STOP_WAIT)
    return;
  LUMETRA_LOG(2, "Timeout while waiting for ACKs for tracing session %llu",
              static_cast<unsigned long long>(session_id));
  DisableTracingNotifyConsumerAndFlushFile(session, "");
}

// Instances that never acked are marked stopped here, so the consumer sees every instance end. The
// state is DISABLED before every producer's shared memory is scraped into the session and the last
// file write runs.
void TracingServiceImpl::DisableTracingNotifyConsumerAndFlushFile(TracingSession* session,
                                                                  const std::string& error) {
  for (auto& [producer_id, instance] : session->data_source_instances) {
    if (instance.state == DataSourceInstance::kStopped)
      continue;
    instance.state = DataSourceInstance::kStopped;
    NotifyInstanceState(session, producer_id, instance);
  }
  session->state = TracingSession::DISABLED;
  for (auto& [id, producer] : producers_)
    ScrapeSharedMemoryBuffers(session, producer);
  SnapshotLifecycleEvent(session, TracingSession::kTracingDisabled, true);
  if (session->write_into_file()) {
    // No more periodic writes: this last one writes the rest and closes the file.
    session->write_period_ms = 0;
    if (MayReadSession(*session))
      WriteIntoFileNow(session->id, false);
  }
  MaybeLogUploadEvent(session->config, session->trace_uuid);
  if (session->consumer)
    session->consumer->NotifyOnTracingDisabled(error);
}

void TracingServiceImpl::FlushAndDisableTracing(uint64_t session_id, bool from_duration_timer) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session)
    return;
  const TriggerConfig& triggers = session->config.trigger_config();
  if (from_duration_timer && triggers.trigger_mode() == kTriggerStopTracing &&
      !triggers.use_clone_snapshot_if_available() && session->trigger_received) {
    return;  // the trigger's own delay governs the stop
  }
  // Timeout 0 lets the flush fall back to the config's flush_timeout_ms or the default. The
  // disable follows whether or not the flush succeeded.
  Flush(
      session_id, 0,
      [this, session_id](bool success) { OnFlushAndDisableDone(session_id, success); },
      kFlushTraceStop);
}

// A session without a consumer is freed directly instead of disabled.
void TracingServiceImpl::OnFlushAndDisableDone(uint64_t session_id, bool success) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session)
    return;
  session->final_flush_outcome = success ? TracingSession::kSucceeded : TracingSession::kFailed;
  if (session->consumer)
    DisableTracing(session_id, false, "");
  else
    FreeBuffers(session_id, "");
}

// Flushes ------------------------------------------------------------------------------------

void TracingServiceImpl::Flush(uint64_t session_id, uint32_t timeout_ms,
                               std::function<void(bool)> callback, FlushFlags flags) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session)
    return;
  SnapshotLifecycleEvent(session, TracingSession::kFlushStarted, false);
  std::map<ProducerID, std::vector<uint64_t>> instances;
  for (const auto& [producer_id, instance] : session->data_source_instances) {
    // Instances that skip flushes are left out of the request.
    if (!instance.skips_flush) {
      instances[producer_id].push_back(instance.instance_id);
      continue;
    }
    ProducerEndpointImpl* producer = GetProducer(producer_id);
    // Such a producer is still counted as pending and must acknowledge, or the flush waits for its
    // timeout.
    if (producer && producer->smb_scraping_enabled() && producer->shared_memory() &&
        producer->shmem_abi()->use_shmem_emulation()) {
      instances[producer_id];  // still asked to flush, with no instances
    }
  }
  FlushDataSourceInstances(session, timeout_ms, instances, std::move(callback), flags);
}

void TracingServiceImpl::FlushDataSourceInstances(
    TracingSession* session, uint32_t timeout_ms,
    const std::map<ProducerID, std::vector<uint64_t>>& instances,
    std::function<void(bool)> callback, FlushFlags flags) {
  // The caller's timeout wins, then the config's flush_timeout_ms, then kDefaultFlushTimeoutMs.
  if (!timeout_ms)
    timeout_ms = session->config.flush_timeout_ms();
  if (!timeout_ms)
    timeout_ms = kDefaultFlushTimeoutMs;
  // With more than kMaxPendingFlushes pending, or a session that is not STARTED, the callback gets
  // false at once and nothing is registered.
  if (session->pending_flushes.size() > kMaxPendingFlushes) {
    LUMETRA_LOG(3, "Too many flushes (%zu) pending for the tracing session",
                session->pending_flushes.size());
    if (callback)
      callback(false);
    return;
  }
  if (session->state != TracingSession::STARTED) {
    if (callback)
      callback(false);
    return;
  }
  // Only the most recent flush's timeout events are kept.
  session->flush_timeout_events.clear();
  ++session->flushes_requested;
  const uint64_t flush_request_id = ++last_flush_request_id_;
  PendingFlush& pending = session->pending_flushes[flush_request_id];
  pending.callback = std::move(callback);
  pending.flags = flags;
  // A producer is added to the pending set even when it is no longer registered, so such a flush
  // can end only by its timeout.
  for (const auto& [producer_id, ids] : instances) {
    if (ProducerEndpointImpl* producer = GetProducer(producer_id))
      producer->Flush(flush_request_id, ids, flags);
    pending.producers.insert(producer_id);
  }
  const uint64_t session_id = session->id;
  // With no producers to ask, the timeout is posted with zero delay and reports success, because
  // its pending set is empty.
  PostTask([this, session_id, flush_request_id,
            flags] { OnFlushTimeout(session_id, flush_request_id, flags); },
           instances.empty() ? 0 : timeout_ms);
}

void TracingServiceImpl::NotifyFlushDoneForProducer(ProducerID producer_id,
                                                    uint64_t flush_request_id) {
  // An ack for request N also clears the producer from each earlier pending request, walking ids
  // in ascending order up to N. A request whose last producer acks completes through a posted
  // CompleteFlush, which looks the session up again.
  for (auto& [session_id, session] : tracing_sessions_) {
    auto& pending = session->pending_flushes;
    for (auto it = pending.begin(); it != pending.end() && it->first <= flush_request_id;) {
      it->second.producers.erase(producer_id);
      if (!it->second.producers.empty()) {
        ++it;
        continue;
      }
      const uint64_t id = session_id;
      std::function<void(bool)> callback = std::move(it->second.callback);
      PostTask([this, id, callback = std::move(callback)]() mutable {
        CompleteFlush(id, std::move(callback), true);
      });
      it = pending.erase(it);
    }
  }
}

void TracingServiceImpl::OnFlushTimeout(uint64_t session_id, uint64_t flush_request_id,
                                        FlushFlags flags) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session)
    return;
  auto it = session->pending_flushes.find(flush_request_id);
  if (it == session->pending_flushes.end())
    return;
  // The producers still pending are the ones that timed out; they are copied before the entry is
  // erased.
  const std::set<ProducerID> silent = it->second.producers;
  const uint32_t reason = FlushReason(flags);
  // For flush reasons 2 and 3, each instance of the silent producers is listed in a flush timeout
  // event.
  if ((reason == 2 || reason == 3) && !silent.empty()) {
    std::vector<std::pair<std::string, std::string>> slow;
    for (ProducerID producer_id : silent) {
      ProducerEndpointImpl* producer = GetProducer(producer_id);
      if (!producer)
        continue;
      auto range = session->data_source_instances.equal_range(producer_id);
      for (auto instance = range.first; instance != range.second; ++instance)
        slow.emplace_back(producer->name(), instance->second.data_source_name);
    }
    const uint64_t now = NowNs();
    session->flush_timeout_events.emplace_back(now, BuildDataSourceListPacket(now, 8, slow));
  }
  std::function<void(bool)> callback = std::move(it->second.callback);
  session->pending_flushes.erase(it);
  // Succeeds only if no producer was still pending, as for a flush that had none to ask.
  CompleteFlush(session_id, std::move(callback), silent.empty());
}

void TracingServiceImpl::CompleteFlush(uint64_t session_id, std::function<void(bool)> callback,
                                       bool success) {
  // A freed session's callback still runs, always with false.
  TracingSession* session = GetTracingSession(session_id);
  if (session) {
    for (auto& [id, producer] : producers_)
      ScrapeSharedMemoryBuffers(session, producer);
    SnapshotLifecycleEvent(session, TracingSession::kFlushCompleted, true);
    if (success)
      ++session->flushes_succeeded;
    else
      ++session->flushes_failed;
  }
  if (callback)
    callback(session ? success : false);
}

// Reschedules itself before flushing, at the next multiple of flush_period_ms, and stops once the
// session is gone or not STARTED. The CHECK relies on this being scheduled only for kPeriodic
// sessions.
void TracingServiceImpl::PeriodicFlushTask(uint64_t session_id, bool post_next_only) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session || session->state != TracingSession::STARTED)
    return;
  LUMETRA_CHECK(session->flush_strategy == TracingSession::FlushStrategy::kPeriodic);
  const uint32_t period = session->flush_period_ms;
  // With period 5000 at 12300 ms, the next tick is posted 2700 ms ahead.
  const uint32_t now_ms = static_cast<uint32_t>((NowNs() / 1000000) % period);
  PostTask([this, session_id] { PeriodicFlushTask(session_id, false); }, period - now_ms);
  if (post_next_only)
    return;
  // A failed periodic flush is only logged.
  Flush(
      session_id, 0,
      [](bool success) {
        if (!success)
          LUMETRA_LOG(3, "Periodic flush timed out");
      },
      kFlushPeriodic);
}

void TracingServiceImpl::PeriodicClearIncrementalStateTask(uint64_t session_id,
                                                           bool post_next_only) {
  TracingSession* session = GetTracingSession(session_id);
  if (!session || session->state != TracingSession::STARTED)
    return;
  // period_ms is nonzero, since StartTracing schedules this only when it is set.
  const uint32_t period = session->config.incremental_state_clearing().period_ms();
  const uint32_t now_ms = static_cast<uint32_t>((NowNs() / 1000000) % period);
  PostTask([this, session_id] { PeriodicClearIncrementalStateTask(session_id, false); },
           period - now_ms);
  if (post_next_only)
    return;
  // Only instances that declare clearing incremental state are asked, in one call per registered
  // producer.
  std::map<ProducerID, std::vector<uint64_t>> clears;
  for (const auto& [producer_id, instance] : session->data_source_instances) {
    if (instance.clears_incremental_state)
      clears[producer_id].push_back(instance.instance_id);
  }
  for (const auto& [producer_id, ids] : clears) {
    if (ProducerEndpointImpl* producer = GetProducer(producer_id))
      producer->ClearIncrementalState(ids);
  }
}

}  // namespace lumetra
