// Session cloning through the consumer endpoint, with an in-process producer writing real
// chunks: the clone is a read-only copy of the source's data at the snapshot, requests are
// checked (selection, uid, output file), the two flush passes decide the clone's final flush
// outcome, the buffer clone flags move or empty buffers, and a source freed mid-clone fails it.

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/client/trace_writer_base.h"
#include "tracing/service/test/traffic_fixture.h"

namespace lumetra {
namespace {

using testing::KeepingConsumer;
using testing::MakeConfig;

class CloneTest : public testing::TrafficTest {
 protected:
  void SetUp() override {
    producer_ = ConnectInProcessProducer("prod");
    producer_client_ = &producer_clients_.back();
    source_ = ConnectConsumer(&source_client_);
  }
  void TearDown() override {
    writer_.reset();
    TrafficTest::TearDown();
  }
  // Enables |config| for the source consumer and opens a writer into its first buffer.
  void StartSource(const TraceConfig& config) {
    ASSERT_TRUE(Enable(source_, config).ok());
    writer_ = WriterFor(producer_, producer_client_);
  }
  // A new consumer connection of |uid| asking for a clone.
  ConsumerEndpointImpl* RequestClone(KeepingConsumer* client, CloneSessionArgs args,
                                     int32_t uid = 0) {
    ConsumerEndpointImpl* endpoint = ConnectConsumer(client, uid);
    endpoint->CloneSession(std::move(args));
    return endpoint;
  }
  static CloneSessionArgs ById(uint64_t id) {
    CloneSessionArgs args;
    args.session_id = id;
    return args;
  }
  uint64_t SourceId() const { return source_->tracing_session_id(); }

  ProducerEndpointImpl* producer_ = nullptr;
  testing::RecordingProducer* producer_client_ = nullptr;
  KeepingConsumer& source_client_ = NewKeepingConsumer();
  ConsumerEndpointImpl* source_ = nullptr;
  std::unique_ptr<TraceWriterBase> writer_;
};

TEST_F(CloneTest, CloneHoldsTheSourceDataAtTheSnapshotAndTheSourceGoesOn) {
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.mutable_trigger_config()->set_trigger_mode(3);  // triggers are only recorded
  config.mutable_trigger_config()->set_trigger_timeout_ms(60000);
  config.mutable_trigger_config()->add_triggers()->set_name("mark");
  StartSource(config);
  WritePackets(writer_.get(), {"alpha", "beta", "gamma"});
  producer_->ActivateTriggers({"mark"});
  runner_.RunUntilIdle();
  TracingSession* source = SessionOf(source_);
  const uint64_t flushes_before = source->flushes_requested;

  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* clone = RequestClone(&client, ById(SourceId()));
  runner_.RunUntilIdle();
  // Of the two flush passes only the one over the producer's buffer reaches it (the separate
  // clone group is empty), with the clone reason.
  ASSERT_EQ(producer_client_->flushes.size(), 1u);
  EXPECT_EQ(producer_client_->flushes[0].flags, kFlushTraceClone);
  EXPECT_TRUE(client.clones.empty());
  AnswerFlushes(producer_, producer_client_);

  ASSERT_EQ(client.clones.size(), 1u);
  const SessionClonedArgs& result = client.clones[0];
  EXPECT_TRUE(result.success) << result.error;
  TracingSession* copy = SessionOf(clone);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->id, source->id);
  EXPECT_EQ(copy->state, TracingSession::CLONED_READ_ONLY);
  EXPECT_EQ(copy->final_flush_outcome, TracingSession::kSucceeded);
  EXPECT_TRUE(copy->should_emit_stats);
  EXPECT_EQ(copy->buffer_clone_times.size(), 1u);
  EXPECT_EQ(copy->flushes_requested, flushes_before + 2);
  // The uuid shares its low half with the source's, and the consumer is told it.
  EXPECT_EQ(std::vector<uint8_t>(copy->trace_uuid, copy->trace_uuid + 8),
            std::vector<uint8_t>(source->trace_uuid, source->trace_uuid + 8));
  uint64_t low = 0;
  memcpy(&low, copy->trace_uuid, 8);
  EXPECT_EQ(result.uuid_lsb, low);
  // The triggers received so far go with the clone.
  ASSERT_EQ(copy->received_triggers.size(), 1u);
  EXPECT_EQ(copy->received_triggers[0].trigger_name, "mark");
  EXPECT_TRUE(source->received_triggers.empty());

  // Later traffic reaches only the source.
  WritePackets(writer_.get(), {"delta"});
  EXPECT_EQ(ReadAll(clone, &client), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(ReadAll(source_, &source_client_),
            (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  // A clone takes no producer data of its own and is freed like any session.
  EXPECT_TRUE(producer_->allowed_target_buffers().count(copy->buffers_index[0]) == 0);
  const size_t buffers = service_->num_buffers();
  clone->FreeBuffers();
  EXPECT_EQ(service_->num_buffers(), buffers - 1);
  EXPECT_EQ(SessionOf(source_)->state, TracingSession::STARTED);
}

TEST_F(CloneTest, RefusedRequestsAnswerAtOnceWithTheirReason) {
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_unique_session_name("main");
  StartSource(config);
  struct Case {
    const char* name;
    uint64_t id;  // 0: by name; ~0: bug report; 1: the source
    const char* session_name;
    int32_t uid;
    const char* error;
  };
  const Case cases[] = {
      {"no name", 0, "", 0, "Tracing session not found"},
      {"unknown name", 0, "other", 0, "Tracing session not found"},
      {"unknown id", 999, "", 0, "Tracing session not found"},
      {"no bugreport candidate", kBugreportSessionId, "", 0,
       "No tracing sessions eligible for bugreport found"},
      {"other uid", 1, "", 1234, "Not allowed to clone a session from another UID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepingConsumer& client = NewKeepingConsumer();
    CloneSessionArgs args = ById(c.id == 1 ? SourceId() : c.id);
    args.unique_session_name = c.session_name;
    ConsumerEndpointImpl* endpoint = ConnectConsumer(&client, c.uid);
    endpoint->CloneSession(std::move(args));
    // Answered synchronously, before any task runs.
    ASSERT_EQ(client.clones.size(), 1u);
    EXPECT_FALSE(client.clones[0].success);
    EXPECT_EQ(client.clones[0].error, c.error);
    EXPECT_EQ(client.clones[0].uuid_lsb, 0u);
    EXPECT_EQ(endpoint->tracing_session_id(), 0u);
  }
  runner_.RunUntilIdle();
  EXPECT_TRUE(producer_client_->flushes.empty());

  // The right name from the session's own uid works.
  KeepingConsumer& named = NewKeepingConsumer();
  CloneSessionArgs args;
  args.unique_session_name = "main";
  ConsumerEndpointImpl* clone = RequestClone(&named, std::move(args));
  AnswerFlushes(producer_, producer_client_);
  ASSERT_EQ(named.clones.size(), 1u);
  EXPECT_TRUE(named.clones[0].success);

  // With the source gone the name matches only the read-only clone: not found.
  source_->FreeBuffers();
  KeepingConsumer& late = NewKeepingConsumer();
  CloneSessionArgs again;
  again.unique_session_name = "main";
  RequestClone(&late, std::move(again));
  ASSERT_EQ(late.clones.size(), 1u);
  EXPECT_EQ(late.clones[0].error, "Tracing session not found");
  EXPECT_NE(SessionOf(clone), nullptr);
}

TEST_F(CloneTest, BugreportClonesTheBestStartedSessionLowerIdOnTies) {
  // Sessions of scores 5 (the source), 5 and 7 (not started: deferred) and -1.
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_bugreport_score(5);
  StartSource(config);
  ConsumerEndpointImpl* tie = ConnectConsumer(&NewConsumerClient());
  ASSERT_TRUE(Enable(tie, config).ok());
  TraceConfig waiting = config;
  waiting.set_bugreport_score(7);
  waiting.set_deferred_start(true);
  ASSERT_TRUE(Enable(ConnectConsumer(&NewConsumerClient()), waiting).ok());
  TraceConfig negative = config;
  negative.set_bugreport_score(-1);
  ASSERT_TRUE(Enable(ConnectConsumer(&NewConsumerClient()), negative).ok());

  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* clone = RequestClone(&client, ById(kBugreportSessionId));
  runner_.RunUntilIdle();
  // The bug-report flag rides on the clone's flushes.
  ASSERT_FALSE(producer_client_->flushes.empty());
  EXPECT_EQ(producer_client_->flushes[0].flags, kFlushTraceClone | 0x100);
  AnswerFlushes(producer_, producer_client_);
  ASSERT_EQ(client.clones.size(), 1u);
  ASSERT_TRUE(client.clones[0].success) << client.clones[0].error;
  EXPECT_EQ(
      std::vector<uint8_t>(SessionOf(clone)->trace_uuid, SessionOf(clone)->trace_uuid + 8),
      std::vector<uint8_t>(SessionOf(source_)->trace_uuid, SessionOf(source_)->trace_uuid + 8));
}

TEST_F(CloneTest, SourceFreedMidCloneFailsTheClone) {
  StartSource(MakeConfig(1, 64, {"ds"}));
  WritePackets(writer_.get(), {"alpha"});
  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* clone = RequestClone(&client, ById(SourceId()));
  runner_.RunUntilIdle();
  ASSERT_EQ(producer_client_->flushes.size(), 1u);
  source_->FreeBuffers();
  runner_.RunUntilIdle();
  ASSERT_EQ(client.clones.size(), 1u);
  EXPECT_FALSE(client.clones[0].success);
  EXPECT_EQ(client.clones[0].error, "Original session ended");
  EXPECT_EQ(client.clones[0].uuid_lsb, 0u);
  // The late flush answers and timeouts find nothing; no clone session appears.
  AnswerFlushes(producer_, producer_client_);
  runner_.AdvanceBy(10000);
  EXPECT_EQ(client.clones.size(), 1u);
  EXPECT_EQ(clone->tracing_session_id(), 0u);
  EXPECT_EQ(service_->num_buffers(), 0u);
}

TEST_F(CloneTest, FailedFlushStillClonesWithAFailedOutcome) {
  StartSource(MakeConfig(1, 64, {"ds"}));
  WritePackets(writer_.get(), {"alpha"});
  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* clone = RequestClone(&client, ById(SourceId()));
  // The producer never answers: both passes time out.
  runner_.AdvanceBy(5000);
  ASSERT_EQ(client.clones.size(), 1u);
  EXPECT_TRUE(client.clones[0].success);
  ASSERT_NE(SessionOf(clone), nullptr);
  EXPECT_EQ(SessionOf(clone)->final_flush_outcome, TracingSession::kFailed);
  EXPECT_EQ(ReadAll(clone, &client), std::vector<std::string>{"alpha"});
}

TEST_F(CloneTest, AStoppedSessionClonesAtOnceWithAFailedOutcome) {
  StartSource(MakeConfig(1, 64, {"ds"}));
  WritePackets(writer_.get(), {"alpha"});
  source_->DisableTracing();
  runner_.RunUntilIdle();
  ASSERT_EQ(SessionOf(source_)->state, TracingSession::DISABLED);
  // Both flushes fail while the request is still being made; the clone completes with them.
  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* clone = RequestClone(&client, ById(SourceId()));
  ASSERT_EQ(client.clones.size(), 1u);
  EXPECT_TRUE(client.clones[0].success) << client.clones[0].error;
  EXPECT_TRUE(SessionOf(source_)->clones_in_progress.empty());
  ASSERT_NE(SessionOf(clone), nullptr);
  EXPECT_EQ(SessionOf(clone)->final_flush_outcome, TracingSession::kFailed);
  EXPECT_EQ(ReadAll(clone, &client), std::vector<std::string>{"alpha"});
}

TEST_F(CloneTest, AConsumerWithASessionOrGoneGetsNoClone) {
  StartSource(MakeConfig(1, 64, {"ds"}));
  // The source's own consumer is attached already.
  source_->CloneSession(SourceId());
  AnswerFlushes(producer_, producer_client_);
  ASSERT_EQ(source_client_.clones.size(), 1u);
  EXPECT_FALSE(source_client_.clones[0].success);
  EXPECT_EQ(source_client_.clones[0].error,
            "The consumer is already attached to another tracing session");
  const size_t buffers = service_->num_buffers();

  // A consumer that disconnects mid-clone: nothing is delivered and nothing is created.
  KeepingConsumer& client = NewKeepingConsumer();
  RequestClone(&client, ById(SourceId()));
  runner_.RunUntilIdle();
  consumers_.pop_back();
  AnswerFlushes(producer_, producer_client_);
  EXPECT_TRUE(client.clones.empty());
  EXPECT_EQ(service_->num_buffers(), buffers);
}

TEST_F(CloneTest, BufferFlagsMoveOrEmptyTheSourceBuffers) {
  // Buffer 0 (the writer's) moves into the clone; buffer 1 is emptied before the clone.
  TraceConfig config = MakeConfig(2, 64, {"ds", "ds2"});
  config.mutable_buffers()->at(0).set_separate_clone_group(true);
  config.mutable_buffers()->at(1).set_clear_on_clone(true);
  config.mutable_data_sources()->at(1).mutable_config()->set_target_buffer(1);
  ProducerEndpointImpl* second = ConnectInProcessProducer("second", "ds2");
  testing::RecordingProducer& second_client = producer_clients_.back();
  StartSource(config);
  std::unique_ptr<TraceWriterBase> other = WriterFor(second, &second_client);
  WritePackets(writer_.get(), {"moved"});
  WritePackets(other.get(), {"cleared"});
  TracingSession* source = SessionOf(source_);
  TraceBuffer* moved_buffer = service_->GetBuffer(source->buffers_index[0]);
  const uint64_t size = moved_buffer->Size();

  KeepingConsumer& client = NewKeepingConsumer();
  ConsumerEndpointImpl* clone = RequestClone(&client, ById(SourceId()));
  runner_.RunUntilIdle();
  // One pass per group: the moved buffer's producer first.
  ASSERT_EQ(producer_client_->flushes.size(), 1u);
  ASSERT_EQ(second_client.flushes.size(), 1u);
  AnswerFlushes(producer_, producer_client_);
  AnswerFlushes(second, &second_client);
  ASSERT_EQ(client.clones.size(), 1u);
  ASSERT_TRUE(client.clones[0].success) << client.clones[0].error;

  EXPECT_EQ(service_->GetBuffer(SessionOf(clone)->buffers_index[0]), moved_buffer);
  TraceBuffer* fresh = service_->GetBuffer(source->buffers_index[0]);
  EXPECT_NE(fresh, moved_buffer);
  EXPECT_EQ(fresh->Size(), size);
  EXPECT_EQ(fresh->overwrite_policy(), moved_buffer->overwrite_policy());
  EXPECT_FALSE(fresh->HasData());
  EXPECT_EQ(ReadAll(clone, &client), std::vector<std::string>{"moved"});
  WritePackets(writer_.get(), {"after"});
  EXPECT_EQ(ReadAll(source_, &source_client_), std::vector<std::string>{"after"});
  other.reset();
}

class CloneFileTest : public CloneTest {
 protected:
  void TearDown() override {
    CloneTest::TearDown();
    for (const std::string& path : paths_)
      DeleteFileA(path.c_str());
  }
  std::string NewPath() {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    paths_.push_back(std::string(dir, dir + wcslen(dir)) + "lumetra_clone_" +
                     std::to_string(GetCurrentProcessId()) + "_" + std::to_string(paths_.size()));
    return paths_.back();
  }
  static std::string Contents(const std::string& path) {
    ScopedFile file = FileOpen(path, O_RDONLY | O_BINARY);
    std::string text;
    char buffer[256];
    int read;
    while ((read = _read(*file, buffer, sizeof(buffer))) > 0)
      text.append(buffer, static_cast<size_t>(read));
    return text;
  }
  std::vector<std::string> paths_;
};

TEST_F(CloneFileTest, AFileSessionNeedsADescriptorAndHasItsFileCopied) {
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_write_into_file(true);
  const std::string source_path = NewPath();
  ScopedFile source_file = FileOpen(source_path, O_RDWR | O_CREAT | O_TRUNC | O_BINARY, 0600);
  ASSERT_TRUE(source_file);
  const int source_fd = source_file.get();
  ASSERT_TRUE(service_->EnableTracing(source_, config, std::move(source_file)).ok());
  runner_.RunUntilIdle();
  // What the session has written so far, and its write position.
  ASSERT_EQ(FileWriteAll(source_fd, "written so far", 14), 14);

  KeepingConsumer& refused = NewKeepingConsumer();
  RequestClone(&refused, ById(SourceId()));
  ASSERT_EQ(refused.clones.size(), 1u);
  EXPECT_EQ(refused.clones[0].error,
            "Failed to clone 'write_into_file' session: a file descriptor is required to copy "
            "existing file");
  runner_.RunUntilIdle();
  EXPECT_TRUE(producer_client_->flushes.empty());

  const std::string clone_path = NewPath();
  KeepingConsumer& client = NewKeepingConsumer();
  CloneSessionArgs args = ById(SourceId());
  args.output_file = FileOpen(clone_path, O_RDWR | O_CREAT | O_TRUNC | O_BINARY, 0600);
  ConsumerEndpointImpl* clone = RequestClone(&client, std::move(args));
  EXPECT_EQ(Contents(clone_path), "written so far");
  EXPECT_EQ(_lseeki64(source_fd, 0, SEEK_CUR), 14);
  AnswerFlushes(producer_, producer_client_);
  ASSERT_EQ(client.clones.size(), 1u);
  ASSERT_TRUE(client.clones[0].success) << client.clones[0].error;
  // The clone writes into the caller's file from here on.
  EXPECT_TRUE(SessionOf(clone)->write_into_file());
  EXPECT_EQ(SessionOf(clone)->write_period_ms, 0u);
}

}  // namespace
}  // namespace lumetra
