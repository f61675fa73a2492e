// File: tracing/service/test/traffic_fixture.h
//
// A test world with real producer traffic: an in-process producer whose trace writers write
// through its shared buffer and arbiter into the service, and consumers that keep what the
// service hands them (trace data, statistics, clone results). Builds on service_fixture.h.
// Header-only; for tests.

#ifndef TRACING_SERVICE_TEST_TRAFFIC_FIXTURE_H_
#define TRACING_SERVICE_TEST_TRAFFIC_FIXTURE_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tracing/client/trace_writer_base.h"
#include "tracing/encoding/proto_decoder.h"
#include "tracing/service/test/service_fixture.h"

namespace lumetra {
namespace testing {

// A consumer that keeps every packet, statistics answer and clone result it receives.
class KeepingConsumer : public RecordingConsumer {
 public:
  void OnTraceData(std::vector<TracePacket> packets, bool has_more) override {
    for (TracePacket& packet : packets) {
      std::string bytes;
      packet.CopyInto(&bytes);
      this->packets.push_back(std::move(bytes));
    }
    if (!has_more)
      ++reads_done;
  }
  void OnTraceStats(bool success, const TraceStats& received) override {
    stats_answers.push_back(success);
    stats.push_back(received);
  }
  void OnSessionCloned(const SessionClonedArgs& args) override { clones.push_back(args); }

  std::vector<std::string> packets;
  int reads_done = 0;
  std::vector<bool> stats_answers;
  std::vector<TraceStats> stats;
  std::vector<SessionClonedArgs> clones;
};

class TrafficTest : public TracingServiceTest {
 protected:
  // A consumer client that outlives every endpoint of the test.
  KeepingConsumer& NewKeepingConsumer() { return keeping_consumers_.emplace_back(); }

  // An in-process producer named |name| (scraping on) with data source |data_source|.
  ProducerEndpointImpl* ConnectInProcessProducer(const std::string& name,
                                                 const std::string& data_source = "ds") {
    RecordingProducer& client = NewProducerClient();
    producers_.push_back(service_->ConnectProducer(&client, ClientIdentity{0, 0, 0}, name, 0, 1, 0,
                                                   nullptr, "", /*in_process=*/true));
    runner_.RunUntilIdle();
    ProducerEndpointImpl* endpoint = producers_.back().get();
    endpoint->RegisterDataSource(Descriptor(data_source));
    return endpoint;
  }

  // A writer of |producer| into the buffer its last set-up instance was given.
  std::unique_ptr<TraceWriterBase> WriterFor(ProducerEndpointImpl* producer,
                                             RecordingProducer* client) {
    const auto& setup = client->setups.back().second;
    return producer->CreateTraceWriter(static_cast<uint16_t>(setup.target_buffer()), 0);
  }

  // Writes each text as one packet (field 900, a string) and flushes the writer's chunk.
  void WritePackets(TraceWriterBase* writer, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      {
        PacketHandle packet = writer->BeginPacket();
        packet->AppendString(900, text);
      }
      writer->FinalizeCurrentPacket();
    }
    writer->Flush();
    runner_.RunUntilIdle();
  }

  // Acknowledges, through |producer|'s arbiter, every flush |client| was asked for so far.
  void AnswerFlushes(ProducerEndpointImpl* producer, RecordingProducer* client) {
    runner_.RunUntilIdle();  // the requests reach the producer as tasks
    for (const RecordingProducer::FlushRequest& flush : client->flushes)
      producer->NotifyFlushComplete(flush.id);
    client->flushes.clear();
    runner_.RunUntilIdle();
  }

  // The text of field 900 of each packet |consumer| has received that has one, in order
  // (packets also carry fields the writer adds, such as its sequence flags).
  static std::vector<std::string> Texts(const KeepingConsumer& consumer) {
    std::vector<std::string> texts;
    for (const std::string& packet : consumer.packets) {
      ProtoDecoder decoder(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
      for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
        if (field.id() == 900)
          texts.push_back(field.as_std_string());
      }
    }
    return texts;
  }

  // Every packet the session of |endpoint| reads out now.
  std::vector<std::string> ReadAll(ConsumerEndpointImpl* endpoint, KeepingConsumer* consumer) {
    consumer->packets.clear();
    endpoint->ReadBuffers();
    runner_.RunUntilIdle();
    return Texts(*consumer);
  }

  std::deque<KeepingConsumer> keeping_consumers_;
};

}  // namespace testing
}  // namespace lumetra

#endif  // TRACING_SERVICE_TEST_TRAFFIC_FIXTURE_H_
