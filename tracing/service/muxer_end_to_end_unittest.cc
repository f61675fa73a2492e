// The tracing muxer over the in-process backend, as a program runs it: track events written
// from several threads travel through the shared buffer into the service's trace buffer and
// come back as a trace that the host's protoc reads.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/client/muxer_consumer.h"
#include "tracing/client/muxer_producer.h"
#include "tracing/client/tracing.h"
#include "tracing/client/track_event_data_source.h"
#include "tracing/service/in_process_backend.h"
#include "tracing/service/test/thread_task_runner.h"

namespace lumetra {
namespace {

TraceConfig TrackEventTraceConfig(const std::string& category) {
  TraceConfig config;
  config.add_buffers()->set_size_kb(1024);
  DataSourceConfig* source = config.add_data_sources()->mutable_config();
  source->set_name("track_event");
  TrackEventConfig track_event;
  track_event.add_disabled_categories("*");
  track_event.add_enabled_categories(category);
  source->set_track_event_config(track_event.SerializeAsString());
  return config;
}

// Counts the occurrences of |needle| in |haystack|.
size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class MuxerEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TracingInitArgs args;
    args.task_runner = std::make_unique<testing::ThreadTaskRunner>();
    args.producer_backend = &backend_;
    args.consumer_backend = &backend_;
    args.producer_name = "brelto.test";
    Tracing::Initialize(std::move(args));
    ASSERT_TRUE(Tracing::IsInitialized());
    ASSERT_TRUE(Tracing::RegisterTrackEventDataSource());
  }
  void TearDown() override {
    TracingMuxerImpl* muxer = Tracing::muxer();
    if (!muxer)
      return;
    Tracing::ResetForTesting();
  }

  InProcessTracingBackend backend_;
};

TEST_F(MuxerEndToEndTest, EventsFromSeveralThreadsComeBackAsATraceProtocReads) {
  std::unique_ptr<TraceSession> session = Tracing::NewTrace();
  ASSERT_TRUE(session);
  std::vector<std::string> order;
  std::mutex order_lock;
  session->SetOnStartCallback([&] {
    std::lock_guard<std::mutex> hold(order_lock);
    order.push_back("started");
  });
  session->SetOnStopCallback([&] {
    std::lock_guard<std::mutex> hold(order_lock);
    order.push_back("stopped");
  });
  session->Setup(TrackEventTraceConfig("base"));
  session->StartBlocking();
  const uint32_t mask = TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load();
  ASSERT_NE(0u, mask);

  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([mask] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        TrackEventDataSource::TraceEvent(mask, kCategoryBase, "MuxerWork", kSliceBegin);
        TrackEventDataSource::TraceEvent(mask, kCategoryBase, nullptr, kSliceEnd);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  bool flushed = false;
  std::atomic<bool> flush_done{false};
  session->Flush([&](bool success) {
    flushed = success;
    flush_done = true;
  });
  session->StopBlocking();
  EXPECT_TRUE(flush_done.load());
  EXPECT_TRUE(flushed);
  // The stop cleared the instance's bit in every category.
  EXPECT_EQ(0u, TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load());

  const std::vector<char> trace = session->ReadTraceBlocking();
  ASSERT_FALSE(trace.empty());
  std::string decoded;
  ASSERT_TRUE(::testing_support::RunProtoc("--decode_raw", std::string(trace.begin(), trace.end()),
                                           &decoded))
      << decoded;
  // Every begin event names its event once (interned), per thread sequence at least; every
  // thread's sequence reached the trace.
  EXPECT_GE(CountOf(decoded, "\"MuxerWork\""), static_cast<size_t>(kThreads)) << decoded;
  {
    std::lock_guard<std::mutex> hold(order_lock);
    ASSERT_EQ(2u, order.size());
    EXPECT_EQ("started", order[0]);
    EXPECT_EQ("stopped", order[1]);
  }
}

TEST_F(MuxerEndToEndTest, ReadingASessionThatNeverStartedGivesAnEmptyFinalChunk) {
  std::unique_ptr<TraceSession> session = Tracing::NewTrace();
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->ReadTraceBlocking().empty());
}

TEST_F(MuxerEndToEndTest, ARefusedConfigurationReachesTheErrorCallbackAndEndsTheStart) {
  std::unique_ptr<TraceSession> session = Tracing::NewTrace();
  ASSERT_TRUE(session);
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> errors;
  session->SetOnErrorCallback([&](TracingError error) {
    std::lock_guard<std::mutex> hold(lock);
    errors.emplace_back(error.code, error.message);
  });
  TraceConfig config;  // no buffers
  config.add_data_sources()->mutable_config()->set_name("track_event");
  session->Setup(config);
  session->StartBlocking();
  session->StopBlocking();
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(TracingError::kTracingFailed, errors[0].first);
  EXPECT_FALSE(errors[0].second.empty());
}

// A muxer torn down leaves no registration or category bit behind: the next one in the same
// process registers the track-event data source afresh, and its sessions turn categories on
// and off as the first one's did.
TEST_F(MuxerEndToEndTest, AMuxerAfterAResetServesSessionsLikeTheFirst) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round) {
      Tracing::ResetForTesting();
      EXPECT_EQ(0u, TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load());
      SetUp();
    }
    std::unique_ptr<TraceSession> session = Tracing::NewTrace();
    ASSERT_TRUE(session);
    session->Setup(TrackEventTraceConfig("base"));
    session->StartBlocking();
    EXPECT_NE(0u, TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load());
    session->StopBlocking();
    EXPECT_EQ(0u, TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load());
  }
}

}  // namespace
}  // namespace lumetra
