// The producer endpoint of an in-process producer: its arbiter comes with its shared buffer,
// writers asked for before that drop what they get, and the calls the in-process service does
// not support stop the process with their messages.

#include <memory>

#include "gtest/gtest.h"

#include "tracing/core/trace_writer.h"
#include "tracing/service/test/service_fixture.h"

namespace lumetra {
namespace {

class InProcessEndpointTest : public testing::TracingServiceTest {
 protected:
  ProducerEndpointImpl* ConnectInProcess() {
    testing::RecordingProducer& client = NewProducerClient();
    producer_client_ = &client;
    producers_.push_back(service_->ConnectProducer(&client, ClientIdentity{0, 0, 0}, "inproc", 0, 1,
                                                   0, nullptr, "", /*in_process=*/true));
    runner_.RunUntilIdle();
    return producers_.back().get();
  }
  testing::RecordingProducer* producer_client_ = nullptr;
};

TEST_F(InProcessEndpointTest, TheArbiterComesWithTheSharedBuffer) {
  ProducerEndpointImpl* endpoint = ConnectInProcess();
  ASSERT_NE(nullptr, endpoint);
  EXPECT_FALSE(endpoint->HasSharedMemory());
  // Before the buffer exists a writer drops what it gets.
  std::unique_ptr<TraceWriterBase> early = endpoint->CreateTraceWriter(0, 1);
  ASSERT_NE(nullptr, early);
  {
    PacketHandle packet = early->BeginPacket();
    packet->AppendVarInt(8, 1);
  }
  early->FinalizeCurrentPacket();
  EXPECT_EQ(0u, early->BytesWritten());
  // Acknowledging a flush without a buffer goes straight to the service.
  endpoint->NotifyFlushComplete(42);

  endpoint->RegisterDataSource(testing::Descriptor("ds"));
  ConsumerEndpointImpl* consumer = ConnectConsumer(&NewConsumerClient());
  ASSERT_TRUE(Enable(consumer, testing::MakeConfig(1, 64, {"ds"})).ok());
  ASSERT_TRUE(endpoint->HasSharedMemory());
  EXPECT_EQ(1, producer_client_->tracing_setups);
  EXPECT_NE(nullptr, endpoint->GetInProcessArbiter());
  ASSERT_EQ(1u, producer_client_->setups.size());
  const uint16_t buffer = static_cast<uint16_t>(producer_client_->setups[0].second.target_buffer());
  std::unique_ptr<TraceWriterBase> writer = endpoint->CreateTraceWriter(buffer, 1);
  ASSERT_NE(nullptr, writer);
  EXPECT_NE(0u, static_cast<TraceWriter*>(writer.get())->WriterId());
}

using InProcessEndpointDeathTest = InProcessEndpointTest;

TEST_F(InProcessEndpointDeathTest, UnsupportedCallsStopWithTheirMessages) {
  ProducerEndpointImpl* endpoint = ConnectInProcess();
  EXPECT_DEATH(endpoint->DropConnection(), "Not supported");
  EXPECT_DEATH(endpoint->GetInProcessArbiter(),
               "The in-process SharedMemoryArbiter can only be used when CreateProducer has been "
               "called with in_process=true and after tracing has started.");
}

}  // namespace
}  // namespace lumetra
