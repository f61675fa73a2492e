// EnableTracing's configuration checks and the limits across sessions.

#include <windows.h>
#include <stdio.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"

#include "tracing/filtering/message_filter.h"
#include "tracing/filtering/test/filter_bytecode_builder.h"
#include "tracing/service/test/service_fixture.h"

namespace lumetra {
namespace {

using testing::MakeConfig;

// The fixture comes from TracingServiceTest; Reset, NewConsumerClient, ConnectConsumer, Enable and
// SessionOf are defined there.
class EnableTracingTest : public testing::TracingServiceTest {};

// Each configuration, enabled alone on a fresh service, gives OK ("") or the exact message.
TEST_F(EnableTracingTest, ChecksEachRuleWithItsMessage) {
  // Each case pairs a label for the trace, a change applied to MakeConfig's config, and the
  // expected refusal text, where an empty string means the config is accepted.
  struct Case {
    const char* what;
    std::function<void(TraceConfig*)> change;
    std::string message;
  } cases[] = {
      {"plain", [](TraceConfig*) {}, ""},
      {"duration at 7 days", [](TraceConfig* c) { c->set_duration_ms(604800000); }, ""},
      {"duration past 7 days", [](TraceConfig* c) { c->set_duration_ms(604800001); },
       "Requested too long trace (604800001ms  > 604800000 ms)"},
      {"unsupervised duration at 24 h",
       [](TraceConfig* c) {
         // An unsupervised trace caps the duration at 24 h (86400000 ms) instead of 7 days
         // (604800000 ms). In both cases the value equal to the cap is accepted and one more
         // millisecond is refused.
         c->set_unsupervised(true);
         c->set_duration_ms(86400000);
       },
       ""},
      {"unsupervised duration past 24 h",
       [](TraceConfig* c) {
         c->set_unsupervised(true);
         c->set_duration_ms(86400001);
       },
       "Requested too long trace (86400001ms  > 86400000 ms)"},
      {"trigger timeout 0",
       [](TraceConfig* c) { c->mutable_trigger_config()->set_trigger_mode(2); },
       "Traces with START_TRACING triggers must provide a positive trigger_timeout_ms < 7 days "
       "(received 0ms)"},
      {"trigger timeout at the maximum",
       [](TraceConfig* c) {
         // A timeout of exactly 604800000 ms is accepted and 604800001 ms is refused, even though
         // the message text says "< 7 days".
         c->mutable_trigger_config()->set_trigger_mode(1);
         c->mutable_trigger_config()->set_trigger_timeout_ms(604800000);
       },
       ""},
      {"trigger timeout past the maximum",
       [](TraceConfig* c) {
         c->mutable_trigger_config()->set_trigger_mode(1);
         c->mutable_trigger_config()->set_trigger_timeout_ms(604800001);
       },
       "Traces with START_TRACING triggers must provide a positive trigger_timeout_ms < 7 days "
       "(received 604800001ms)"},
      {"trigger mode 5",
       [](TraceConfig* c) {
         // Mode 5 is refused even though its timeout is valid, so the mode check does not depend
         // on the timeout.
         c->mutable_trigger_config()->set_trigger_mode(5);
         c->mutable_trigger_config()->set_trigger_timeout_ms(1000);
       },
       "The trace config specified an invalid trigger_mode"},
      {"clone snapshot without STOP_TRACING",
       [](TraceConfig* c) {
         // Without setting trigger_mode, the clone-snapshot option is refused. The next case shows
         // that mode 2 is the STOP_TRACING mode that makes it acceptable.
         c->mutable_trigger_config()->set_use_clone_snapshot_if_available(true);
         c->mutable_trigger_config()->set_trigger_timeout_ms(1000);
       },
       "trigger_mode must be STOP_TRACING when use_clone_snapshot_if_available=true"},
      {"clone snapshot with STOP_TRACING",
       [](TraceConfig* c) {
         c->mutable_trigger_config()->set_use_clone_snapshot_if_available(true);
         c->mutable_trigger_config()->set_trigger_mode(2);
         c->mutable_trigger_config()->set_trigger_timeout_ms(1000);
       },
       ""},
      {"duration with triggers",
       [](TraceConfig* c) {
         // A 10 ms duration is enough to be refused once triggers are configured, because any
         // nonzero duration counts.
         c->mutable_trigger_config()->set_trigger_mode(2);
         c->mutable_trigger_config()->set_trigger_timeout_ms(1000);
         c->set_duration_ms(10);
       },
       "duration_ms was set, this must not be set for traces with triggers."},
      {"bug-report name with a path", [](TraceConfig* c) { c->set_bugreport_filename("..\\evil"); },
       "bugreport_filename contains invalid chars. Use [a-zA-Z0-9-_.]+"},
      {"plain bug-report name", [](TraceConfig* c) { c->set_bugreport_filename("a-Z_0.9"); }, ""},
      {"stop trigger into a file",
       [](TraceConfig* c) {
         // Mode 2 combined with writing into a file is refused, so stop-triggered traces must stay
         // in memory.
         c->mutable_trigger_config()->set_trigger_mode(2);
         c->mutable_trigger_config()->set_trigger_timeout_ms(1000);
         c->set_write_into_file(true);
       },
       "Specifying trigger mode STOP_TRACING/CLONE_SNAPSHOT and write_into_file together is "
       "unsupported"},
      {"duplicate trigger",
       [](TraceConfig* c) {
         // Two triggers that share a name are refused, and the message names the repeated trigger.
         c->mutable_trigger_config()->set_trigger_mode(3);
         c->mutable_trigger_config()->set_trigger_timeout_ms(1000);
         c->mutable_trigger_config()->add_triggers()->set_name("t");
         c->mutable_trigger_config()->add_triggers()->set_name("t");
       },
       "Duplicate trigger name: t"},
      {"unsupervised deferred start",
       [](TraceConfig* c) {
         c->set_unsupervised(true);
         c->set_deferred_start(true);
       },
       "deferred_start=true is not supported in unsupervised traces"},
      {"unsupervised odd size",
       [](TraceConfig* c) {
         // A size of 6 kB is refused because it is not a multiple of 4. This is checked here only
         // with unsupervised set.
         c->set_unsupervised(true);
         c->add_buffers()->set_size_kb(6);
       },
       "buffers.size_kb must be a multiple of 4, got 6"},
      {"unsupervised at the size limit",
       [](TraceConfig* c) {
         // MakeConfig already contributes a 64 kB buffer, which accounts for the gap between
         // 131012 and 131076 in the message. Adding 131072 - 64 therefore makes the total exactly
         // 131072 kB, which is accepted.
         c->set_unsupervised(true);
         c->add_buffers()->set_size_kb(131072 - 64);
       },
       ""},
      {"unsupervised past the size limit",
       [](TraceConfig* c) {
         c->set_unsupervised(true);
         c->add_buffers()->set_size_kb(131076 - 64);
       },
       "Requested too large trace buffer (131076kB  > 131072 kB)"},
      {"override below the limit does not lower it",
       [](TraceConfig* c) {
         // An override of 100000 kB, below the 131072 kB limit, leaves the limit unchanged, so a
         // total of 131076 kB is refused with the same message.
         c->set_unsupervised(true);
         c->mutable_limit_overrides()->set_max_buffer_size_kb(100000);
         c->add_buffers()->set_size_kb(131076 - 64);
       },
       "Requested too large trace buffer (131076kB  > 131072 kB)"},
      {"128 buffers",
       [](TraceConfig* c) {
         // The loop starts at 1 because MakeConfig already has one buffer, so this case ends with
         // exactly 128 buffers and is accepted. The next case reaches 129 and is refused.
         for (int i = 1; i < 128; ++i)
           c->add_buffers()->set_size_kb(4);
       },
       ""},
      {"129 buffers",
       [](TraceConfig* c) {
         for (int i = 1; i < 129; ++i)
           c->add_buffers()->set_size_kb(4);
       },
       "Too many buffers configured (129)"},
      {"duplicate buffer names",
       [](TraceConfig* c) {
         // The buffers at indexes 0 and 2 share a name. The message reports the later index and
         // the first occurrence.
         c->mutable_buffers()->at(0).set_name("b");
         c->add_buffers()->set_size_kb(4);
         c->add_buffers()->set_size_kb(4);
         c->mutable_buffers()->at(2).set_name("b");
       },
       "Duplicate buffer name \"b\" at index 2 (first occurrence at index 0)"},
      {"unknown buffer name",
       [](TraceConfig* c) {
         // A target_buffer_name must equal the name of some configured buffer.
         DataSourceConfig* ds = c->add_data_sources()->mutable_config();
         ds->set_name("ds");
         ds->set_target_buffer_name("nope");
       },
       "Data source \"ds\" specified target_buffer_name \"nope\" which does not match any "
       "buffer"},
      {"buffer by name",
       [](TraceConfig* c) {
         // Three added buffers give indexes 0 to 3. The data source selects the buffer at index 3
         // by its name alone.
         for (int i = 0; i < 3; ++i)
           c->add_buffers()->set_size_kb(4);
         c->mutable_buffers()->at(3).set_name("third");
         DataSourceConfig* ds = c->add_data_sources()->mutable_config();
         ds->set_name("ds");
         ds->set_target_buffer_name("third");
       },
       ""},
      {"buffer by name and another index",
       [](TraceConfig* c) {
         for (int i = 0; i < 3; ++i)
           c->add_buffers()->set_size_kb(4);
         c->mutable_buffers()->at(3).set_name("third");
         DataSourceConfig* ds = c->add_data_sources()->mutable_config();
         ds->set_name("ds");
         ds->set_target_buffer_name("third");
         // When both an index and a name are given they must agree; here index 2 and the name's
         // index 3 differ.
         ds->set_target_buffer(2);
       },
       "Data source \"ds\" specified both target_buffer=2 and target_buffer_name=\"third\" "
       "(index 3) but they don't match"},
      {"buffer index out of bounds",
       [](TraceConfig* c) {
         DataSourceConfig* ds = c->add_data_sources()->mutable_config();
         ds->set_name("ds");
         // With only MakeConfig's single buffer, the only valid index is 0.
         ds->set_target_buffer(1);
       },
       "Data source \"ds\" specified an out of bounds target_buffer (1 >= 1)"},
      {"file without fd or path", [](TraceConfig* c) { c->set_write_into_file(true); },
       "When write_into_file==true either a FD needs to be passed or output_path must be "
       "populated (but not both)"},
      {"buffer of 0 kB", [](TraceConfig* c) { c->add_buffers()->set_size_kb(0); },
       "Failed to allocate tracing buffers: Invalid buffer sizes"},
      {"buffer past 4 GiB", [](TraceConfig* c) { c->add_buffers()->set_size_kb(0x400000); },
       "Failed to allocate tracing buffers: Invalid buffer sizes"},
      {"unknown buffer kind",
       [](TraceConfig* c) {
         // Buffer kind 7 is unknown. It fails at allocation, after the config checks, with the
         // allocation message.
         c->add_buffers()->set_size_kb(4);
         c->mutable_buffers()->at(1).set_buffer_kind(7);
       },
       "Failed to allocate tracing buffers: OOM or too many buffers"},
      {"version-2 and combined buffers",
       [](TraceConfig* c) {
         // Kinds 1 and 2 are the version-2 and combined buffers, and both are allocated
         // successfully.
         c->add_buffers()->set_buffer_kind(1);
         c->mutable_buffers()->at(1).set_size_kb(4);
         c->add_buffers()->set_buffer_kind(2);
         c->mutable_buffers()->at(2).set_size_kb(4);
       },
       ""},
      {"boost without policy", [](TraceConfig* c) { c->mutable_priority_boost(); },
       "Invalid priority boost config: Policy must not be 'POLICY_UNSPECIFIED'"},
      {"FIFO boost of 0", [](TraceConfig* c) { c->mutable_priority_boost()->set_policy(2); },
       "Invalid priority boost config: For the 'POLICY_SCHED_FIFO' priority must be in the "
       "range [1; 99]"},
      {"OTHER boost of 21",
       [](TraceConfig* c) {
         // For policy 1 the allowed priority range is [0; 20], so 21 is refused. Policy 2 has the
         // range [1; 99], so its default priority of 0 fails in the case before this one.
         c->mutable_priority_boost()->set_policy(1);
         c->mutable_priority_boost()->set_priority(21);
       },
       "Invalid priority boost config: For the 'POLICY_SCHED_OTHER' priority must be in the "
       "range [0; 20]"},
      {"unknown boost policy (refused, not fatal)",
       [](TraceConfig* c) { c->mutable_priority_boost()->set_policy(9); },
       "Invalid priority boost config: Unknown policy"},
  };
  // Each case runs on a fresh service, so sessions accepted by earlier cases do not count against
  // the per-uid, total or exclusive limits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    testing::RecordingConsumer& consumer = NewConsumerClient();
    ConsumerEndpointImpl* endpoint = ConnectConsumer(&consumer);
    TraceConfig config = MakeConfig();
    c.change(&config);
    const Status status = Enable(endpoint, config);
    // A success is mapped to "" so that a single comparison covers both accepted and refused
    // cases.
    EXPECT_EQ(status.ok() ? "" : status.message(), c.message);
    // A refused configuration leaves no session and no buffer behind.
    EXPECT_EQ(SessionOf(endpoint) != nullptr, c.message.empty());
    if (!c.message.empty()) {
      // A refused config must not leave a buffer allocated, even when it is refused at the
      // allocation step.
      EXPECT_EQ(service_->num_buffers(), 0u);
    }
  }
}

TEST_F(EnableTracingTest, ValidBoostFailsOnThisPlatform) {
  testing::RecordingConsumer& consumer = NewConsumerClient();
  ConsumerEndpointImpl* endpoint = ConnectConsumer(&consumer);
  TraceConfig config = MakeConfig();
  // FIFO priority 10 passes the range check, but applying the boost fails on this platform. Only
  // the message prefix is checked because the rest is the platform's error text.
  config.mutable_priority_boost()->set_policy(2);
  config.mutable_priority_boost()->set_priority(10);
  const Status status = Enable(endpoint, config);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message().rfind("Failed to boost priority: ", 0), 0u);
}

TEST_F(EnableTracingTest, RefusalReachesTheConsumerAsTracingDisabled) {
  testing::RecordingConsumer& consumer = NewConsumerClient();
  ConsumerEndpointImpl* endpoint = ConnectConsumer(&consumer);
  TraceConfig config = MakeConfig();
  config.set_duration_ms(604800001);
  // The refusal goes through the endpoint rather than the Enable helper. Its OnTracingDisabled is
  // posted, so the runner must run before the check.
  endpoint->EnableTracing(config);
  runner_.RunUntilIdle();
  ASSERT_EQ(consumer.disabled.size(), 1u);
  EXPECT_EQ(consumer.disabled[0], "Requested too long trace (604800001ms  > 604800000 ms)");
}

// A session's packet filter must load and take the trace's packets as its root, or the
// session is refused: it never runs unfiltered when the consumer asked for filtering.
TEST_F(EnableTracingTest, PacketFilterMustLoadWithPacketsAsItsRoot) {
  filter_test::FilterBytecodeBuilder packets_root;
  // The root of this filter has field 1 as a nested message, which lets it take the trace's
  // packets. In no_packets, field 1 is a plain field, so the same root cannot be set.
  packets_root.Nested(1, 1).EndMessage();
  packets_root.Simple(11).EndMessage();
  filter_test::FilterBytecodeBuilder no_packets;
  no_packets.Simple(1).EndMessage();
  struct Case {
    const char* what;
    std::function<void(PacketFilter*)> fill;
    std::string message;
  } cases[] = {
      {"packets as root", [&](PacketFilter* f) { f->set_bytecode(packets_root.Build()); }, ""},
      {"broken bytecode", [](PacketFilter* f) { f->set_bytecode("\x01"); },
       "Trace filter bytecode invalid"},
      {"field 1 not a message", [&](PacketFilter* f) { f->set_bytecode(no_packets.Build()); },
       "Failed to set filter root."},
      {"string rule without a policy",
       [&](PacketFilter* f) {
         // The bytecode is valid, but a string rule with a regex and no policy still causes the
         // session to be refused.
         f->set_bytecode(packets_root.Build());
         f->mutable_string_rules()->add_rules()->set_regex("x");
       },
       "Trace filter has invalid string filtering rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ConsumerEndpointImpl* endpoint = ConnectConsumer(&NewConsumerClient());
    TraceConfig config = MakeConfig();
    c.fill(config.mutable_packet_filter());
    EXPECT_EQ(c.message, Enable(endpoint, config).message());
    TracingSession* session = SessionOf(endpoint);
    EXPECT_EQ(c.message.empty(), session != nullptr);
    if (session) {
      // An accepted session always holds a loaded filter, so it never runs unfiltered.
      EXPECT_NE(nullptr, session->trace_filter);
    }
  }
}

TEST_F(EnableTracingTest, SecondSessionOfOneConsumerIsRefused) {
  testing::RecordingConsumer& consumer = NewConsumerClient();
  ConsumerEndpointImpl* endpoint = ConnectConsumer(&consumer);
  ASSERT_TRUE(Enable(endpoint, MakeConfig()).ok());
  // One endpoint holds at most one session, and a second enable is refused while the first is
  // still live.
  EXPECT_EQ(Enable(endpoint, MakeConfig()).message(),
            "A Consumer is trying to EnableTracing() but another tracing session is already "
            "active (forgot a call to FreeBuffers() ?)");
}

TEST_F(EnableTracingTest, SessionLimitsPerUserAndInAll) {
  std::vector<testing::RecordingConsumer*> consumers;
  for (int i = 0; i < 20; ++i)
    consumers.push_back(&NewConsumerClient());
  // Five sessions for uid 1000 reach the per-uid limit, and a sixth for the same uid is refused.
  // Ten more sessions under distinct uids bring the total to 15, which is the overall limit hit by
  // the next request.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(Enable(ConnectConsumer(consumers[i], 1000), MakeConfig()).ok());
  EXPECT_EQ(Enable(ConnectConsumer(consumers[5], 1000), MakeConfig()).message(),
            "Too many concurrent tracing sesions (5) for uid 1000 limit is 5");
  for (int i = 6; i < 16; ++i)
    ASSERT_TRUE(Enable(ConnectConsumer(consumers[i], 2000 + i), MakeConfig()).ok()) << i;
  EXPECT_EQ(Enable(ConnectConsumer(consumers[16], 3000), MakeConfig()).message(),
            "Too many concurrent tracing sesions (15)");
}

TEST_F(EnableTracingTest, HigherExclusivePriorityFreesEveryOtherSession) {
  testing::RecordingConsumer& plain = NewConsumerClient();
  testing::RecordingConsumer& first = NewConsumerClient();
  testing::RecordingConsumer& same = NewConsumerClient();
  testing::RecordingConsumer& higher = NewConsumerClient();
  ConsumerEndpointImpl* plain_endpoint = ConnectConsumer(&plain);
  // A plain session has priority 0. It is aborted as soon as an exclusive session with priority 5
  // is accepted; its endpoint's session id returns to 0 and the consumer receives the abort text.
  ASSERT_TRUE(Enable(plain_endpoint, MakeConfig()).ok());
  TraceConfig exclusive = MakeConfig();
  exclusive.set_exclusive_priority(5);
  ConsumerEndpointImpl* first_endpoint = ConnectConsumer(&first);
  ASSERT_TRUE(Enable(first_endpoint, exclusive).ok());
  EXPECT_EQ(SessionOf(plain_endpoint), nullptr);
  EXPECT_EQ(plain_endpoint->tracing_session_id(), 0u);
  ASSERT_EQ(plain.disabled.size(), 1u);
  EXPECT_EQ(plain.disabled[0],
            "Aborted due to user requested higher-priority (5) exclusive session.");

  // Equal priority is refused because the check is >=, and an ordinary session counts as priority
  // 0 here.
  EXPECT_EQ(Enable(ConnectConsumer(&same), exclusive).message(),
            "An exclusive session with priority 5 >= requested priority 5 is already active.");
  testing::RecordingConsumer& ordinary = NewConsumerClient();
  EXPECT_EQ(Enable(ConnectConsumer(&ordinary), MakeConfig()).message(),
            "An exclusive session with priority 5 >= requested priority 0 is already active.");
  exclusive.set_exclusive_priority(6);
  // Priority 6 beats 5, so the earlier exclusive session is freed in the same way the plain one
  // was.
  ASSERT_TRUE(Enable(ConnectConsumer(&higher), exclusive).ok());
  EXPECT_EQ(SessionOf(first_endpoint), nullptr);
}

TEST_F(EnableTracingTest, UniqueNamesAndTheUnsupervisedRateLimit) {
  testing::RecordingConsumer& a = NewConsumerClient();
  testing::RecordingConsumer& b = NewConsumerClient();
  testing::RecordingConsumer& c = NewConsumerClient();
  testing::RecordingConsumer& d = NewConsumerClient();
  testing::RecordingConsumer& e = NewConsumerClient();
  TraceConfig named = MakeConfig();
  named.set_unique_session_name("daily");
  ASSERT_TRUE(Enable(ConnectConsumer(&a), named).ok());
  // While the named session exists, a second session with the same unique name is refused.
  EXPECT_EQ(Enable(ConnectConsumer(&b), named).message(),
            "A trace with this unique session name (daily) already exists");

  // Unsupervised sessions without a name share the empty name's start time.
  TraceConfig unsupervised = MakeConfig();
  unsupervised.set_unsupervised(true);
  ASSERT_TRUE(Enable(ConnectConsumer(&c), unsupervised).ok());
  // AdvanceBy takes milliseconds. At 299 s the interval is still under the 300 s minimum; after 2
  // s more the elapsed time is 301 s and the session is accepted.
  runner_.AdvanceBy(299 * 1000);
  EXPECT_EQ(Enable(ConnectConsumer(&d), unsupervised).message(),
            "A trace with unique session name \"\" began less than 300s ago (299s)");
  runner_.AdvanceBy(2 * 1000);
  EXPECT_TRUE(Enable(ConnectConsumer(&e), unsupervised).ok());
}

TEST_F(EnableTracingTest, SemaphoresLimitOtherSessions) {
  testing::RecordingConsumer& a = NewConsumerClient();
  testing::RecordingConsumer& b = NewConsumerClient();
  testing::RecordingConsumer& c = NewConsumerClient();
  TraceConfig config = MakeConfig();
  Semaphore* semaphore = config.add_semaphores();
  semaphore->set_name("cam");
  // Each holder of "cam" allows at most one other holder. The first and second sessions succeed,
  // and the third would make two other holders, so it is refused.
  semaphore->set_max_other_sessions(1);
  ASSERT_TRUE(Enable(ConnectConsumer(&a), config).ok());
  ASSERT_TRUE(Enable(ConnectConsumer(&b), config).ok());
  EXPECT_EQ(Enable(ConnectConsumer(&c), config).message(),
            "Semaphore \"cam\" exceeds maximum allowed other session count (2 > min(1, 1))");
}

TEST_F(EnableTracingTest, FileWritePeriodAndFlushStrategy) {
  struct Case {
    uint32_t period;
    int32_t flush_mode;
    uint32_t expected_period;
    TracingSession::FlushStrategy strategy;
    uint32_t flush_period;
  } cases[] = {
      {50, 0, 100, TracingSession::FlushStrategy::kPeriodic, 5000},
      {0, 0, 5000, TracingSession::FlushStrategy::kPeriodic, 5000},
      {6000, 1, 6000, TracingSession::FlushStrategy::kFlushBeforeWrite, 0},
      {1000, 3, 1000, TracingSession::FlushStrategy::kFlushBeforeWrite, 0},
      {1000, 2, 1000, TracingSession::FlushStrategy::kFlushNone, 0},
  };
  // The files go to the temporary folder, not the current one (which the build's test programs
  // share), under names no other process and no earlier round of this test uses.
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  static int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    Reset();
    // The process id plus a counter that keeps increasing across cases make each file name
    // distinct.
    const std::string path = std::string(temp) + "tracesvc_file_" +
                             std::to_string(GetCurrentProcessId()) + "_" + std::to_string(n++) +
                             ".trace";
    testing::RecordingConsumer& consumer = NewConsumerClient();
    ConsumerEndpointImpl* endpoint = ConnectConsumer(&consumer);
    TraceConfig config = MakeConfig();
    config.set_write_into_file(true);
    config.set_output_path(path);
    config.set_file_write_period_ms(c.period);
    config.set_file_flush_mode(c.flush_mode);
    ASSERT_TRUE(Enable(endpoint, config).ok());
    TracingSession* session = SessionOf(endpoint);
    EXPECT_EQ(session->write_period_ms, c.expected_period);
    EXPECT_EQ(session->flush_strategy, c.strategy);
    EXPECT_EQ(session->flush_period_ms, c.flush_period);
    // The file exists now: a second session may not take it over.
    testing::RecordingConsumer& second = NewConsumerClient();
    // The first session has already created the file, so a second session with the same output
    // path is refused.
    EXPECT_EQ(Enable(ConnectConsumer(&second), config).message(),
              "Failed to create the trace file " + path);
    consumers_.clear();
    // The file is deleted after the consumers are dropped, so no trace file is left behind in the
    // temporary folder.
    remove(path.c_str());
  }
}

TEST_F(EnableTracingTest, ProducerLockChangesEvenWhenTheConfigIsRefused) {
  testing::RecordingConsumer& consumer = NewConsumerClient();
  ConsumerEndpointImpl* endpoint = ConnectConsumer(&consumer);
  TraceConfig config = MakeConfig();
  // Lock mode 2 takes effect even though the too-long duration makes the config itself refused.
  config.set_producer_lock_mode(2);
  config.set_duration_ms(604800001);
  EXPECT_FALSE(Enable(endpoint, config).ok());
  EXPECT_TRUE(service_->producer_uid_lock());
  testing::RecordingProducer& stranger = NewProducerClient();
  // While the lock is held, a producer with uid 1000 is refused and one with uid 0 is still
  // accepted.
  EXPECT_EQ(ConnectProducer(&stranger, "other", /*uid=*/1000), nullptr);
  testing::RecordingProducer& own = NewProducerClient();
  EXPECT_NE(ConnectProducer(&own, "own", /*uid=*/0), nullptr);
}

}  // namespace
}  // namespace lumetra
