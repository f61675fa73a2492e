// Triggers activated by producers: which sessions accept them (producer filter, skip
// probability against an injected random source, the daily limit over a 24-hour history) and
// what each trigger mode then does, on virtual time.

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/service/test/service_fixture.h"

namespace lumetra {
namespace {

using testing::Descriptor;
using testing::MakeConfig;
using testing::RecordingConsumer;
using testing::RecordingProducer;

// Mode values the service's trigger switch acts on: 1 starts a waiting session, 2 schedules a
// stop, 4 asks the consumer for a clone.
constexpr int32_t kTriggerTestStartMode = 1;
constexpr int32_t kTriggerTestStopMode = 2;
// Mode 3 matches no case of the service's switch, so an accepted trigger is only recorded on the
// session; the acceptance tests use it to count records without other effects.
constexpr int32_t kTriggerTestRecordMode = 3;
constexpr int32_t kTriggerTestCloneMode = 4;
// One day in milliseconds, the same span as the service's 24-hour history window in nanoseconds.
constexpr int64_t kTriggerTestDayMs = 86400000;

class TriggersTest : public testing::TracingServiceTest {
 protected:
  TriggersTest() {
    TracingServiceImpl::InitOpts opts;
    // Replaces the service's random source so each test fixes the value that the skip-probability
    // comparison draws and counts the draws; the service draws once for each session that has the
    // trigger and passes its producer filter, even at probability zero.
    opts.random_source = [this] {
      ++draws_;
      return draw_;
    };
    Reset(std::move(opts));
    producer_ = ConnectProducer(&producer_client_, "prod");
    producer_->RegisterDataSource(Descriptor("ds"));
  }

  // A session of a new consumer whose config has one trigger |trigger| in |mode|.
  ConsumerEndpointImpl* SessionWithTrigger(int32_t mode, const Trigger& trigger,
                                           RecordingConsumer* client = nullptr) {
    TraceConfig config = MakeConfig(1, 64, {"ds"});
    TriggerConfig* triggers = config.mutable_trigger_config();
    triggers->set_trigger_mode(mode);
    triggers->set_trigger_timeout_ms(static_cast<uint32_t>(3 * kTriggerTestDayMs));
    *triggers->add_triggers() = trigger;
    ConsumerEndpointImpl* consumer = ConnectConsumer(client ? client : &NewConsumerClient());
    EXPECT_TRUE(Enable(consumer, config).ok());
    return consumer;
  }
  static Trigger MakeTrigger(const std::string& name, uint32_t delay_ms = 0,
                             uint32_t daily_limit = 0, double skip_probability = 0) {
    Trigger trigger;
    trigger.set_name(name);
    trigger.set_delay_ms(delay_ms);
    trigger.set_daily_limit(daily_limit);
    trigger.set_skip_probability(skip_probability);
    return trigger;
  }
  void Activate(ProducerEndpointImpl* producer, const std::vector<std::string>& names) {
    // Running until idle makes tasks posted with zero delay, such as a clone notice for a trigger
    // without delay, run before the test checks.
    producer->ActivateTriggers(names);
    runner_.RunUntilIdle();
  }
  std::vector<std::string> Received(ConsumerEndpointImpl* consumer) {
    std::vector<std::string> names;
    for (const TriggerRecord& record : SessionOf(consumer)->received_triggers)
      names.push_back(record.trigger_name);
    return names;
  }

  double draw_ = 0.5;
  int draws_ = 0;
  RecordingProducer& producer_client_ = NewProducerClient();
  ProducerEndpointImpl* producer_ = nullptr;
};

TEST_F(TriggersTest, DailyLimitCountsAcceptedActivationsOfTheLast24Hours) {
  ConsumerEndpointImpl* first = SessionWithTrigger(kTriggerTestRecordMode, MakeTrigger("t", 0, 2));
  ConsumerEndpointImpl* second = SessionWithTrigger(kTriggerTestRecordMode, MakeTrigger("t", 0, 2));
  const int64_t start = clock_.now_ms;
  Activate(producer_, {"t"});
  clock_.now_ms = start + 3600000;
  Activate(producer_, {"t"});
  clock_.now_ms = start + 7200000;
  Activate(producer_, {"t"});  // the third within 24 hours: skipped everywhere
  // History entries are kept per name, not per session: two accepted activations leave two
  // entries, and count 2 meets both limits of 2 at once.
  EXPECT_EQ(Received(first).size(), 2u);
  EXPECT_EQ(Received(second).size(), 2u);

  // A day and a millisecond after the first, only the second one still counts.
  clock_.now_ms = start + kTriggerTestDayMs + 1;
  // Trace: now is start plus a day plus 1 ms, so the first entry (at start) is below now minus the
  // window (start plus 1 ms) and expires, while the entry at start plus one hour still counts;
  // count 1 is under the limit of 2. At exactly start plus a day the first entry would not yet
  // expire, because the check is strictly less than.
  Activate(producer_, {"t"});
  EXPECT_EQ(Received(first).size(), 3u);
  // The accepted activation above joined the history, so the count is 2 again and both sessions
  // skip this one.
  Activate(producer_, {"t"});
  EXPECT_EQ(Received(first).size(), 3u);
  EXPECT_EQ(Received(second).size(), 3u);
  EXPECT_EQ(SessionOf(first)->received_triggers.back().boot_time_ns,
            static_cast<uint64_t>(start + kTriggerTestDayMs + 1) * 1000000);
}

TEST_F(TriggersTest, SkipProbabilityIsComparedWithAFreshDraw) {
  struct Case {
    double probability;
    double draw;
    bool accepted;
  };
  // A trigger is skipped when its probability is strictly greater than the draw: 1.0 against 0.999
  // and 0.5 against 0.4 skip, while equal values such as 0.5 against 0.5 are accepted.
  const Case cases[] = {
      {1.0, 0.999, false}, {0.0, 0.0, true}, {0.5, 0.4, false}, {0.5, 0.5, true}, {0.5, 0.6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.probability << " against " << c.draw);
    ConsumerEndpointImpl* consumer =
        SessionWithTrigger(kTriggerTestRecordMode, MakeTrigger("t", 0, 0, c.probability));
    draw_ = c.draw;
    const int draws_before = draws_;
    Activate(producer_, {"t"});
    // One draw per activation whether or not the trigger is skipped, since the draw comes before
    // the decision.
    EXPECT_EQ(draws_, draws_before + 1);
    EXPECT_EQ(Received(consumer).size(), c.accepted ? 1u : 0u);
    // Freeing this session before the next case lets the next activation be checked against one
    // draw.
    consumer->FreeBuffers();
  }
}

TEST_F(TriggersTest, ActivationSkippedEverywhereDoesNotCountAgainstTheLimit) {
  ConsumerEndpointImpl* consumer =
      SessionWithTrigger(kTriggerTestRecordMode, MakeTrigger("t", 0, 1, 0.5));
  // 0.5 is greater than 0.1, so the only session skips, nothing is accepted anywhere and the
  // service adds no history entry.
  draw_ = 0.1;  // skipped
  Activate(producer_, {"t"});
  draw_ = 0.9;  // accepted: the skipped one left no trace in the history
  Activate(producer_, {"t"});
  EXPECT_EQ(Received(consumer).size(), 1u);
  // The draw stays 0.9, so the skip test passes, but the accepted activation above left one
  // history entry and count 1 meets the limit of 1.
  Activate(producer_, {"t"});  // now the limit of one is reached
  EXPECT_EQ(Received(consumer).size(), 1u);
}

TEST_F(TriggersTest, ProducerFilterAndUnknownNames) {
  Trigger trigger = MakeTrigger("t");
  trigger.set_producer_regex("brelto_.*");
  ConsumerEndpointImpl* consumer = SessionWithTrigger(kTriggerTestRecordMode, trigger);
  RecordingProducer& other_client = NewProducerClient();
  ProducerEndpointImpl* matching = ConnectProducer(&other_client, "brelto_gpu");
  Activate(producer_, {"t", "unknown"});  // "prod" does not match the whole pattern
  EXPECT_TRUE(Received(consumer).empty());
  // Unknown names match no trigger in any session and are passed over, wherever they sit in the
  // list.
  Activate(matching, {"unknown", "t"});
  ASSERT_EQ(Received(consumer), std::vector<std::string>{"t"});
  const TriggerRecord& record = SessionOf(consumer)->received_triggers[0];
  EXPECT_EQ(record.producer_name, "brelto_gpu");
  EXPECT_EQ(record.producer_uid, 0u);
  EXPECT_EQ(record.delay_ms, 0u);
}

TEST_F(TriggersTest, StartTriggerStartsAWaitingSessionForItsDelay) {
  RecordingConsumer& client = NewConsumerClient();
  ConsumerEndpointImpl* consumer =
      SessionWithTrigger(kTriggerTestStartMode, MakeTrigger("go", 5000), &client);
  // A start-mode session waits in the configured state after enabling, and its producer has not
  // been told to start.
  ASSERT_EQ(SessionOf(consumer)->state, TracingSession::CONFIGURED);
  EXPECT_TRUE(producer_client_.starts.empty());
  Activate(producer_, {"go"});
  EXPECT_EQ(SessionOf(consumer)->state, TracingSession::STARTED);
  // The start trigger sets the session's duration to its own delay before starting, so the 5000 ms
  // delay becomes the duration.
  EXPECT_EQ(SessionOf(consumer)->config.duration_ms(), 5000u);
  EXPECT_EQ(producer_client_.starts.size(), 1u);
  // A second start trigger on the running session is only recorded.
  Activate(producer_, {"go"});
  EXPECT_EQ(Received(consumer).size(), 2u);
  EXPECT_EQ(producer_client_.starts.size(), 1u);
  // The trigger's delay is the session's duration: then it flushes and stops.
  runner_.AdvanceBy(4999);
  EXPECT_TRUE(producer_client_.flushes.empty());
  runner_.AdvanceBy(1);
  ASSERT_EQ(producer_client_.flushes.size(), 1u);
  producer_->NotifyFlushComplete(producer_client_.flushes[0].id);
  runner_.RunUntilIdle();
  EXPECT_EQ(client.disabled, std::vector<std::string>{""});
  EXPECT_EQ(SessionOf(consumer)->final_flush_outcome, TracingSession::kSucceeded);
}

TEST_F(TriggersTest, OnlyTheFirstStopTriggerSchedulesTheStopAfterItsDelay) {
  RecordingConsumer& client = NewConsumerClient();
  ConsumerEndpointImpl* consumer =
      SessionWithTrigger(kTriggerTestStopMode, MakeTrigger("stop", 3000), &client);
  // First accepted stop trigger: the session had no records yet, so it posts the stop for 3000 ms
  // later.
  Activate(producer_, {"stop"});
  runner_.AdvanceBy(1000);
  // Recorded at 1000 ms but posts nothing, since the session already holds a record.
  Activate(producer_, {"stop"});
  EXPECT_EQ(Received(consumer).size(), 2u);
  runner_.AdvanceBy(1999);
  EXPECT_TRUE(producer_client_.flushes.empty());
  // The stop lands 3000 ms after the first trigger, at 1000 plus 1999 plus 1; a stop from the
  // second would have come at 4000 ms.
  runner_.AdvanceBy(1);
  ASSERT_EQ(producer_client_.flushes.size(), 1u);
  EXPECT_EQ(producer_client_.flushes[0].flags, kFlushTraceStop);
  producer_->NotifyFlushComplete(producer_client_.flushes[0].id);
  runner_.RunUntilIdle();
  EXPECT_EQ(client.disabled, std::vector<std::string>{""});
  // The second trigger scheduled nothing of its own.
  runner_.AdvanceBy(10000);
  // Had the second trigger posted a stop, a second flush at 4000 ms would show up here.
  EXPECT_EQ(producer_client_.flushes.size(), 1u);
}

TEST_F(TriggersTest, StopTriggerWhoseFlushFailsStillEndsTheSession) {
  // Attached: disabled with a failed final flush. Detached: freed.
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    RecordingConsumer& client = NewConsumerClient();
    ConsumerEndpointImpl* consumer =
        SessionWithTrigger(kTriggerTestStopMode, MakeTrigger("stop", 100), &client);
    const uint64_t id = consumer->tracing_session_id();
    if (detached) {
      consumer->Detach("kept");
      runner_.RunUntilIdle();
    }
    Activate(producer_, {"stop"});
    runner_.AdvanceBy(100);
    ASSERT_FALSE(producer_client_.flushes.empty());
    // Cleared so the next pass's check sees only the flush of its own session.
    producer_client_.flushes.clear();
    runner_.AdvanceBy(5000);  // the producer never answers: the flush times out
    TracingSession* session = service_->GetTracingSession(id);
    if (detached) {
      EXPECT_EQ(session, nullptr);
      continue;
    }
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->final_flush_outcome, TracingSession::kFailed);
    EXPECT_EQ(session->state, TracingSession::DISABLED);
    EXPECT_EQ(client.disabled, std::vector<std::string>{""});
    consumer->FreeBuffers();
  }
}

TEST_F(TriggersTest, StopTriggerForASessionFreedMeanwhileDoesNothing) {
  ConsumerEndpointImpl* consumer =
      SessionWithTrigger(kTriggerTestStopMode, MakeTrigger("stop", 3000));
  // The posted stop keeps only the session id; the test expects no flush once that id names no
  // session.
  Activate(producer_, {"stop"});
  consumer->FreeBuffers();
  runner_.AdvanceBy(3000);
  EXPECT_TRUE(producer_client_.flushes.empty());
}

TEST_F(TriggersTest, CloneSnapshotTriggersReachAnObservingConsumerAfterTheirDelay) {
  RecordingConsumer& client = NewConsumerClient();
  ConsumerEndpointImpl* consumer =
      SessionWithTrigger(kTriggerTestCloneMode, MakeTrigger("snap", 1000), &client);
  consumer->ObserveEvents(ConsumerEndpointImpl::kCloneTriggerHit);
  runner_.RunUntilIdle();
  client.events.clear();
  Activate(producer_, {"snap"});
  runner_.AdvanceBy(999);
  EXPECT_TRUE(client.events.empty());
  runner_.AdvanceBy(1);
  ASSERT_EQ(client.events.size(), 1u);
  const CloneTriggerHit& hit = client.events[0].clone_trigger_hit();
  EXPECT_EQ(hit.tracing_session_id(), consumer->tracing_session_id());
  EXPECT_EQ(hit.trigger_name(), "snap");
  EXPECT_EQ(hit.producer_name(), "prod");
  EXPECT_EQ(hit.trigger_delay_ms(), 1000u);
  // Boot time is the activation time: the clock moved 999 and then 1 ms after activating, so now
  // minus 1000 ms is when the trigger fired.
  EXPECT_EQ(hit.boot_time_ns(), static_cast<uint64_t>(clock_.now_ms - 1000) * 1000000);
  // Every accepted trigger asks again; the session keeps running.
  Activate(producer_, {"snap"});
  runner_.AdvanceBy(1000);
  // Clone mode has no first-trigger check, so the second accepted trigger posts its own notice
  // after another 1000 ms.
  EXPECT_EQ(client.events.size(), 2u);
  EXPECT_EQ(SessionOf(consumer)->state, TracingSession::STARTED);

  // A consumer that does not observe clone triggers is not told.
  RecordingConsumer& quiet = NewConsumerClient();
  SessionWithTrigger(kTriggerTestCloneMode, MakeTrigger("snap2", 0), &quiet);
  // With zero delay the posted notice runs within Activate's idle run, so an empty list means
  // nothing was sent, not that it is still pending.
  Activate(producer_, {"snap2"});
  EXPECT_TRUE(quiet.events.empty());
}

}  // namespace
}  // namespace lumetra
