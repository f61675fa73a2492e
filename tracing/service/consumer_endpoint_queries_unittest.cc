// The consumer endpoint's answers that need no producer: read-out without a session, the
// capability and bugreport replies, the service state a consumer may see.

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/service/test/service_fixture.h"

namespace lumetra {
namespace {

// The members are built in order: the virtual clock, then its installation as the clock API, then
// the runner, then the service that keeps the runner's address. They are destroyed in reverse
// order, so the service goes first.
class ConsumerEndpointQueriesTest : public ::testing::Test {
 protected:
  testing::VirtualClock clock_;
  ScopedClockApiForTesting use_clock_{&clock_};
  testing::VirtualTimeRunner runner_{&clock_};
  TracingServiceImpl service_{std::make_unique<ProcessLocalSharedMemoryFactory>(), &runner_};
};

class DataRecordingConsumer : public testing::RecordingConsumer {
 public:
  // Only the batch size and the has_more flag of each delivery are kept.
  void OnTraceData(std::vector<TracePacket> packets, bool has_more) override {
    reads.emplace_back(packets.size(), has_more);
  }
  std::vector<std::pair<size_t, bool>> reads;
};

TEST_F(ConsumerEndpointQueriesTest, ReadWithoutASessionAnswersWithAnEmptyFinalBatchAtOnce) {
  DataRecordingConsumer consumer;
  std::unique_ptr<ConsumerEndpointImpl> endpoint = service_.ConnectConsumer(&consumer, 0);
  // The runner is never run here, so the single recorded reply proves that the empty final batch
  // was delivered synchronously.
  endpoint->ReadBuffers();
  ASSERT_EQ(1u, consumer.reads.size());
  EXPECT_EQ(0u, consumer.reads[0].first);
  EXPECT_FALSE(consumer.reads[0].second);
}

TEST_F(ConsumerEndpointQueriesTest, CapabilitiesAndTheDeprecatedBugreportCall) {
  testing::RecordingConsumer consumer;
  std::unique_ptr<ConsumerEndpointImpl> endpoint = service_.ConnectConsumer(&consumer, 0);
  ServiceCapabilities capabilities;
  // The callback runs synchronously, so capabilities is already filled when the checks below read
  // it.
  endpoint->QueryServiceCapabilities([&](const ServiceCapabilities& c) { capabilities = c; });
  EXPECT_TRUE(capabilities.capability_1());
  EXPECT_EQ((std::vector<int32_t>{1, 2, 4}),
            std::vector<int32_t>(capabilities.observable_event_types().begin(),
                                 capabilities.observable_event_types().end()));
  EXPECT_TRUE(capabilities.capability_3());
  EXPECT_TRUE(capabilities.capability_4());
  bool success = true;
  std::string message;
  endpoint->SaveTraceForBugreport([&](bool ok, const std::string& text) {
    success = ok;
    message = text;
  });
  EXPECT_FALSE(success);
  EXPECT_EQ("SaveTraceForBugreport is deprecated. Use CloneSession(kBugreportSessionId) instead.",
            message);
}

TEST_F(ConsumerEndpointQueriesTest, SessionsAreListedToRootAndTheirOwnUidOnly) {
  testing::RecordingConsumer owner_consumer;
  std::unique_ptr<ConsumerEndpointImpl> owner = service_.ConnectConsumer(&owner_consumer, 1000);
  TraceConfig config;
  config.add_buffers()->set_size_kb(64);
  config.add_buffers()->set_size_kb(32);
  // The owner enables one session with two buffers. Running the runner until idle lets the posted
  // replies run before the queries.
  owner->EnableTracing(config);
  runner_.RunUntilIdle();
  struct Case {
    int32_t uid;
    bool sees;
  } cases[] = {{0, true}, {1000, true}, {1001, false}};
  for (const Case& c : cases) {
    testing::RecordingConsumer consumer;
    std::unique_ptr<ConsumerEndpointImpl> endpoint = service_.ConnectConsumer(&consumer, c.uid);
    ServiceState state;
    endpoint->QueryServiceState(false, [&](bool ok, const ServiceState& s) {
      EXPECT_TRUE(ok);
      state = s;
    });
    // num_sessions counts the owner's session for every uid, even for a uid that sees none of its
    // details.
    EXPECT_EQ(1, state.num_sessions()) << c.uid;
    EXPECT_TRUE(state.has_session_list());
    EXPECT_EQ("Lumetra v0.0 (unknown)", state.service_version());
    // Only a viewer allowed to see the session gets its entry, with the owner's uid and the buffer
    // sizes in configuration order.
    ASSERT_EQ(c.sees ? 1u : 0u, state.tracing_sessions().size()) << c.uid;
    if (c.sees) {
      const ServiceStateSession& session = state.tracing_sessions()[0];
      EXPECT_EQ(1000, session.consumer_uid());
      EXPECT_EQ(
          (std::vector<uint32_t>{64, 32}),
          std::vector<uint32_t>(session.buffer_size_kb().begin(), session.buffer_size_kb().end()));
    }
  }
}

}  // namespace
}  // namespace lumetra
