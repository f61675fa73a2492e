// Triggers: a producer names events, and every session whose configuration lists a trigger of
// that name reacts by its trigger mode (start a waiting session, stop a running one after a
// delay, or ask its consumer for a clone after a delay). Producer filters, skip probabilities
// and a daily limit per name decide which sessions accept an activation; the service keeps a
// 24-hour history of accepted names for that limit.

#include <string>
#include <utility>
#include <vector>

#include "tracing/base/logging.h"
#include "tracing/base/regex.h"
#include "tracing/base/time.h"
#include "tracing/service/consumer_endpoint_impl.h"
#include "tracing/service/in_process_backend.h"
#include "tracing/service/producer_endpoint_impl.h"
#include "tracing/service/tracing_service_impl.h"

namespace lumetra {
namespace {

constexpr int64_t kTriggerHistoryWindowNs = 86400000000000;  // 24 hours
constexpr int32_t kTriggerModeUnspecified = 0;
constexpr int32_t kTriggerModeStart = 1;
constexpr int32_t kTriggerModeStop = 2;
constexpr int32_t kTriggerModeCloneSnapshot = 4;

// 64-bit FNV-1a of |text|.
uint64_t TriggerNameHash(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool TriggerProducerMatches(const Trigger& trigger, const std::string& producer_name) {
  if (trigger.producer_regex().empty())
    return true;
  StatusOr<Regex> regex = Regex::Create(trigger.producer_regex(), 0);
  return regex.ok() && regex->FullMatch(producer_name);
}

}  // namespace

double TracingServiceImpl::NextRandom() {
  if (!init_opts_.random_source) {
    auto source =
        std::make_shared<UniformRandomSource>(static_cast<uint32_t>(MonotonicNowNs() / 1000000));
    init_opts_.random_source = [source] { return source->Next(); };
  }
  return init_opts_.random_source();
}

void TracingServiceImpl::ActivateTriggers(ProducerID producer_id,
                                          const std::vector<std::string>& names) {
  ProducerEndpointImpl* producer = GetProducer(producer_id);
  if (!producer)
    return;
  const int64_t now = static_cast<int64_t>(NowNs());
  for (const std::string& name : names) {
    const uint64_t hash = TriggerNameHash(name);
    // Accepted activations of this name within the last 24 hours; older entries leave the
    // front of the history.
    size_t count = 0;
    size_t expired = 0;
    for (size_t i = 0; i < trigger_history_.size(); ++i) {
      const auto& [time, entry_hash] = trigger_history_[i];
      if (time < now - kTriggerHistoryWindowNs)
        ++expired;
      else if (entry_hash == hash)
        ++count;
    }
    trigger_history_.erase_front(expired);

    bool accepted_anywhere = false;
    for (auto& [session_id, session_ptr] : tracing_sessions_) {
      TracingSession* session = session_ptr.get();
      const Trigger* trigger = nullptr;
      for (const Trigger& candidate : session->config.trigger_config().triggers()) {
        if (candidate.name() == name) {
          trigger = &candidate;
          break;
        }
      }
      if (!trigger || session->state == TracingSession::CLONED_READ_ONLY)
        continue;
      if (!TriggerProducerMatches(*trigger, producer->name()))
        continue;
      if (trigger->skip_probability() > NextRandom()) {
        MaybeLogUploadEvent(session->config, session->trace_uuid);
        continue;
      }
      if (trigger->daily_limit() != 0 && count >= trigger->daily_limit()) {
        MaybeLogUploadEvent(session->config, session->trace_uuid);
        continue;
      }
      accepted_anywhere = true;
      MaybeSnapshotClocksIntoRingBuffer(session);
      const bool first_trigger = session->received_triggers.empty();
      TriggerRecord record;
      record.boot_time_ns = static_cast<uint64_t>(now);
      record.trigger_name = name;
      record.producer_name = producer->name();
      record.producer_uid = static_cast<uint32_t>(producer->uid());
      record.delay_ms = trigger->delay_ms();
      session->received_triggers.push_back(record);

      const uint64_t id = session_id;
      switch (session->trigger_mode()) {
        case kTriggerModeStart:
          if (session->state == TracingSession::CONFIGURED) {
            MaybeLogUploadEvent(session->config, session->trace_uuid);
            session->config.set_duration_ms(trigger->delay_ms());
            StartTracing(id);
          }
          break;
        case kTriggerModeStop:
          // Only the first accepted trigger schedules the stop; later ones are recorded.
          if (first_trigger) {
            MaybeLogUploadEvent(session->config, session->trace_uuid);
            PostTask([this, id] { FlushAndDisableTracing(id, false); }, trigger->delay_ms());
          }
          break;
        case kTriggerModeCloneSnapshot:
          MaybeLogUploadEvent(session->config, session->trace_uuid);
          PostTask(
              [this, id, record] {
                TracingSession* target = GetTracingSession(id);
                if (target && target->consumer)
                  target->consumer->OnCloneTriggerHit(record);
              },
              trigger->delay_ms());
          break;
        case kTriggerModeUnspecified:
          LUMETRA_LOG(3, "Trigger activated but trigger mode unspecified.");
          break;
        default:
          break;  // recorded only
      }
    }
    if (accepted_anywhere)
      trigger_history_.emplace_back(now, hash);
  }
}

}  // namespace lumetra
