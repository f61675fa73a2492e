/*
 * Tests drive the muxer by hand: the fixture builds it with a manual task runner, one recording
 * producer backend (type 7) and one recording consumer backend, and calls the producer's and
 * consumers' service-side entry points directly. Work the muxer posts only happens when a test
 * calls RunUntilIdle, so each test can check state between a request and its completion. All data
 * sources register through Register and produce HeldDataSource instances that report into the
 * fixture's one Held record. Some tests call MakeMuxer again to get a fresh muxer while states_
 * and held_ carry over.
 */
#include "tracing/client/tracing_muxer_impl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/muxer_consumer.h"
#include "tracing/client/muxer_producer.h"
#include "tracing/client/test/fake_tracing_backend.h"

namespace lumetra {
namespace {

// A data source whose stop and flush completions the test holds.
class HeldDataSource : public DataSourceBase {
 public:
  // Shared by every instance the fixture's factories create, so counts add up across instances and
  // across MakeMuxer calls; stops and flushes keep the completion closures the test runs later.
  struct Held {
    std::vector<std::function<void()>> stops;
    std::vector<std::function<void()>> flushes;
    int setups = 0;
    int starts = 0;
  };
  // With hold_stop or hold_flush false the closure stays in the args, so the muxer finishes that
  // stop or flush itself without the test's help.
  explicit HeldDataSource(Held* held, bool hold_stop, bool hold_flush)
      : held_(held), hold_stop_(hold_stop), hold_flush_(hold_flush) {}
  void OnSetup(const DataSourceSetupArgs&) override { ++held_->setups; }
  void OnStart(const DataSourceStartArgs&) override { ++held_->starts; }
  // Taking the closure leaves the args without one, so StopDataSource_AsyncBeginImpl has nothing
  // to run and the instance stays valid until the test calls the held closure.
  void OnStop(DataSourceAsyncStopArgs& args) override {
    if (hold_stop_)
      held_->stops.push_back(args.TakeStopClosure());
  }
  // Taking the closure makes FlushDataSource_AsyncBegin return false, so the flush stays open
  // until the test runs the held closure.
  void OnFlush(DataSourceFlushArgs& args) override {
    if (hold_flush_)
      held_->flushes.push_back(args.TakeFlushClosure());
  }

 private:
  Held* held_;
  bool hold_stop_;
  bool hold_flush_;
};

// The name selects which registered record SetupDataSource uses. Distinct |buffer| values make
// configs serialize differently, which keeps a second setup on the same connection from being
// dropped as a duplicate.
DataSourceConfig ConfigNamed(const std::string& name, uint32_t buffer = 0) {
  DataSourceConfig config;
  config.set_name(name);
  config.set_target_buffer(buffer);
  return config;
}

class TracingMuxerImplTest : public ::testing::Test {
 public:
  // Replaces any earlier muxer, and with it the task runner it owns; runner_ is a raw pointer that
  // stays usable only while muxer_ lives.
  void MakeMuxer(uint32_t max_reconnections = TracingMuxerImpl::kDefaultMaxProducerReconnections) {
    auto runner = std::make_unique<test::ManualTaskRunner>();
    runner_ = runner.get();
    muxer_ = std::make_unique<TracingMuxerImpl>(DefaultTracingPlatform::Get(), std::move(runner),
                                                true, max_reconnections);
    muxer_->AddProducerBackend(&producer_backend_, 7, "test.producer");
    muxer_->AddConsumerBackend(&consumer_backend_, 0);
  }
  void SetUp() override { MakeMuxer(); }

  // The ProducerImpl of the single producer backend; after MakeMuxer this is a new object.
  ProducerImpl* producer() { return muxer_->producer_backends().front().producer.get(); }
  // The posted work that runs after the connection sends the registered descriptors and any
  // pending triggers to the recording backend.
  void Connect() {
    producer()->OnConnect();
    runner_->RunUntilIdle();
  }
  // Registers a data source named |name| whose instances record into |held_|.
  DataSourceStaticState* Register(const std::string& name, DataSourceParams params = {},
                                  bool hold_stop = false, bool hold_flush = false) {
    // Each registration gets its own static state, kept alive in states_ because the muxer's
    // record holds only a pointer to it.
    states_.push_back(std::make_unique<DataSourceStaticState>());
    DataSourceDescriptor descriptor;
    descriptor.set_name(name);
    HeldDataSource::Held* held = &held_;
    // Registration posts its work, so the RunUntilIdle below must run before the record is seen on
    // connection.
    EXPECT_TRUE(muxer_->RegisterDataSource(
        descriptor,
        [held, hold_stop, hold_flush] {
          return std::make_unique<HeldDataSource>(held, hold_stop, hold_flush);
        },
        params, false, states_.back().get()));
    runner_->RunUntilIdle();
    return states_.back().get();
  }

  test::RecordingProducerBackend producer_backend_;
  test::RecordingConsumerBackend consumer_backend_;
  test::ManualTaskRunner* runner_ = nullptr;
  std::unique_ptr<TracingMuxerImpl> muxer_;
  std::vector<std::unique_ptr<DataSourceStaticState>> states_;
  HeldDataSource::Held held_;
};

// Registering the same name with the same static state a second time still succeeds, yet adds no
// record: after 31 more names there are exactly 32 records and a 33rd is refused.
TEST_F(TracingMuxerImplTest, RegistrationTakesAtMostThirtyTwoDataSources) {
  DataSourceStaticState* first = Register("ds0");
  DataSourceDescriptor again;
  again.set_name("ds0");
  EXPECT_TRUE(muxer_->RegisterDataSource(again, nullptr, {}, false, first));
  for (int i = 1; i < 32; ++i)
    Register("ds" + std::to_string(i));
  DataSourceStaticState extra;
  EXPECT_FALSE(muxer_->RegisterDataSource(again, nullptr, {}, false, &extra));
  // A refused registration leaves kMaxDataSources in the static state's index.
  EXPECT_EQ(kMaxDataSources, extra.index);
  EXPECT_EQ(32u, muxer_->data_sources().size());
}

// The descriptor the test registered sets none of the ack flags, and the one sent to the service
// is checked to carry all three along with the static state's id. A later update goes out as an
// update that keeps the caller's acks_stop.
TEST_F(TracingMuxerImplTest, ConnectionRegistersDescriptorsAndAnUpdateIsSentAsUpdate) {
  DataSourceStaticState* state = Register("alpha");
  Connect();
  ASSERT_EQ(std::vector<std::string>{"register alpha"}, producer_backend_.log.calls);
  const DataSourceDescriptor& sent = producer_backend_.log.descriptors[0];
  EXPECT_TRUE(sent.acks_start());
  EXPECT_TRUE(sent.acks_stop());
  EXPECT_TRUE(sent.clears_incremental_state());
  EXPECT_EQ(state->id, sent.id());
  DataSourceDescriptor updated;
  updated.set_name("alpha");
  updated.set_acks_stop(false);
  muxer_->UpdateDataSourceDescriptor(updated, state);
  runner_->RunUntilIdle();
  EXPECT_EQ("update alpha", producer_backend_.log.calls.back());
  EXPECT_FALSE(producer_backend_.log.descriptors.back().acks_stop());
}

// Instance 2 uses target buffer 1 so that its config differs from instance 1's; otherwise the
// second setup on this connection would be ignored as a duplicate.
TEST_F(TracingMuxerImplTest, FlushIsAcknowledgedOnlyAfterEveryOlderFlush) {
  Register("alpha", {}, false, /*hold_flush=*/true);
  Connect();
  producer()->SetupDataSource(1, ConfigNamed("alpha"));
  producer()->SetupDataSource(2, ConfigNamed("alpha", 1));
  producer()->StartDataSource(1, ConfigNamed("alpha"));
  producer()->StartDataSource(2, ConfigNamed("alpha", 1));
  // Each Flush call lists the instance ids it covers: flush 5 covers instance 1 and flush 6 covers
  // instance 2.
  const uint64_t first[] = {1};
  const uint64_t second[] = {2};
  producer()->Flush(5, first, 1, 0);
  producer()->Flush(6, second, 1, 0);
  ASSERT_EQ(2u, held_.flushes.size());
  // Finishing the newer flush while flush 5 is still open must not report anything. Once flush 5
  // finishes, only 6 is reported, and that one report covers 5 as well.
  held_.flushes[1]();  // flush 6 finishes first
  runner_->RunUntilIdle();
  EXPECT_TRUE(producer_backend_.log.flushes_completed.empty());
  held_.flushes[0]();
  runner_->RunUntilIdle();
  EXPECT_EQ(std::vector<uint64_t>{6}, producer_backend_.log.flushes_completed);
}

// No RunUntilIdle is needed because a flush that names no instances completes within the Flush
// call.
TEST_F(TracingMuxerImplTest, AFlushWithoutInstancesIsAcknowledgedAtOnce) {
  Connect();
  producer()->Flush(9, nullptr, 0, 0);
  EXPECT_EQ(std::vector<uint64_t>{9}, producer_backend_.log.flushes_completed);
}

// The first setup takes slot 0, so valid_instances becomes 1 and slot 0 holds target buffer 3.
// Stopping runs the untaken closure at once, which posts the end of the stop; that task clears the
// slot and raises the generation exactly once.
TEST_F(TracingMuxerImplTest, StartAndStopAreAcknowledgedAndClearTheInstance) {
  DataSourceStaticState* state = Register("alpha");
  Connect();
  producer()->SetupDataSource(11, ConfigNamed("alpha", 3));
  ASSERT_EQ(1u, state->valid_instances.load());
  EXPECT_EQ(3u, state->instances[0].target_buffer);
  producer()->StartDataSource(11, ConfigNamed("alpha", 3));
  EXPECT_EQ(1, state->instances[0].enabled.load());
  const uint32_t generation = muxer_->generation();
  producer()->StopDataSource(11);
  runner_->RunUntilIdle();
  EXPECT_EQ(0u, state->valid_instances.load());
  EXPECT_EQ(generation + 1, muxer_->generation());
  const std::vector<std::string> expected = {"register alpha", "started 11", "stopped 11"};
  EXPECT_EQ(expected, producer_backend_.log.calls);
}

// The same config on the same backend connection is a duplicate even under another instance id, so
// only bit 0 of valid_instances is set.
TEST_F(TracingMuxerImplTest, IdenticalSetupOnOneConnectionIsIgnored) {
  DataSourceStaticState* state = Register("alpha");
  Connect();
  producer()->SetupDataSource(1, ConfigNamed("alpha"));
  producer()->SetupDataSource(2, ConfigNamed("alpha"));
  EXPECT_EQ(1u, state->valid_instances.load());
}

// Each row is {configurable, value in the config, expected policy}. Values 1, 2 and 3 map to 1, 0
// and 2; 0 and 9 fall back to the default 1; and a non-configurable source keeps 1 whatever the
// config asks for.
TEST_F(TracingMuxerImplTest, ConfigurablePolicyFollowsTheConfig) {
  struct Case {
    bool configurable;
    int32_t requested;
    uint32_t expected;
  } cases[] = {{true, 1, 1}, {true, 2, 0}, {true, 3, 2}, {true, 0, 1}, {true, 9, 1}, {false, 2, 1}};
  for (const Case& c : cases) {
    // A fresh muxer and a fresh static state for each row, so the setup always lands in slot 0.
    MakeMuxer();
    DataSourceParams params;
    params.buffer_exhausted_policy_configurable = c.configurable;
    DataSourceStaticState* state = Register("alpha", params);
    Connect();
    DataSourceConfig config = ConfigNamed("alpha");
    config.set_buffer_exhausted_policy(c.requested);
    producer()->SetupDataSource(1, config);
    EXPECT_EQ(c.expected, state->instances[0].buffer_exhausted_policy)
        << c.configurable << " " << c.requested;
  }
}

// Until the producer connects, the posted triggers wait on the producer; zeroing the first entry's
// second field makes "late" count as expired, so only "early" is sent.
TEST_F(TracingMuxerImplTest, TriggersWaitForTheConnectionAndExpire) {
  muxer_->ActivateTriggers({"late", "early"}, 60000);
  runner_->RunUntilIdle();
  producer()->pending_triggers().front().second = 0;  // "late" has expired meanwhile
  Connect();
  EXPECT_EQ(std::vector<std::string>{"triggers early"}, producer_backend_.log.calls);
}

// Every refusal and miss of the instance protocol and the session operations logs its line.
TEST_F(TracingMuxerImplTest, RefusalsAndMissesLogTheirMessages) {
  // Each act runs on a fresh muxer with "alpha" registered and a connected producer, and the test
  // passes when the expected text appears anywhere in the stderr captured while the act and its
  // posted tasks run.
  struct Case {
    const char* what;
    std::function<void(TracingMuxerImplTest*)> act;
    const char* expected;
  } cases[] = {
      {"start", [](TracingMuxerImplTest* t) { t->producer()->StartDataSource(99, {}); },
       "Could not find data source to start"},
      {"stop", [](TracingMuxerImplTest* t) { t->producer()->StopDataSource(99); },
       "Could not find data source to stop"},
      {"flush",
       [](TracingMuxerImplTest* t) {
         // 99 is an instance id that was never set up, so FindDataSource returns nothing.
         const uint64_t ids[] = {99};
         t->producer()->Flush(3, ids, 1, 0);
       },
       "Could not find data source to flush"},
      {"clear",
       [](TracingMuxerImplTest* t) {
         const uint64_t ids[] = {99};
         t->producer()->ClearIncrementalState(ids, 1);
       },
       "Could not find data source to clear incremental state for"},
      {"ninth instance",
       [](TracingMuxerImplTest* t) {
         // Distinct target buffers keep these setups from being duplicates, so every one asks for
         // a slot and the ninth finds none free.
         for (uint32_t i = 1; i <= 9; ++i)
           t->producer()->SetupDataSource(i, ConfigNamed("alpha", i));
       },
       "Maximum number of data source instances exhausted. Dropping data source 9"},
      {"single instance",
       [](TracingMuxerImplTest* t) {
         DataSourceParams params;
         params.supports_multiple_instances = false;
         // With supports_multiple_instances false, the second setup is refused because the first
         // one's valid bit is already set.
         t->Register("solo", params);
         t->producer()->SetupDataSource(1, ConfigNamed("solo", 1));
         t->producer()->SetupDataSource(2, ConfigNamed("solo", 2));
       },
       "Failed to setup data source because some another instance of this data source is "
       "already active"},
      {"unknown interceptor",
       [](TracingMuxerImplTest* t) {
         DataSourceConfig config = ConfigNamed("alpha");
         config.mutable_interceptor()->set_name("nosuch");
         t->producer()->SetupDataSource(1, config);
       },
       "Unknown interceptor configured for data source: nosuch"},
      {"foreign interceptor",
       [](TracingMuxerImplTest* t) {
         InterceptorDescriptor descriptor;
         descriptor.set_name("mine");
         // A registration under a name the muxer does not accept is refused with a log line rather
         // than added.
         t->muxer_->RegisterInterceptor(descriptor, nullptr, nullptr, nullptr);
         t->runner_->RunUntilIdle();
       },
       "Interceptors are experimental and only the built-in ones may be registered."},
      {"stop closure twice",
       [](TracingMuxerImplTest* t) {
         t->MakeMuxer();
         t->Register("held", {}, /*hold_stop=*/true);
         t->Connect();
         t->producer()->SetupDataSource(1, ConfigNamed("held"));
         t->producer()->StopDataSource(1);
         // Each call posts an end of stop; the first clears the instance, so the second no longer
         // matches it and logs.
         t->held_.stops.back()();
         t->held_.stops.back()();
         t->runner_->RunUntilIdle();
       },
       "Async stop of data source 1 failed. This might be due to calling the "
       "async_stop_closure twice."},
      {"flush after stop",
       [](TracingMuxerImplTest* t) {
         t->MakeMuxer();
         t->Register("held", {}, false, /*hold_flush=*/true);
         t->Connect();
         t->producer()->SetupDataSource(1, ConfigNamed("held"));
         const uint64_t ids[] = {1};
         t->producer()->Flush(4, ids, 1, 0);
         // The stop is not held, so it clears the instance before the held flush closure runs, and
         // the end of the flush finds no matching instance.
         t->producer()->StopDataSource(1);
         t->runner_->RunUntilIdle();
         t->held_.flushes.back()();
         t->runner_->RunUntilIdle();
       },
       "Async flush of data source 1 failed. This might be due to the data source being "
       "stopped in the meantime"},
      {"start without setup",
       [](TracingMuxerImplTest* t) {
         // Session operations run before SetupSession are refused with their own messages.
         const uint64_t id = t->muxer_->CreateConsumer();
         t->muxer_->StartSession(id);
       },
       "Must call Setup(config) first"},
      {"stop without setup",
       [](TracingMuxerImplTest* t) {
         const uint64_t id = t->muxer_->CreateConsumer();
         t->muxer_->StopSession(id);
       },
       "Must call Setup(config) and Start() first"},
  };
  for (const Case& c : cases) {
    MakeMuxer();
    Register("alpha");
    Connect();
    // The capture starts after the fixture's own setup, so only the act's output is searched.
    test::ScopedStderrCapture capture;
    c.act(this);
    runner_->RunUntilIdle();
    EXPECT_NE(std::string::npos, capture.Text().find(c.expected)) << c.what << "\n"
                                                                  << capture.Text();
  }
}

// With a limit of one, the first lost connection triggers a reconnect, counted by the backend, and
// the second lost connection stops reconnecting and logs.
TEST_F(TracingMuxerImplTest, ReconnectsUntilTheLimitThenStays) {
  MakeMuxer(/*max_reconnections=*/1);
  Connect();
  const int connections = producer_backend_.connections;
  EXPECT_EQ(1u, producer()->connection_id());
  test::ScopedStderrCapture capture;
  producer()->OnDisconnect();  // connection 1 lost: reconnect
  EXPECT_EQ(connections + 1, producer_backend_.connections);
  producer()->OnConnect();
  producer()->OnDisconnect();  // connection 2 lost: past the limit
  EXPECT_EQ(connections + 1, producer_backend_.connections);
  EXPECT_NE(std::string::npos,
            capture.Text().find("Producer disconnected too many times; not reconnecting"));
}

// These flags are set before MakeMuxer so that the producer it builds offers its own shared memory
// and the service refuses it. The producer then records the failure and drops the connection
// exactly once.
TEST_F(TracingMuxerImplTest, RefusedProducerMemoryDropsTheConnectionOnce) {
  producer_backend_.offer_shmem = true;
  producer_backend_.service_takes_shmem = false;
  MakeMuxer();
  test::ScopedStderrCapture capture;
  producer()->OnConnect();
  EXPECT_TRUE(producer()->producer_provided_smb_failed());
  EXPECT_FALSE(producer()->connected());
  EXPECT_EQ(std::vector<std::string>{"drop"}, producer_backend_.log.calls);
  EXPECT_NE(std::string::npos,
            capture.Text().find("The service likely doesn't support producer-provided SMBs. "
                                "Preventing future attempts to use producer-provided SMB again "
                                "with this backend."));
}

// The session calls reach the backend only after the consumer connects, and then they replay in
// the order they were made.
TEST_F(TracingMuxerImplTest, StartAndStopBeforeTheConnectionReplayInOrder) {
  const uint64_t id = muxer_->CreateConsumer();
  ConsumerImpl* consumer = muxer_->FindConsumer(id);
  ASSERT_NE(nullptr, consumer);
  muxer_->SetupSession(id, std::make_shared<TraceConfig>(), -1);
  muxer_->StartSession(id);
  muxer_->StopSession(id);
  EXPECT_TRUE(consumer_backend_.calls.empty());
  consumer->OnConnect();
  const std::vector<std::string> expected = {"observe 3", "enable", "disable"};
  EXPECT_EQ(expected, consumer_backend_.calls);
}

// Losing the connection reports a single kDisconnected error, runs the pending start and stop
// completions in that order, and removes the consumer, so its session id no longer resolves.
TEST_F(TracingMuxerImplTest, LostConsumerConnectionReportsPeerDisconnectedAndGoes) {
  const uint64_t id = muxer_->CreateConsumer();
  ConsumerImpl* consumer = muxer_->FindConsumer(id);
  std::vector<std::pair<uint32_t, std::string>> errors;
  std::vector<std::string> completions;
  consumer->set_error_callback(
      [&](TracingError error) { errors.emplace_back(error.code, error.message); });
  consumer->set_start_complete_callback([&] { completions.push_back("start"); });
  consumer->set_stop_complete_callback([&] { completions.push_back("stop"); });
  consumer->OnConnect();
  consumer->OnDisconnect();
  runner_->RunUntilIdle();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(TracingError::kDisconnected, errors[0].first);
  EXPECT_EQ("Peer disconnected", errors[0].second);
  EXPECT_EQ((std::vector<std::string>{"start", "stop"}), completions);
  EXPECT_EQ(nullptr, muxer_->FindConsumer(id));
}

// Once the service has disabled tracing, a later StopSession completes through the stop callback
// without sending anything to the backend.
TEST_F(TracingMuxerImplTest, StopAfterTheServiceDisabledTracingCompletesWithoutARequest) {
  const uint64_t id = muxer_->CreateConsumer();
  ConsumerImpl* consumer = muxer_->FindConsumer(id);
  int stops = 0;
  consumer->set_stop_complete_callback([&] { ++stops; });
  consumer->OnConnect();
  muxer_->SetupSession(id, std::make_shared<TraceConfig>(), -1);
  muxer_->StartSession(id);
  consumer->OnTracingDisabled("");
  runner_->RunUntilIdle();
  EXPECT_EQ(1, stops);
  // The callback is set again before the second stop, and the test expects it to run a second
  // time.
  consumer->set_stop_complete_callback([&] { ++stops; });
  consumer_backend_.calls.clear();
  muxer_->StopSession(id);
  runner_->RunUntilIdle();
  EXPECT_EQ(2, stops);
  EXPECT_TRUE(consumer_backend_.calls.empty());
}

// Start completes only after b's later change brings it to the same state a reported in the first
// batch. The first batch alone must not complete the start.
TEST_F(TracingMuxerImplTest, StartCompletesOnlyWhenEveryKnownInstanceStarted) {
  const uint64_t id = muxer_->CreateConsumer();
  ConsumerImpl* consumer = muxer_->FindConsumer(id);
  int starts = 0;
  consumer->set_start_complete_callback([&] { ++starts; });
  auto change = [](ObservableEvents* events, const char* name, int32_t state) {
    DataSourceStateChange* entry = events->add_instance_state_changes();
    entry->set_producer_name("p");
    entry->set_data_source_name(name);
    entry->set_state(state);
  };
  ObservableEvents first;
  change(&first, "a", 2);
  change(&first, "b", 1);
  consumer->OnObservableEvents(first);
  runner_->RunUntilIdle();
  EXPECT_EQ(0, starts);
  ObservableEvents second;
  change(&second, "b", 2);
  consumer->OnObservableEvents(second);
  runner_->RunUntilIdle();
  EXPECT_EQ(1, starts);
}

// A final empty chunk reaches the callback as null data, size 0 and has_more false. The callback
// is dropped after the final chunk, so later data delivers nothing.
TEST_F(TracingMuxerImplTest, ReadingNothingGivesOneEmptyFinalChunk) {
  const uint64_t id = muxer_->CreateConsumer();
  ConsumerImpl* consumer = muxer_->FindConsumer(id);
  consumer->OnConnect();
  std::vector<ReadTraceChunkArgs> chunks;
  muxer_->ReadSession(id, [&](ReadTraceChunkArgs args) { chunks.push_back(args); });
  consumer->OnTraceData({}, false);
  runner_->RunUntilIdle();
  ASSERT_EQ(1u, chunks.size());
  EXPECT_EQ(nullptr, chunks[0].data);
  EXPECT_EQ(0u, chunks[0].size);
  EXPECT_FALSE(chunks[0].has_more);
  consumer->OnTraceData({}, false);  // the callback was cleared
  runner_->RunUntilIdle();
  EXPECT_EQ(1u, chunks.size());
}

}  // namespace
}  // namespace lumetra
