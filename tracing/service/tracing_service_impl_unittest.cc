// The tracing service's sessions from start to end with producers that answer late or never,
// data-source registration, and the checks on chunks and patches that producers commit.

#include "tracing/service/tracing_service_impl.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/core/shared_memory_arbiter.h"
#include "tracing/service/test/chunk_builder.h"
#include "tracing/service/test/service_fixture.h"
#include "tracing/service/trace_buffer_v2.h"

namespace lumetra {
namespace {

using testing::Descriptor;
using testing::MakeConfig;
using testing::RecordingConsumer;
using testing::RecordingProducer;

class TracingServiceLifecycleTest : public testing::TracingServiceTest {
 protected:
  // One producer "prod" with data source "ds" (acknowledging as asked) and one consumer.
  void SetUpWorld(bool acks_start, bool acks_stop) {
    // The producer connects and registers its data source before the consumer enables tracing, so
    // the configuration's "ds" entry already finds a registration when the session is set up and
    // gets its instance at once.
    producer_ = ConnectProducer(&producer_client_, "prod");
    DataSourceDescriptor descriptor = Descriptor("ds");
    descriptor.set_acks_start(acks_start);
    descriptor.set_acks_stop(acks_stop);
    producer_->RegisterDataSource(descriptor);
    consumer_ = ConnectConsumer(&consumer_client_);
  }
  TracingSession* Session() { return SessionOf(consumer_); }

  // These references are bound while the fixture is constructed, before any test body runs; the
  // base fixture keeps the recording clients alive for the whole test, so the references stay
  // valid. Its producers_ and consumers_ collections hold the connected endpoints: clearing them
  // disconnects, as later tests do.
  testing::RecordingProducer& producer_client_ = NewProducerClient();
  testing::RecordingConsumer& consumer_client_ = NewConsumerClient();
  ProducerEndpointImpl* producer_ = nullptr;
  ConsumerEndpointImpl* consumer_ = nullptr;
};

TEST_F(TracingServiceLifecycleTest, StartAcknowledgementsAndTheAllStartedEvent) {
  SetUpWorld(/*acks_start=*/true, /*acks_stop=*/false);
  // Without subscribing to these event kinds the consumer would not receive the all-started event
  // that the test checks further down.
  consumer_->ObserveEvents(ConsumerEndpointImpl::kInstanceStateChanges |
                           ConsumerEndpointImpl::kAllDataSourcesStarted);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  ASSERT_EQ(producer_client_.setups.size(), 1u);
  const DataSourceConfig& sent = producer_client_.setups[0].second;
  // The configuration sets no stop timeout, so the service writes its default
  // (kDefaultStopTimeoutMs, 5000) into the data-source configuration it sends.
  EXPECT_EQ(sent.stop_timeout_ms(), 5000u);
  EXPECT_EQ(sent.tracing_session_id(), consumer_->tracing_session_id());
  // The producer gets the global BufferID of the session's first buffer, not the configuration's
  // buffer index.
  EXPECT_EQ(sent.target_buffer(), Session()->buffers_index[0]);
  EXPECT_EQ(producer_client_.tracing_setups, 1);  // the service made its shared buffer
  ASSERT_EQ(producer_client_.starts.size(), 1u);
  EXPECT_EQ(Session()->state, TracingSession::STARTED);
  // The descriptor asks to acknowledge starts, so the instance is still starting; the all-started
  // event waits for the acknowledgement below.
  EXPECT_FALSE(Session()->did_notify_all_data_sources_started);

  // starts[0] is the instance id the service put into its start request.
  producer_->NotifyDataSourceStarted(producer_client_.starts[0]);
  // The consumer notification is posted on the task runner, so it only arrives once the runner has
  // run.
  runner_.RunUntilIdle();
  EXPECT_TRUE(Session()->did_notify_all_data_sources_started);
  ASSERT_FALSE(consumer_client_.events.empty());
  EXPECT_TRUE(consumer_client_.events.back().all_data_sources_started());
  // A second acknowledgement is in the wrong state and changes nothing.
  producer_->NotifyDataSourceStarted(producer_client_.starts[0]);
  EXPECT_EQ(Session()->data_source_instances.begin()->second.state, DataSourceInstance::kStarted);
}

TEST_F(TracingServiceLifecycleTest, SilentStarterIsReportedAfterTwentySeconds) {
  SetUpWorld(/*acks_start=*/true, /*acks_stop=*/false);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  // The slow-start report is a task delayed by kSlowStartReportDelayMs (20000): one millisecond
  // short of it, nothing has been recorded yet.
  runner_.AdvanceBy(19999);
  EXPECT_FALSE(Session()->slow_start_event.has_value());
  runner_.AdvanceBy(1);
  ASSERT_TRUE(Session()->slow_start_event.has_value());
  // The event's second member is the raw packet bytes; the test only searches them for the
  // producer and data-source names as plain substrings.
  const std::vector<uint8_t>& packet = Session()->slow_start_event->second;
  const std::string bytes(packet.begin(), packet.end());
  EXPECT_NE(bytes.find("prod"), std::string::npos);
  EXPECT_NE(bytes.find("ds"), std::string::npos);
}

TEST_F(TracingServiceLifecycleTest, SilentStopperDisablesTheSessionAtTheTimeout) {
  SetUpWorld(/*acks_start=*/false, /*acks_stop=*/true);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  consumer_->DisableTracing();
  runner_.RunUntilIdle();
  // The descriptor acknowledges stops, so disabling leaves the session waiting in STOP_WAIT
  // instead of reaching DISABLED at once.
  EXPECT_EQ(Session()->state, TracingSession::STOP_WAIT);
  EXPECT_EQ(producer_client_.stops.size(), 1u);
  consumer_->DisableTracing();  // a second request while waiting changes nothing
  // No stop timeout is configured, so the wait lasts kDefaultStopTimeoutMs: at 4999 ms the session
  // still waits and the consumer has heard nothing.
  runner_.AdvanceBy(4999);
  EXPECT_EQ(Session()->state, TracingSession::STOP_WAIT);
  EXPECT_TRUE(consumer_client_.disabled.empty());
  runner_.AdvanceBy(1);
  EXPECT_EQ(Session()->state, TracingSession::DISABLED);
  // A stop that ended by timeout still reaches the consumer as a single OnTracingDisabled with an
  // empty error string.
  EXPECT_EQ(consumer_client_.disabled, (std::vector<std::string>{""}));
  // After the timeout every instance counts as stopped, even though the producer never
  // acknowledged.
  EXPECT_TRUE(Session()->AllDataSourcesStopped());
}

TEST_F(TracingServiceLifecycleTest, StopAcknowledgementEndsTheWaitAndTheTimeoutFindsNothing) {
  SetUpWorld(/*acks_start=*/false, /*acks_stop=*/true);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  // Overrides the 5000 ms default, so the stop wait would end after 1000 ms without an
  // acknowledgement.
  config.set_data_source_stop_timeout_ms(1000);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  consumer_->DisableTracing();
  runner_.RunUntilIdle();
  // The acknowledgement finishes the disable right away; the state is checked without running the
  // task runner first.
  producer_->NotifyDataSourceStopped(producer_client_.stops[0]);
  EXPECT_EQ(Session()->state, TracingSession::DISABLED);
  // The stop-timeout task still fires here, but the session is no longer waiting, so the consumer
  // is not told a second time.
  runner_.AdvanceBy(1000);
  EXPECT_EQ(consumer_client_.disabled.size(), 1u);
}

TEST_F(TracingServiceLifecycleTest, DisablingAConfiguredSessionDoesNotWait) {
  SetUpWorld(/*acks_start=*/false, /*acks_stop=*/true);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  // With deferred start the session stays CONFIGURED until StartTracing, and no instance receives
  // a start request.
  config.set_deferred_start(true);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  EXPECT_EQ(Session()->state, TracingSession::CONFIGURED);
  EXPECT_TRUE(producer_client_.starts.empty());
  // Nothing was started, so nothing needs to be waited for: the session goes straight to DISABLED
  // even though the descriptor acknowledges stops.
  consumer_->DisableTracing();
  runner_.RunUntilIdle();
  EXPECT_EQ(Session()->state, TracingSession::DISABLED);
  // The configured instance still receives one stop request.
  EXPECT_EQ(producer_client_.stops.size(), 1u);
}

TEST_F(TracingServiceLifecycleTest, DurationStopWithSilentProducerStillEnds) {
  SetUpWorld(/*acks_start=*/false, /*acks_stop=*/true);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_duration_ms(1000);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  // When the 1000 ms duration ends, the service first flushes with kFlushTraceStop and only then
  // disables.
  runner_.AdvanceBy(1000);
  ASSERT_EQ(producer_client_.flushes.size(), 1u);
  EXPECT_EQ(producer_client_.flushes[0].flags, kFlushTraceStop);
  // The flush times out at 5 s, then the stop wait at 5 s more.
  runner_.AdvanceBy(5000);
  // The producer never answers, so the flush times out after kDefaultFlushTimeoutMs. The outcome
  // is recorded as failed, with one timeout event, because this is a stop flush (compare the
  // periodic flush at 552). The stop then waits for its own acknowledgement.
  EXPECT_EQ(Session()->final_flush_outcome, TracingSession::kFailed);
  EXPECT_EQ(Session()->flush_timeout_events.size(), 1u);
  EXPECT_EQ(Session()->state, TracingSession::STOP_WAIT);
  // The stop wait takes another 5000 ms, so the session is DISABLED 11000 ms after it was enabled.
  runner_.AdvanceBy(5000);
  EXPECT_EQ(Session()->state, TracingSession::DISABLED);
  EXPECT_EQ(Session()->flushes_failed, 1u);
}

TEST_F(TracingServiceLifecycleTest, DetachedSessionReachingItsDurationIsFreed) {
  SetUpWorld(/*acks_start=*/false, /*acks_stop=*/false);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_duration_ms(1000);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  const uint64_t id = consumer_->tracing_session_id();
  // Detaching under a key leaves the session running with no consumer attached; the recording
  // client logs true for a successful detach.
  consumer_->Detach("key");
  runner_.RunUntilIdle();
  EXPECT_EQ(consumer_client_.detaches, (std::vector<bool>{true}));
  runner_.AdvanceBy(1000);
  ASSERT_EQ(producer_client_.flushes.size(), 1u);
  // The lambda builds the request and runs immediately. A commit that only carries the stop
  // flush's request id answers that flush, which lets the duration stop finish.
  producer_->CommitData(
      [&] {
        CommitDataRequest request;
        request.set_flush_request_id(producer_client_.flushes[0].id);
        return request;
      }(),
      nullptr);
  runner_.RunUntilIdle();
  // A detached session that ends is freed altogether: the session can no longer be found by its
  // id, and all of its buffers are released.
  EXPECT_EQ(service_->GetTracingSession(id), nullptr);
  EXPECT_EQ(service_->num_buffers(), 0u);
}

TEST_F(TracingServiceLifecycleTest, StartTriggerTimeoutDisablesAWaitingSession) {
  SetUpWorld(false, false);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  // With mode 1 and a trigger timeout, the session is held in CONFIGURED and does not start.
  config.mutable_trigger_config()->set_trigger_mode(1);
  config.mutable_trigger_config()->set_trigger_timeout_ms(3000);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  EXPECT_EQ(Session()->state, TracingSession::CONFIGURED);
  // No trigger arrives within the 3000 ms timeout, so the session is disabled and the consumer is
  // told once.
  runner_.AdvanceBy(3000);
  EXPECT_EQ(Session()->state, TracingSession::DISABLED);
  EXPECT_EQ(consumer_client_.disabled.size(), 1u);
}

TEST_F(TracingServiceLifecycleTest, StopTriggerModeRunsForTheTriggerTimeout) {
  SetUpWorld(false, false);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.mutable_trigger_config()->set_trigger_mode(2);
  config.mutable_trigger_config()->set_trigger_timeout_ms(2000);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  // In mode 2 the trigger timeout becomes the session's duration (2000 ms), and the session starts
  // at once.
  EXPECT_EQ(Session()->config.duration_ms(), 2000u);
  EXPECT_EQ(Session()->state, TracingSession::STARTED);
}

TEST_F(TracingServiceLifecycleTest, SessionWithoutInstancesHasAllStartedAtOnce) {
  // No producer is connected, so no registration matches the configured data source and the
  // session has no instances.
  consumer_ = ConnectConsumer(&consumer_client_);
  consumer_->ObserveEvents(ConsumerEndpointImpl::kAllDataSourcesStarted);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"nobody-has-it"})).ok());
  // With zero instances, "all started" is true as soon as the session starts, and the event is
  // sent once.
  EXPECT_TRUE(Session()->did_notify_all_data_sources_started);
  ASSERT_EQ(consumer_client_.events.size(), 1u);
  EXPECT_TRUE(consumer_client_.events[0].all_data_sources_started());
}

TEST_F(TracingServiceLifecycleTest, DataSourceRegisteredTwiceGetsTwoInstances) {
  producer_ = ConnectProducer(&producer_client_, "prod");
  producer_->RegisterDataSource(Descriptor("ds"));
  // Both registrations use id 0, which is never treated as a duplicate, so both are kept. The
  // session then makes one instance and sends one start request per registration.
  producer_->RegisterDataSource(Descriptor("ds"));
  consumer_ = ConnectConsumer(&consumer_client_);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  EXPECT_EQ(Session()->data_source_instances.size(), 2u);
  EXPECT_EQ(producer_client_.starts.size(), 2u);
}

// Flushes ------------------------------------------------------------------------------------

TEST_F(TracingServiceLifecycleTest, AnswerToALaterFlushAnswersTheEarlierOnes) {
  SetUpWorld(false, false);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  std::vector<bool> results;
  // A timeout of 0 selects the default flush timeout; the 5000 ms advance at the end of the test
  // reaches it.
  consumer_->Flush(
      0, [&](bool ok) { results.push_back(ok); }, kFlushPeriodic);
  consumer_->Flush(
      0, [&](bool ok) { results.push_back(ok); }, kFlushPeriodic);
  runner_.RunUntilIdle();
  ASSERT_EQ(producer_client_.flushes.size(), 2u);
  CommitDataRequest request;
  // Only the second, later request is answered. Flush request ids increase, and the answer also
  // completes the earlier request, so both callbacks report success.
  request.set_flush_request_id(producer_client_.flushes[1].id);
  producer_->CommitData(request, nullptr);
  runner_.RunUntilIdle();
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  EXPECT_EQ(Session()->flushes_succeeded, 2u);
  // Both requests are already complete, so their timeout tasks find nothing and call no callback
  // again.
  runner_.AdvanceBy(5000);  // the timeouts find nothing left
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(TracingServiceLifecycleTest, FlushTimeoutReportsSilentProducersOnlyForStops) {
  producer_ = ConnectProducer(&producer_client_, "prod");
  producer_->RegisterDataSource(Descriptor("a"));
  producer_->RegisterDataSource(Descriptor("b"));
  consumer_ = ConnectConsumer(&consumer_client_);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"a", "b"})).ok());
  std::vector<bool> results;
  // A periodic flush that times out fails its callback but records no timeout event.
  consumer_->Flush(
      100, [&](bool ok) { results.push_back(ok); }, kFlushPeriodic);
  runner_.AdvanceBy(100);
  EXPECT_EQ(results, (std::vector<bool>{false}));
  EXPECT_TRUE(Session()->flush_timeout_events.empty());
  // A kFlushTraceStop flush that times out also records an event naming the data sources that
  // stayed silent, here both "a" and "b".
  consumer_->Flush(
      100, [&](bool ok) { results.push_back(ok); }, kFlushTraceStop);
  runner_.AdvanceBy(100);
  ASSERT_EQ(Session()->flush_timeout_events.size(), 1u);
  const std::vector<uint8_t>& packet = Session()->flush_timeout_events[0].second;
  const std::string bytes(packet.begin(), packet.end());
  EXPECT_NE(bytes.find("a"), std::string::npos);
  EXPECT_NE(bytes.find("b"), std::string::npos);
  // Both failed flushes are counted: one periodic and one stop.
  EXPECT_EQ(Session()->flushes_failed, 2u);
}

TEST_F(TracingServiceLifecycleTest, FlushOfInstancesThatSkipFlushCompletesAtOnce) {
  producer_ = ConnectProducer(&producer_client_, "prod");
  DataSourceDescriptor descriptor = Descriptor("ds");
  // Instances of a descriptor that skips flushes are left out of flush requests. With no instance
  // left to ask, the flush succeeds without sending anything to the producer.
  descriptor.set_skips_flush(true);
  producer_->RegisterDataSource(descriptor);
  consumer_ = ConnectConsumer(&consumer_client_);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  std::vector<bool> results;
  consumer_->Flush(
      0, [&](bool ok) { results.push_back(ok); }, kFlushPeriodic);
  runner_.RunUntilIdle();
  EXPECT_EQ(results, (std::vector<bool>{true}));
  EXPECT_TRUE(producer_client_.flushes.empty());
}

TEST_F(TracingServiceLifecycleTest, FlushOfAStoppedSessionFailsAtOnce) {
  SetUpWorld(false, false);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_deferred_start(true);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  std::vector<bool> results;
  consumer_->Flush(
      0, [&](bool ok) { results.push_back(ok); }, kFlushPeriodic);
  // The session is only configured, not started, so the callback fails synchronously, before the
  // task runner runs anything.
  EXPECT_EQ(results, (std::vector<bool>{false}));
}

TEST_F(TracingServiceLifecycleTest, PeriodicFlushesFallOnWholePeriods) {
  SetUpWorld(false, false);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_flush_period_ms(1000);
  // Periodic flushes fall on whole multiples of the period. 1000250 leaves a remainder of 250
  // against 1000, so the first flush comes 750 ms later, at 1001000.
  clock_.now_ms = 1000250;
  ASSERT_TRUE(Enable(consumer_, config).ok());
  runner_.AdvanceBy(749);
  EXPECT_TRUE(producer_client_.flushes.empty());
  // From here on flushes follow every full period: the next one comes at 1002000.
  runner_.AdvanceBy(1);  // 1001000
  ASSERT_EQ(producer_client_.flushes.size(), 1u);
  EXPECT_EQ(producer_client_.flushes[0].flags, kFlushPeriodic);
  runner_.AdvanceBy(1000);
  EXPECT_EQ(producer_client_.flushes.size(), 2u);
}

TEST_F(TracingServiceLifecycleTest, FailedPeriodicFlushDoesNotStopTheNextOnes) {
  SetUpWorld(false, false);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_flush_period_ms(1000);
  config.set_flush_timeout_ms(300);
  // The clock starts on a whole period, so the first flush comes a full period later, at 1001000,
  // not at once.
  clock_.now_ms = 1000000;
  ASSERT_TRUE(Enable(consumer_, config).ok());
  runner_.AdvanceBy(1000);  // a flush the producer never answers
  // At 1001300 the 300 ms flush timeout expires with no answer, so the flush is counted as failed.
  runner_.AdvanceBy(300);
  EXPECT_EQ(Session()->flushes_failed, 1u);
  // At 1002000 the next periodic flush is still sent, and the failed flush did not stop the
  // session.
  runner_.AdvanceBy(700);
  EXPECT_EQ(producer_client_.flushes.size(), 2u);
  EXPECT_EQ(Session()->state, TracingSession::STARTED);
}

TEST_F(TracingServiceLifecycleTest, IncrementalStateIsClearedOnWholePeriods) {
  producer_ = ConnectProducer(&producer_client_, "prod");
  DataSourceDescriptor clears = Descriptor("clears");
  clears.set_clears_incremental_state(true);
  producer_->RegisterDataSource(clears);
  producer_->RegisterDataSource(Descriptor("keeps"));
  consumer_ = ConnectConsumer(&consumer_client_);
  TraceConfig config = MakeConfig(1, 64, {"clears", "keeps"});
  // Only instances whose descriptor declares clears_incremental_state are included when a clearing
  // is sent.
  config.mutable_incremental_state_clearing()->set_period_ms(500);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  EXPECT_TRUE(producer_client_.clears.empty());  // the first call only arms the timer
  runner_.AdvanceBy(500);
  ASSERT_EQ(producer_client_.clears.size(), 1u);
  // The one clearing request lists a single instance: the one from "clears"; "keeps" is left out.
  EXPECT_EQ(producer_client_.clears[0].size(), 1u);
}

// Connections, detaching, registration -------------------------------------------------------

TEST_F(TracingServiceLifecycleTest, DetachKeysAreUniquePerUserAndAttachDoesNotSteal) {
  testing::RecordingConsumer& c1 = NewConsumerClient();
  testing::RecordingConsumer& c2 = NewConsumerClient();
  testing::RecordingConsumer& c3 = NewConsumerClient();
  testing::RecordingConsumer& other_user = NewConsumerClient();
  testing::RecordingConsumer& thief = NewConsumerClient();
  // All three consumers share uid 1000, so detach keys are unique among their sessions.
  ConsumerEndpointImpl* e1 = ConnectConsumer(&c1, 1000);
  ConsumerEndpointImpl* e2 = ConnectConsumer(&c2, 1000);
  ConsumerEndpointImpl* e3 = ConnectConsumer(&c3, 1000);
  ASSERT_TRUE(Enable(e1, MakeConfig()).ok());
  ASSERT_TRUE(Enable(e2, MakeConfig()).ok());
  ASSERT_TRUE(Enable(e3, MakeConfig()).ok());
  const uint64_t first = e1->tracing_session_id();
  EXPECT_TRUE(service_->DetachConsumer(e1, "k"));
  // "k" is already taken by a detached session of the same uid, so e2 cannot detach under it, but
  // it can under "k2".
  EXPECT_FALSE(service_->DetachConsumer(e2, "k"));
  EXPECT_TRUE(service_->DetachConsumer(e2, "k2"));
  // Another user's consumer cannot attach by the key.
  ConsumerEndpointImpl* stranger = ConnectConsumer(&other_user, 1001);
  // A detached session is only found for consumers of the uid that detached it.
  EXPECT_FALSE(service_->AttachConsumer(stranger, "k"));
  // An empty key does not take over a session that is still attached.
  ConsumerEndpointImpl* same_user = ConnectConsumer(&thief, 1000);
  // An empty key does not attach to a session that still has its consumer (e3 keeps its own).
  EXPECT_FALSE(service_->AttachConsumer(same_user, ""));
  EXPECT_EQ(service_->GetTracingSession(e3->tracing_session_id())->consumer, e3);
  // The matching uid and key hand the detached session to this consumer, which now reports the
  // first session's id.
  EXPECT_TRUE(service_->AttachConsumer(same_user, "k"));
  EXPECT_EQ(same_user->tracing_session_id(), first);
  // The consumer already has a session, so attaching to a second one fails.
  EXPECT_FALSE(service_->AttachConsumer(same_user, "k2"));  // already has a session
}

TEST_F(TracingServiceLifecycleTest, RegistrationIdsAreCheckedPerProducer) {
  testing::RecordingProducer& other_client = NewProducerClient();
  producer_ = ConnectProducer(&producer_client_, "prod");
  ProducerEndpointImpl* other = ConnectProducer(&other_client, "other");
  producer_->RegisterDataSource(Descriptor("ds", 1));
  // Duplicate ids are checked per producer: "other" may reuse id 1. The expected total of 5 is the
  // three "ds" registrations plus two "zero" ones; the "other" name with a reused id and the empty
  // name are refused.
  other->RegisterDataSource(Descriptor("ds", 1));         // another producer: kept
  producer_->RegisterDataSource(Descriptor("ds", 2));     // another id: kept
  producer_->RegisterDataSource(Descriptor("other", 1));  // same id, any name: refused
  producer_->RegisterDataSource(Descriptor("zero"));
  producer_->RegisterDataSource(Descriptor("zero"));  // id 0 is never a duplicate
  producer_->RegisterDataSource(Descriptor(""));      // no name: ignored
  EXPECT_EQ(service_->data_sources().size(), 5u);
  EXPECT_EQ(service_->data_sources().count("ds"), 3u);

  DataSourceDescriptor updated = Descriptor("ds", 2);
  updated.set_acks_stop(true);
  // This replaces the descriptor of prod's registration with id 2; the loop below finds that
  // entry's acks_stop now set.
  producer_->UpdateDataSource(updated);
  other->UpdateDataSource(Descriptor("zero", 9));  // not found: logged, nothing changes
  bool found = false;
  for (const auto& [name, registered] : service_->data_sources())
    found |= registered.descriptor.id() == 2 && registered.descriptor.acks_stop();
  EXPECT_TRUE(found);

  // Each endpoint the fixture holds is dropped here, and with it goes every data source its
  // producer registered.
  producers_.clear();  // disconnecting unregisters everything
  EXPECT_TRUE(service_->data_sources().empty());
}

TEST_F(TracingServiceLifecycleTest, LateRegistrationJoinsConfiguredAndStartedSessionsOnly) {
  producer_ = ConnectProducer(&producer_client_, "prod");
  testing::RecordingConsumer& started_client = NewConsumerClient();
  testing::RecordingConsumer& configured_client = NewConsumerClient();
  testing::RecordingConsumer& stopping_client = NewConsumerClient();
  ConsumerEndpointImpl* started = ConnectConsumer(&started_client);
  ConsumerEndpointImpl* configured = ConnectConsumer(&configured_client);
  ConsumerEndpointImpl* stopping = ConnectConsumer(&stopping_client);
  // The three consumers cover a started session, a deferred (configured) one, and one that will be
  // stopping when "late" is registered.
  ASSERT_TRUE(Enable(started, MakeConfig(1, 64, {"late"})).ok());
  TraceConfig deferred = MakeConfig(1, 64, {"late"});
  deferred.set_deferred_start(true);
  ASSERT_TRUE(Enable(configured, deferred).ok());
  // A session waiting for a stop acknowledgement of another data source.
  DataSourceDescriptor slow = Descriptor("slow");
  slow.set_acks_stop(true);
  producer_->RegisterDataSource(slow);
  ASSERT_TRUE(Enable(stopping, MakeConfig(1, 64, {"slow", "late"})).ok());
  // "slow" acknowledges stops, so this session stays in STOP_WAIT; the state is asserted without
  // running tasks.
  stopping->DisableTracing();
  ASSERT_EQ(SessionOf(stopping)->state, TracingSession::STOP_WAIT);

  // The late registration adds an instance to every session that wants "late" and is configured or
  // started. The started session's instance is started too, the configured session's is only set
  // up, and the stopping session gets none.
  producer_->RegisterDataSource(Descriptor("late"));
  runner_.RunUntilIdle();
  EXPECT_EQ(SessionOf(started)->data_source_instances.size(), 1u);
  EXPECT_EQ(SessionOf(started)->data_source_instances.begin()->second.state,
            DataSourceInstance::kStarted);
  EXPECT_EQ(SessionOf(configured)->data_source_instances.begin()->second.state,
            DataSourceInstance::kConfigured);
  EXPECT_EQ(SessionOf(stopping)->data_source_instances.size(), 1u);  // only "slow"
}

TEST_F(TracingServiceLifecycleTest, UnregisteringStopsTheInstancesWithoutWaiting) {
  SetUpWorld(false, /*acks_stop=*/true);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  // Unregistering removes the instance from the session and sends it a stop request without
  // waiting for the acknowledgement the descriptor asks for.
  producer_->UnregisterDataSource("ds");
  runner_.RunUntilIdle();
  EXPECT_TRUE(Session()->data_source_instances.empty());
  EXPECT_EQ(producer_client_.stops.size(), 1u);
  EXPECT_TRUE(service_->data_sources().empty());
}

TEST_F(TracingServiceLifecycleTest, ProducerFiltersMatchWholeNames) {
  testing::RecordingProducer& foo_client = NewProducerClient();
  testing::RecordingProducer& xcom_client = NewProducerClient();
  ProducerEndpointImpl* foo = ConnectProducer(&foo_client, "com.foo");
  ProducerEndpointImpl* xcom = ConnectProducer(&xcom_client, "xcom");
  foo->RegisterDataSource(Descriptor("ds"));
  xcom->RegisterDataSource(Descriptor("ds"));
  consumer_ = ConnectConsumer(&consumer_client_);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  // The filter must match the whole producer name: "com.foo" matches "com.*", while "xcom" only
  // contains a match and gets no setup.
  config.mutable_data_sources()->at(0).add_producer_name_regex_filter("com.*");
  ASSERT_TRUE(Enable(consumer_, config).ok());
  EXPECT_EQ(foo_client.setups.size(), 1u);
  EXPECT_TRUE(xcom_client.setups.empty());
}

TEST_F(TracingServiceLifecycleTest, OddPageSizeFallsBackToTheDefaultGeometry) {
  SetUpWorld(false, false);
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  ProducerSettings* settings = config.add_producer_settings();
  settings->set_producer_name("prod");
  // 12 KiB is three 4 KiB pages, not a power of two, so the service ignores these settings,
  // including the 1024 KiB size. It uses its default geometry instead: a 262144-byte buffer with
  // 4096-byte pages.
  settings->set_page_size_kb(12);
  settings->set_shm_size_kb(1024);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  ASSERT_NE(producer_->shared_memory(), nullptr);
  EXPECT_EQ(producer_->shared_memory()->size(), 262144u);
  EXPECT_EQ(producer_->shmem_abi()->page_size(), 4096u);
}

// A patch machine for the registration test.
class NullPatchVm : public PatchVm {
 public:
  // Applies nothing and reports no memory. It only has to exist, so that the factory can build a
  // machine for each registered program.
  ApplyResult Apply(const uint8_t*, size_t) override { return {}; }
  std::unique_ptr<PatchVm> Clone() const override { return std::make_unique<NullPatchVm>(); }
  uint64_t MemoryUsage() const override { return 0; }
  void WriteVmState(ProtoMessage*) const override {}
};

TEST_F(TracingServiceLifecycleTest, PatchProgramsGoOnlyToVersionTwoBuffers) {
  TracingServiceImpl::InitOpts opts;
  // The factory ignores its arguments and always returns a new NullPatchVm.
  opts.patch_vm_factory = [](const uint8_t*, size_t, uint64_t) {
    return std::unique_ptr<PatchVm>(new NullPatchVm());
  };
  Reset(std::move(opts));
  producer_ = ConnectProducer(&producer_client_, "prod");
  DataSourceDescriptor descriptor = Descriptor("ds");
  // A single empty instruction is enough for the descriptor to carry a patch program.
  descriptor.mutable_patch_program()->add_instructions();
  producer_->RegisterDataSource(descriptor);
  struct Case {
    int32_t kind;
    bool with_section;
    bool with_limit;
    size_t programs;
  } cases[] = {{1, true, true, 1}, {0, true, true, 0}, {1, false, false, 0}, {1, true, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    testing::RecordingConsumer& client = NewConsumerClient();
    ConsumerEndpointImpl* consumer = ConnectConsumer(&client);
    TraceConfig config = MakeConfig(1, 64, {"ds"});
    config.mutable_buffers()->at(0).set_buffer_kind(c.kind);
    if (c.with_section) {
      VmSettings* vm = config.mutable_data_sources()->at(0).mutable_config()->mutable_vm_settings();
      if (c.with_limit)
        vm->set_memory_limit_kb(64);
    }
    ASSERT_TRUE(Enable(consumer, config).ok());
    TraceBuffer* buffer = service_->GetBuffer(SessionOf(consumer)->buffers_index[0]);
    // The cast is made only after Kind() reports kV2; any other buffer kind counts as holding no
    // programs.
    const size_t programs = buffer->Kind() == TraceBuffer::kV2
                                ? static_cast<TraceBufferV2*>(buffer)->patch_program_count()
                                : 0;
    EXPECT_EQ(programs, c.programs);
    // Freeing each case's session keeps only one session alive at a time, which stays within
    // kMaxSessionsPerUid.
    consumer->FreeBuffers();
  }
}

// Chunks and patches from producers ----------------------------------------------------------

class ChunkCopyTest : public TracingServiceLifecycleTest {
 protected:
  void SetUp() override {
    producer_ = ConnectProducer(&producer_client_, "prod");
    producer_->RegisterDataSource(Descriptor("ds"));
    consumer_ = ConnectConsumer(&consumer_client_);
    // Two buffers; the data source writes into the first.
    ASSERT_TRUE(Enable(consumer_, MakeConfig(2, 64, {"ds"})).ok());
    // With two buffers in the session, only the first is a data source's target, which is what the
    // chunk checks below rely on.
    first_ = Session()->buffers_index[0];
    second_ = Session()->buffers_index[1];
  }
  void Copy(uint16_t writer, BufferID target, const std::string& packet) {
    const std::vector<uint8_t> payload = testing::Payload({packet});
    // Each call takes a fresh chunk id, so no two copies collide as the same chunk of a writer.
    // Each chunk is one fragment, without flags, and marked complete.
    service_->CopyChunkIntoBuffer(producer_->id(), producer_->client_identity(), writer,
                                  next_chunk_id_++, target, 1, 0, true, payload.data(),
                                  payload.size());
  }
  std::vector<std::string> Read(BufferID id) {
    // Reads the buffer once and turns each packet into a string, so the tests can compare packet
    // contents.
    return testing::Bytes(testing::ReadPass(service_->GetBuffer(id)));
  }
  BufferID first_ = 0;
  BufferID second_ = 0;
  uint32_t next_chunk_id_ = 0;
};

TEST_F(ChunkCopyTest, ChunksAreCheckedAgainstTheirProducerWriterAndBuffer) {
  // The data source's buffer is allowed; the session's other buffer is not.
  ASSERT_EQ(producer_->allowed_target_buffers().count(first_), 1u);
  ASSERT_EQ(producer_->allowed_target_buffers().count(second_), 0u);
  producer_->RegisterTraceWriter(1, first_);
  producer_->RegisterTraceWriter(2, second_);

  Copy(1, first_, "registered");        // reaches the buffer
  Copy(7, first_, "never registered");  // passes: unknown writers are not checked
  Copy(2, second_, "forbidden");        // its writer's buffer, but not allowed to the producer
  Copy(1, second_, "wrong buffer");     // not allowed either
  producer_->RegisterTraceWriter(3, second_);
  Copy(3, first_, "mismatch");  // allowed buffer, but not the writer's
  Copy(1, 999, "no such buffer");
  service_->CopyChunkIntoBuffer(4242, producer_->client_identity(), 1, 99, first_, 1, 0, true,
                                reinterpret_cast<const uint8_t*>("\x01x"), 2);  // no producer
  // Five chunks are refused: "forbidden", "wrong buffer", "mismatch", the one for buffer 999, and
  // the one from producer 4242, which is not connected. None of them reaches a buffer.
  EXPECT_EQ(service_->chunks_discarded(), 5u);
  EXPECT_EQ(Read(first_), (std::vector<std::string>{"registered", "never registered"}));
  EXPECT_TRUE(Read(second_).empty());
}

TEST_F(ChunkCopyTest, PatchesAreBoundedAndCounted) {
  producer_->RegisterTraceWriter(1, first_);
  std::vector<uint8_t> payload = testing::Payload({std::string(5000, '#')});
  // A 5000-byte payload flagged kNeedsPatching, so that the patches below have room to land in it.
  service_->CopyChunkIntoBuffer(producer_->id(), producer_->client_identity(), 1, 0, first_, 1,
                                kNeedsPatching, true, payload.data(), payload.size());
  auto entry = [&](uint32_t writer, size_t patches, size_t size = 4) {
    ChunkToPatch chunk;
    chunk.set_target_buffer(first_);
    chunk.set_writer_id(writer);
    chunk.set_chunk_id(0);
    chunk.set_has_more_patches(true);
    for (size_t i = 0; i < patches; ++i) {
      ChunkPatch* patch = chunk.add_patches();
      // Offsets repeat after 1000 patches. The largest is 2 + 999 * 4 = 3998, so every 4-byte
      // patch stays inside the 5000-byte chunk.
      patch->set_offset(static_cast<uint32_t>(2 + (i % 1000) * 4));
      patch->set_data(std::string(i == 1 ? size : 4, 'p'));
    }
    return chunk;
  };
  // 1024 patches equals kMaxPatchesPerChunk: all of them are applied and none is discarded.
  service_->ApplyCommittedPatches(producer_->id(), {entry(1, 1024)});
  EXPECT_EQ(service_->patches_discarded(), 0u);
  EXPECT_EQ(service_->GetBuffer(first_)->Stats().patches_succeeded(), 1024u);
  // 1025 patches are over the limit: the whole entry is refused and all 1025 are counted as
  // discarded.
  service_->ApplyCommittedPatches(producer_->id(), {entry(1, 1025)});
  EXPECT_EQ(service_->patches_discarded(), 1025u);
  // Writer ids 0 and 32768 are refused, so their 2 + 3 patches are discarded (1025 + 5 = 1030).
  service_->ApplyCommittedPatches(producer_->id(), {entry(0, 2), entry(32768, 3)});
  EXPECT_EQ(service_->patches_discarded(), 1030u);
  // Patches are judged one by one. The 5-byte patch at index 1 is discarded (1031), while the
  // other two are applied (1024 + 2 = 1026).
  service_->ApplyCommittedPatches(producer_->id(), {entry(1, 3, /*size=*/5)});
  EXPECT_EQ(service_->patches_discarded(), 1031u);
  EXPECT_EQ(service_->GetBuffer(first_)->Stats().patches_succeeded(), 1026u);
  ChunkToPatch missing = entry(1, 2);
  missing.set_target_buffer(999);
  // An unknown target buffer discards both of the entry's patches: 1031 + 2 = 1033.
  service_->ApplyCommittedPatches(producer_->id(), {missing});
  EXPECT_EQ(service_->patches_discarded(), 1033u);
}

TEST_F(ChunkCopyTest, CommitDataTakesChunksFromSharedMemoryAndInline) {
  producer_->RegisterTraceWriter(1, first_);
  SharedMemoryABI* abi = producer_->shmem_abi();
  // Splits page 0 into four chunks, so chunk index 0 can be taken for writing.
  ASSERT_TRUE(abi->PartitionPage(0, SharedMemoryABI::kPageDiv4));
  SharedMemoryABI::ChunkHeaderValues header;
  header.chunk_id = 0;
  header.writer_id = 1;
  header.packets = 1;
  SharedMemoryABI::Chunk chunk = abi->AcquireChunkForWriting(0, 0, header);
  ASSERT_TRUE(chunk.is_valid());
  const std::vector<uint8_t> payload = testing::Payload({"from shm"});
  std::copy(payload.begin(), payload.end(), chunk.payload_begin());
  // Only a chunk released as complete is copied when the commit moves it.
  abi->ReleaseChunkAsComplete(std::move(chunk));

  CommitDataRequest request;
  ChunkToMove* from_shm = request.add_chunks_to_move();
  from_shm->set_page(0);
  from_shm->set_chunk(0);
  from_shm->set_target_buffer(first_);
  ChunkToMove* bad_page = request.add_chunks_to_move();
  // This page is outside the shared memory, so this entry is skipped, and the others in the
  // request are still handled.
  bad_page->set_page(100000);
  bad_page->set_target_buffer(first_);
  // An inline chunk: its own 8-byte header, then the payload.
  std::string inline_chunk(8, '\0');
  inline_chunk[0] = 1;  // chunk id 1
  inline_chunk[4] = 1;  // writer 1
  inline_chunk[6] = 1;  // one packet
  const std::vector<uint8_t> second = testing::Payload({"inline"});
  inline_chunk.append(second.begin(), second.end());
  ChunkToMove* carried = request.add_chunks_to_move();
  carried->set_page(0);
  carried->set_target_buffer(first_);
  carried->set_data(inline_chunk);
  ChunkToMove* oversized = request.add_chunks_to_move();
  oversized->set_page(0);
  oversized->set_target_buffer(first_);
  // An inline chunk of 65536 bytes is refused, while the smaller inline chunk before it is copied.
  oversized->set_data(std::string(65536, '\0'));
  bool called = false;
  producer_->CommitData(request, [&] { called = true; });
  // The commit callback runs synchronously, before CommitData returns.
  EXPECT_TRUE(called);
  EXPECT_EQ(Read(first_), (std::vector<std::string>{"from shm", "inline"}));
  // Moving the chunk out of shared memory frees its slot, so the producer can use it again.
  EXPECT_EQ(SharedMemoryABI::GetChunkState(abi->GetPageHeaderWord(0), 0),
            SharedMemoryABI::kChunkFree);
}

TEST_F(ChunkCopyTest, WithoutScrapingStopCopiesNothingFromSharedMemory) {
  producer_->RegisterTraceWriter(1, first_);
  SharedMemoryABI* abi = producer_->shmem_abi();
  ASSERT_TRUE(abi->PartitionPage(0, SharedMemoryABI::kPageDiv4));
  auto write = [&](size_t index, uint32_t chunk_id, const std::vector<std::string>& packets) {
    SharedMemoryABI::ChunkHeaderValues header;
    header.chunk_id = chunk_id;
    header.writer_id = 1;
    header.packets = static_cast<uint16_t>(packets.size());
    SharedMemoryABI::Chunk chunk = abi->AcquireChunkForWriting(0, index, header);
    const std::vector<uint8_t> payload = testing::Payload(packets);
    std::copy(payload.begin(), payload.end(), chunk.payload_begin());
    return chunk;  // still being written
  };
  SharedMemoryABI::Chunk one = write(0, 0, {"half-written"});
  SharedMemoryABI::Chunk two = write(1, 1, {"done", "growing"});
  ASSERT_TRUE(one.is_valid() && two.is_valid());
  // The producer was connected without scraping (the service's default here).
  consumer_->DisableTracing();
  runner_.RunUntilIdle();
  EXPECT_TRUE(Read(first_).empty());
}

TEST_F(TracingServiceLifecycleTest, ScrapingCopiesWhatCanBeReadSafely) {
  producer_ = ConnectProducer(&producer_client_, "prod", 0, /*scraping_mode=*/1);
  producer_->RegisterDataSource(Descriptor("ds"));
  consumer_ = ConnectConsumer(&consumer_client_);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  const BufferID buffer = Session()->buffers_index[0];
  producer_->RegisterTraceWriter(1, buffer);
  SharedMemoryABI* abi = producer_->shmem_abi();
  ASSERT_TRUE(abi->PartitionPage(0, SharedMemoryABI::kPageDiv4));
  auto write = [&](size_t index, uint32_t chunk_id, const std::vector<std::string>& packets) {
    SharedMemoryABI::ChunkHeaderValues header;
    header.chunk_id = chunk_id;
    header.writer_id = 1;
    header.packets = static_cast<uint16_t>(packets.size());
    SharedMemoryABI::Chunk chunk = abi->AcquireChunkForWriting(0, index, header);
    const std::vector<uint8_t> payload = testing::Payload(packets);
    std::copy(payload.begin(), payload.end(), chunk.payload_begin());
    return chunk;
  };
  // A chunk whose only packet may still be growing is skipped entirely.
  SharedMemoryABI::Chunk one = write(0, 0, {"only-packet"});       // may be half written
  // In a chunk still being written, only packets followed by a later packet are known to be whole,
  // so just "whole" is copied.
  SharedMemoryABI::Chunk two = write(1, 1, {"whole", "growing"});  // its first is whole
  ASSERT_TRUE(one.is_valid() && two.is_valid());
  consumer_->DisableTracing();
  runner_.RunUntilIdle();
  EXPECT_EQ(testing::Bytes(testing::ReadPass(service_->GetBuffer(buffer))),
            (std::vector<std::string>{"whole"}));
}

// Connections --------------------------------------------------------------------------------

TEST_F(TracingServiceLifecycleTest, ProducerIdsWrapSkippingZeroAndIdsInUse) {
  RecordingProducer& keeper = NewProducerClient();
  RecordingProducer& passing = NewProducerClient();
  ProducerEndpointImpl* first = ConnectProducer(&keeper, "keeper");
  EXPECT_EQ(first->id(), 1);
  for (int i = 2; i <= 65535; ++i) {
    // Each endpoint is a local that goes out of scope at the end of its iteration, which
    // disconnects it. This runs ids 2 through 65535, up to kMaxProducerID.
    auto endpoint = service_->ConnectProducer(&passing, ClientIdentity{0, 1, 0}, "passing");
    ASSERT_EQ(endpoint->id(), i);
  }
  // After kMaxProducerID the ids wrap: 0 is skipped, 1 is still held by "keeper", so 2 is next.
  auto wrapped = service_->ConnectProducer(&passing, ClientIdentity{0, 1, 0}, "passing");
  EXPECT_EQ(wrapped->id(), 2);  // 0 is never used, 1 is still connected
}

TEST_F(TracingServiceLifecycleTest, OfferedSharedMemoryIsTakenOnlyInAnAcceptedGeometry) {
  struct Case {
    size_t size;
    size_t page_hint;
    bool taken;
  } cases[] = {
      {1 << 20, 16384, true},  {1 << 20, 12288, false},  // three 4 KiB pages: not a power of two
      {256 << 10, 0, false},    // the accepted page (4096) differs from the hint
      {64 << 20, 4096, false},  // capped at 32 MiB, so no longer the offered size
      {256 << 10, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_hint);
    RecordingProducer& client = NewProducerClient();
    auto endpoint =
        service_->ConnectProducer(&client, ClientIdentity{0, 1, 0}, "offer", 0, 0, c.page_hint,
                                  std::make_unique<ProcessLocalSharedMemory>(c.size));
    ASSERT_TRUE(endpoint);
    // The offer is taken only when it keeps its own size and the hinted page size.
    EXPECT_EQ(endpoint->shared_memory() != nullptr, c.taken);
    // When the offer is refused, the endpoint ends up with no shared memory at all.
    EXPECT_EQ(endpoint->shmem_provided_by_producer(), c.taken);
  }
}

TEST_F(TracingServiceLifecycleTest, InstanceStateChangesArriveTogether) {
  producer_ = ConnectProducer(&producer_client_, "prod");
  producer_->RegisterDataSource(Descriptor("a"));
  producer_->RegisterDataSource(Descriptor("b"));
  producer_->RegisterDataSource(Descriptor("c"));
  consumer_ = ConnectConsumer(&consumer_client_);
  TraceConfig config = MakeConfig(1, 64, {"a", "b", "c"});
  config.set_deferred_start(true);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  consumer_->ObserveEvents(ConsumerEndpointImpl::kInstanceStateChanges);
  runner_.RunUntilIdle();
  // The changes of all three instances arrive together, in one event, not as three separate
  // events.
  ASSERT_EQ(consumer_client_.events.size(), 1u);
  ASSERT_EQ(consumer_client_.events[0].instance_state_changes().size(), 3u);
  EXPECT_EQ(consumer_client_.events[0].instance_state_changes()[0].state(), 1);
  consumer_->StartTracing();
  runner_.RunUntilIdle();
  // Starting the session sends a second single event, again covering all three instances.
  ASSERT_EQ(consumer_client_.events.size(), 2u);
  EXPECT_EQ(consumer_client_.events[1].instance_state_changes().size(), 3u);
  EXPECT_EQ(consumer_client_.events[1].instance_state_changes()[2].state(), 2);
}

TEST_F(TracingServiceLifecycleTest, NotificationsToAGoneConsumerAreDropped) {
  SetUpWorld(false, false);
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  consumer_->DisableTracing();  // posts OnTracingDisabled
  consumers_.clear();           // the endpoint goes before the task runs
  runner_.RunUntilIdle();
  // The posted OnTracingDisabled finds its endpoint gone and is dropped without reaching the
  // client.
  EXPECT_TRUE(consumer_client_.disabled.empty());
  EXPECT_EQ(service_->num_buffers(), 0u);  // its session was freed with it
}

// The session record -------------------------------------------------------------------------

TEST(TracingSessionTest, LifecycleEventsAndSequenceIds) {
  TraceConfig config;
  testing::VirtualClock clock;
  testing::VirtualTimeRunner runner(&clock);
  // A session record built directly, with id 1, no consumer, and uid 0, outside any service.
  TracingSession session(1, nullptr, 0, config, &runner);
  // A new session starts with two lifecycle entries, fields 3 and 9, each with no timestamps yet.
  ASSERT_EQ(session.lifecycle_events.size(), 2u);
  EXPECT_EQ(session.lifecycle_events[0].field_id, 3u);
  EXPECT_EQ(session.lifecycle_events[1].field_id, 9u);
  EXPECT_TRUE(session.lifecycle_events[0].timestamps.empty());
  // Setting a field that is not there yet appends a new entry with one timestamp.
  session.SetLifecycleEvent(10, 5);
  ASSERT_EQ(session.lifecycle_events.size(), 3u);
  EXPECT_EQ(session.lifecycle_events[2].timestamps.size(), 1u);
  for (uint64_t t = 0; t < 70; ++t)
    session.AppendLifecycleEvent(3, t);
  // Each field keeps at most 64 timestamps and drops the oldest first: of 70 appends (0..69), the
  // first six are gone, so 6 is at the front.
  EXPECT_EQ(session.lifecycle_events[0].timestamps.size(), 64u);
  EXPECT_EQ(session.lifecycle_events[0].timestamps.front(), 6u);
  // Setting a field replaces all of its timestamps with the single new one.
  session.SetLifecycleEvent(3, 99);
  EXPECT_EQ(session.lifecycle_events[0].timestamps.size(), 1u);

  // Sequence ids are handed out from 2 in the order their keys are first seen. Changing any of the
  // three arguments gives a new id, and a repeated key gets its earlier id back.
  EXPECT_EQ(session.GetPacketSequenceId(0, 1, 1), 2u);
  EXPECT_EQ(session.GetPacketSequenceId(0, 1, 2), 3u);
  EXPECT_EQ(session.GetPacketSequenceId(7, 1, 1), 4u);
  EXPECT_EQ(session.GetPacketSequenceId(0, 1, 1), 2u);
  // With no instances at all, both checks hold.
  EXPECT_TRUE(session.AllDataSourcesStopped());
  EXPECT_TRUE(session.AllDataSourcesStarted());
}

}  // namespace
}  // namespace lumetra
