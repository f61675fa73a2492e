// A session's read-out through the consumer endpoint and into an output file: the service's
// own packets, the trusted fields stamped on producers' packets, batching, the packet filter,
// the read gate of trigger sessions, and the file's size limit; plus configuration changes of a
// running session.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/base/file_utils.h"
#include "tracing/encoding/proto_decoder.h"
#include "tracing/filtering/test/filter_bytecode_builder.h"
#include "tracing/service/test/chunk_builder.h"
#include "tracing/service/test/service_fixture.h"
#include "tracing/vm/test/patch_program_builder.h"

namespace lumetra {
namespace {

using testing::Descriptor;
using testing::MakeConfig;

// A top-level field of a packet: its id and, for length-delimited fields, its bytes; for
// varints their value.
struct ReadoutField {
  uint32_t id = 0;
  uint64_t value = 0;
  std::string bytes;
};

std::vector<ReadoutField> ReadoutFieldsOf(const std::string& bytes) {
  std::vector<ReadoutField> fields;
  ProtoDecoder decoder(bytes);
  for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
    ReadoutField out;
    out.id = field.id();
    if (field.type() == proto_utils::kWireLengthDelimited)
      out.bytes = field.as_std_string();
    else
      out.value = field.as_uint64();
    fields.push_back(out);
  }
  return fields;
}

std::optional<ReadoutField> FindReadoutField(const std::vector<ReadoutField>& fields, uint32_t id) {
  for (const ReadoutField& field : fields) {
    if (field.id == id)
      return field;
  }
  return std::nullopt;
}

bool HasReadoutField(const std::string& packet, uint32_t id) {
  return FindReadoutField(ReadoutFieldsOf(packet), id).has_value();
}

// Field 11 (a field producers may write) holding |text|.
std::string ReadoutProducerPacket(const std::string& text) {
  std::string packet = "\x5a";  // field 11, length-delimited
  uint64_t size = text.size();
  do {
    const uint8_t byte = size & 0x7F;
    size >>= 7;
    packet.push_back(static_cast<char>(size ? byte | 0x80 : byte));
  } while (size);
  return packet + text;
}

// The text a producer packet carries, or "" for any other packet.
std::string ReadoutProducerText(const std::string& packet) {
  const std::optional<ReadoutField> field = FindReadoutField(ReadoutFieldsOf(packet), 11);
  return field ? field->bytes : "";
}

// A consumer that keeps every batch of trace data.
class ReadoutConsumer : public testing::RecordingConsumer {
 public:
  struct Batch {
    std::vector<std::string> packets;
    bool has_more = false;
  };
  void OnTraceData(std::vector<TracePacket> packets, bool has_more) override {
    Batch batch;
    for (const TracePacket& packet : packets) {
      std::string bytes;
      packet.CopyInto(&bytes);
      batch.packets.push_back(std::move(bytes));
    }
    batch.has_more = has_more;
    batches.push_back(std::move(batch));
  }
  std::vector<std::string> AllPackets() const {
    std::vector<std::string> all;
    for (const Batch& batch : batches)
      all.insert(all.end(), batch.packets.begin(), batch.packets.end());
    return all;
  }
  std::vector<Batch> batches;
};

class ReadoutTest : public testing::TracingServiceTest {
 protected:
  ReadoutTest() {
    producer_ = ConnectProducer(&producer_client_, "prod");
    producer_->RegisterDataSource(Descriptor("ds"));
    consumer_ = ConnectConsumer(&reader_);
  }
  TracingSession* Session() { return SessionOf(consumer_); }

  // Commits one chunk of |packets| from |writer| into the session's first buffer, inline in a
  // commit request, as a producer without shared memory at hand would.
  void Commit(const std::vector<std::string>& packets, uint16_t writer = 1) {
    std::string chunk(8, '\0');
    const uint32_t chunk_id = next_chunk_id_[writer]++;
    memcpy(&chunk[0], &chunk_id, 4);
    memcpy(&chunk[4], &writer, 2);
    const uint16_t count = static_cast<uint16_t>(packets.size());
    memcpy(&chunk[6], &count, 2);
    for (const std::string& packet : packets) {
      const std::vector<uint8_t> fragment = testing::Payload({packet});
      chunk.append(fragment.begin(), fragment.end());
    }
    CommitDataRequest request;
    ChunkToMove* move = request.add_chunks_to_move();
    move->set_page(0);
    move->set_target_buffer(Session()->buffers_index[0]);
    move->set_data(chunk);
    producer_->CommitData(request, nullptr);
  }
  // Reads the session through the consumer endpoint until the last batch arrived.
  std::vector<std::string> Read() {
    reader_.batches.clear();
    consumer_->ReadBuffers();
    runner_.RunUntilIdle();
    return reader_.AllPackets();
  }
  static std::vector<std::string> ReadoutProducerTexts(const std::vector<std::string>& packets) {
    std::vector<std::string> texts;
    for (const std::string& packet : packets) {
      const std::string text = ReadoutProducerText(packet);
      if (!text.empty())
        texts.push_back(text);
    }
    return texts;
  }

  testing::RecordingProducer& producer_client_ = NewProducerClient();
  ReadoutConsumer reader_;
  ProducerEndpointImpl* producer_ = nullptr;
  ConsumerEndpointImpl* consumer_ = nullptr;
  std::map<uint16_t, uint32_t> next_chunk_id_;
};

// Service events of the read-out: (lifecycle field id, timestamp) in packet order.
std::vector<std::pair<uint32_t, uint64_t>> ReadoutServiceEvents(
    const std::vector<std::string>& packets) {
  std::vector<std::pair<uint32_t, uint64_t>> events;
  for (const std::string& packet : packets) {
    const std::vector<ReadoutField> fields = ReadoutFieldsOf(packet);
    const std::optional<ReadoutField> event = FindReadoutField(fields, 69);
    const std::optional<ReadoutField> time = FindReadoutField(fields, 8);
    if (!event || !time)
      continue;
    const std::vector<ReadoutField> inner = ReadoutFieldsOf(event->bytes);
    if (inner.size() == 1 && inner[0].value == 1)
      events.emplace_back(inner[0].id, time->value);
  }
  return events;
}

TEST_F(ReadoutTest, FirstReadOpensWithTheServicePacketsAndLaterReadsDoNotRepeatThem) {
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_trace_uuid_low(0x0706050403020100);
  config.set_trace_uuid_high(0x0f0e0d0c0b0a0908);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  Commit({ReadoutProducerPacket("one"), ReadoutProducerPacket("two")});

  const std::vector<std::string> first = Read();
  ASSERT_EQ(1u, reader_.batches.size());
  EXPECT_FALSE(reader_.batches[0].has_more);
  std::vector<uint32_t> kinds;  // the service-only field that names each packet's kind
  for (const std::string& packet : first) {
    for (uint32_t kind : {6u, 36u, 33u, 89u, 124u, 45u, 69u, 35u, 11u}) {
      if (HasReadoutField(packet, kind)) {
        kinds.push_back(kind);
        break;
      }
    }
  }
  // Clock snapshots, sync marker, config, uuid, buffer sequences, system info, service events,
  // the two packets, the read's end event, statistics.
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  EXPECT_EQ((std::vector<uint32_t>{6, 36, 33, 89, 124, 45, 69, 11, 69, 35}), kinds);
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), ReadoutProducerTexts(first));

  // Every service packet is on the service's sequence 1 with the service's uid.
  for (const std::string& packet : first) {
    if (!ReadoutProducerText(packet).empty())
      continue;
    const std::vector<ReadoutField> fields = ReadoutFieldsOf(packet);
    ASSERT_TRUE(FindReadoutField(fields, 3)) << packet.size();
    EXPECT_EQ(0u, FindReadoutField(fields, 3)->value);
    ASSERT_TRUE(FindReadoutField(fields, 10));
    EXPECT_EQ(1u, FindReadoutField(fields, 10)->value);
  }
  // The uuid's low half is field 2, its high half field 1.
  for (const std::string& packet : first) {
    if (const std::optional<ReadoutField> uuid = FindReadoutField(ReadoutFieldsOf(packet), 89)) {
      const std::vector<ReadoutField> halves = ReadoutFieldsOf(uuid->bytes);
      ASSERT_EQ(2u, halves.size());
      EXPECT_EQ(2u, halves[0].id);
      EXPECT_EQ(0x0706050403020100u, halves[0].value);
      EXPECT_EQ(1u, halves[1].id);
      EXPECT_EQ(0x0f0e0d0c0b0a0908u, halves[1].value);
    }
    if (const std::optional<ReadoutField> stats = FindReadoutField(ReadoutFieldsOf(packet), 35)) {
      // The session's statistics: one producer connected, its one buffer's counters.
      const std::vector<ReadoutField> fields = ReadoutFieldsOf(stats->bytes);
      ASSERT_TRUE(FindReadoutField(fields, 2));
      EXPECT_EQ(1u, FindReadoutField(fields, 2)->value);
      ASSERT_TRUE(FindReadoutField(fields, 1));
    }
    if (const std::optional<ReadoutField> info = FindReadoutField(ReadoutFieldsOf(packet), 45)) {
      const std::optional<ReadoutField> version = FindReadoutField(ReadoutFieldsOf(info->bytes), 4);
      ASSERT_TRUE(version);
      EXPECT_EQ("Lumetra v0.0 (unknown)", version->bytes);
    }
  }

  Commit({ReadoutProducerPacket("three")});
  const std::vector<std::string> second = Read();
  EXPECT_EQ((std::vector<std::string>{"three"}), ReadoutProducerTexts(second));
  for (const std::string& packet : second) {
    // The statistics and the sync marker wait for the next snapshot period.
    for (uint32_t once : {33u, 89u, 124u, 45u, 36u, 6u, 35u})
      EXPECT_FALSE(HasReadoutField(packet, once)) << once;
  }
}

TEST_F(ReadoutTest, ProducerPacketsGetTrustedFieldsAndThoseForgingThemAreDropped) {
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;
  } cases[] = {
      {"field 11", ReadoutProducerPacket("ok"), true},
      {"fixed fields", std::string("\x59", 1) + std::string(8, 'f') + "\x5d" + "abcd", true},
      {"ten-byte varint", std::string("\x58") + std::string(9, '\xff') + "\x01", true},
      {"forged uid", std::string("\x18\x05", 2), false},
      {"forged sequence id", std::string("\x50\x01", 2), false},
      {"forged sync marker", std::string("\xa2\x02\x00", 3), false},
      {"forged machine id", std::string("\x90\x06\x01", 3), false},
      {"group start", std::string("\x5b", 1), false},
      {"group end", std::string("\x5c", 1), false},
      {"wire type 6", std::string("\x5e", 1), false},
      {"varint past 64 bits", std::string("\x58") + std::string(9, '\xff') + "\x02", false},
      {"length of 2^28", std::string("\x5a\x80\x80\x80\x80\x01", 6), false},
      {"cut inside a length",
       std::string("\x5a\x05"
                   "abc",
                   5),
       false},
      {"cut inside a varint", std::string("\x58\x80", 2), false},
  };
  std::vector<std::string> expected;  // the packets before each case all pass
  for (const Case& c : cases) {
    Commit({ReadoutProducerPacket(std::string("before ") + c.what), c.bytes});
    expected.push_back(std::string("before ") + c.what);
  }
  const std::vector<std::string> packets = Read();

  size_t kept = 0;
  size_t producer_packets = 0;
  size_t expected_kept = 0;
  for (const Case& c : cases)
    expected_kept += c.kept;
  for (const std::string& packet : packets) {
    const std::vector<ReadoutField> fields = ReadoutFieldsOf(packet);
    const std::optional<ReadoutField> sequence = FindReadoutField(fields, 10);
    if (!sequence || sequence->value == 1)
      continue;  // a service packet
    // Trusted fields follow the producer's own bytes: uid 0, the writer's sequence id (the
    // first writer gets 2) and the producer's pid.
    EXPECT_EQ(2u, sequence->value);
    ASSERT_TRUE(FindReadoutField(fields, 3));
    EXPECT_EQ(0u, FindReadoutField(fields, 3)->value);
    ASSERT_TRUE(FindReadoutField(fields, 79));
    EXPECT_EQ(100u, FindReadoutField(fields, 79)->value);
    EXPECT_FALSE(FindReadoutField(fields, 98));
    // The buffer reports a sequence's first packet as following a loss (nothing before it was
    // seen); the flag travels as field 42 on that packet only.
    EXPECT_EQ(producer_packets == 0, FindReadoutField(fields, 42).has_value()) << producer_packets;
    ++producer_packets;
    if (ReadoutProducerText(packet).rfind("before ", 0) != 0)
      ++kept;
  }
  std::vector<std::string> befores;
  for (const std::string& text : ReadoutProducerTexts(packets)) {
    if (text.rfind("before ", 0) == 0)
      befores.push_back(text);
  }
  EXPECT_EQ(expected, befores);
  EXPECT_EQ(expected_kept, kept);
  EXPECT_EQ(std::size(cases) - expected_kept, Session()->invalid_packets);
}

TEST_F(ReadoutTest, LargeReadOutsReachTheConsumerInBatchesOfAboutThirtyTwoKiB) {
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 512, {"ds"})).ok());
  std::vector<std::string> expected;
  for (int i = 0; i < 70; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "%03d", i);
    expected.push_back(name);
    Commit({ReadoutProducerPacket(name + std::string(1024 - 8, '.'))});
  }
  const std::vector<std::string> packets = Read();
  ASSERT_EQ(3u, reader_.batches.size());
  EXPECT_TRUE(reader_.batches[0].has_more);
  EXPECT_TRUE(reader_.batches[1].has_more);
  EXPECT_FALSE(reader_.batches[2].has_more);
  std::vector<std::string> texts;
  for (const std::string& text : ReadoutProducerTexts(packets))
    texts.push_back(text.substr(0, 3));
  EXPECT_EQ(expected, texts);
  // A batch stops at the packet that takes it to 32 KiB: only its last packet crosses the line.
  for (size_t b = 0; b < 2; ++b) {
    size_t bytes = 0;
    const std::vector<std::string>& batch = reader_.batches[b].packets;
    for (size_t i = 0; i + 1 < batch.size(); ++i)
      bytes += batch[i].size();
    EXPECT_LT(bytes, 32768u) << b;
    EXPECT_GE(bytes + batch.back().size(), 32768u) << b;
  }
}

TEST_F(ReadoutTest, AConsumerGoneBeforeItsNextBatchStopsTheReadOut) {
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 512, {"ds"})).ok());
  for (int i = 0; i < 70; ++i)
    Commit({ReadoutProducerPacket(std::string(1024, 'x'))});
  consumer_->ReadBuffers();  // reads the first batch and posts the next read
  consumers_.clear();        // the endpoint goes, and with it the session
  runner_.RunUntilIdle();
  EXPECT_TRUE(reader_.batches.empty());
}

TEST_F(ReadoutTest, ServiceEventsComeOutInTimeOrderOncePerTimestamp) {
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  // Two flushes that nobody answers: two flush-start events (9), two timeouts with their
  // completions (3).
  for (int i = 0; i < 2; ++i) {
    consumer_->Flush(100, nullptr, 0);
    runner_.AdvanceBy(1000);
  }
  const std::vector<std::pair<uint32_t, uint64_t>> events = ReadoutServiceEvents(Read());
  size_t flush_starts = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    flush_starts += events[i].first == 9;
    if (i) {
      EXPECT_LE(events[i - 1].second, events[i].second);
    }
  }
  EXPECT_EQ(2u, flush_starts);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(4u, events.back().first);  // the read's own end
  // Read again: only the new end of read.
  const std::vector<std::pair<uint32_t, uint64_t>> again = ReadoutServiceEvents(Read());
  ASSERT_EQ(1u, again.size());
  EXPECT_EQ(4u, again[0].first);
}

TEST_F(ReadoutTest, AFlushTimeoutReportSitsAmongTheEventsOfItsTime) {
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  runner_.AdvanceBy(10);
  consumer_->Flush(100, nullptr, kFlushTraceStop);  // nobody answers: reported at the timeout
  runner_.AdvanceBy(1000);
  const std::vector<std::string> packets = Read();
  // (timestamp, what) of every timed service packet, in packet order.
  std::vector<std::pair<uint64_t, std::string>> timed;
  for (const std::string& packet : packets) {
    const std::vector<ReadoutField> fields = ReadoutFieldsOf(packet);
    const std::optional<ReadoutField> event = FindReadoutField(fields, 69);
    const std::optional<ReadoutField> time = FindReadoutField(fields, 8);
    if (!event || !time)
      continue;
    const std::vector<ReadoutField> inner = ReadoutFieldsOf(event->bytes);
    ASSERT_EQ(1u, inner.size());
    timed.emplace_back(
        time->value, inner[0].id == 8 ? "timeout report" : "event " + std::to_string(inner[0].id));
  }
  size_t report = timed.size();
  for (size_t i = 0; i < timed.size(); ++i) {
    if (timed[i].second == "timeout report")
      report = i;
    if (i) {
      EXPECT_LE(timed[i - 1].first, timed[i].first);
    }
  }
  ASSERT_LT(report, timed.size());
  // The flush completed (event 3) at the very time of the report, next to it.
  const bool before = report > 0 && timed[report - 1] ==
                                        std::make_pair(timed[report].first, std::string("event 3"));
  const bool after =
      report + 1 < timed.size() &&
      timed[report + 1] == std::make_pair(timed[report].first, std::string("event 3"));
  EXPECT_TRUE(before || after);
}

TEST_F(ReadoutTest, BuiltinPacketOptionsLeaveTheirPacketsOut) {
  struct Case {
    const char* what;
    void (BuiltinPacketOptions::*set)(bool);
    std::vector<uint32_t> absent;
  } cases[] = {
      {"no clock snapshots", &BuiltinPacketOptions::set_no_clock_snapshots, {6}},
      {"no config packets", &BuiltinPacketOptions::set_no_config_packets, {33}},
      {"no system info", &BuiltinPacketOptions::set_no_system_info_packets, {45}},
      {"no service events", &BuiltinPacketOptions::set_no_service_event_packets, {69}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceConfig config = MakeConfig(1, 64, {"ds"});
    (config.mutable_builtin_packets()->*c.set)(true);
    ASSERT_TRUE(Enable(consumer_, config).ok());
    const std::vector<std::string> packets = Read();
    EXPECT_FALSE(packets.empty());
    for (const std::string& packet : packets) {
      for (uint32_t field : c.absent)
        EXPECT_FALSE(HasReadoutField(packet, field)) << field;
    }
    consumer_->FreeBuffers();
  }
}

TEST_F(ReadoutTest, InitOptionsAddCreatorDescriptorsAndCompressTheBatch) {
  TracingServiceImpl::InitOpts opts;
  opts.creator_descriptors.push_back({"maker", {'a', 'b'}, 1});
  size_t compressed_batches = 0;
  opts.compressor = [&compressed_batches](std::vector<TracePacket>* packets) {
    ++compressed_batches;
    std::string all;
    for (const TracePacket& packet : *packets) {
      std::string bytes;
      packet.CopyInto(&bytes);
      all += bytes;
    }
    packets->clear();
    const std::string packed = ReadoutProducerPacket("packed " + std::to_string(all.size()));
    auto owned = std::make_unique<uint8_t[]>(packed.size());
    memcpy(owned.get(), packed.data(), packed.size());
    packets->emplace_back().AddSlice(
        TracePacket::Slice::TakeOwnership(std::move(owned), packed.size()));
  };
  Reset(std::move(opts));
  producer_ = ConnectProducer(&producer_client_, "prod");
  producer_->RegisterDataSource(Descriptor("ds"));
  consumer_ = ConnectConsumer(&reader_);

  // Uncompressed: the descriptor packet carries the bytes in field kind + 1 and the name.
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  bool found = false;
  for (const std::string& packet : Read()) {
    if (const std::optional<ReadoutField> descriptor =
            FindReadoutField(ReadoutFieldsOf(packet), 72)) {
      const std::vector<ReadoutField> inner = ReadoutFieldsOf(descriptor->bytes);
      ASSERT_EQ(2u, inner.size());
      EXPECT_EQ(2u, inner[0].id);
      EXPECT_EQ("ab", inner[0].bytes);
      EXPECT_EQ(3u, inner[1].id);
      EXPECT_EQ("maker", inner[1].bytes);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(0u, compressed_batches);
  consumer_->FreeBuffers();

  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.set_compression(1);
  config.mutable_builtin_packets()->set_no_creator_descriptors(true);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  const std::vector<std::string> packets = Read();
  EXPECT_EQ(1u, compressed_batches);
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ(0u, ReadoutProducerText(packets[0]).rfind("packed ", 0));
}

TEST_F(ReadoutTest, RelayClientsAddTheirSystemInfoAndClockRecordsOnce) {
  RelayEndpoint* relay = service_->ConnectRelayClient({7, 1});
  relay->CacheSystemInfo({0x22, 0x01, 0x78});  // some system-info bytes
  relay->SyncClocks(1, {{6, 100}}, {{6, 250}});
  ASSERT_TRUE(Enable(consumer_, MakeConfig(1, 64, {"ds"})).ok());
  const std::vector<std::string> first = Read();
  size_t remote_info = 0;
  size_t clock_syncs = 0;
  for (const std::string& packet : first) {
    const std::vector<ReadoutField> fields = ReadoutFieldsOf(packet);
    const std::optional<ReadoutField> machine = FindReadoutField(fields, 98);
    if (!machine)
      continue;
    EXPECT_EQ(7u, machine->value);
    if (const std::optional<ReadoutField> info = FindReadoutField(fields, 45)) {
      ++remote_info;
      EXPECT_EQ(std::string("\x22\x01\x78"), info->bytes);
    }
    if (const std::optional<ReadoutField> sync = FindReadoutField(fields, 107)) {
      ++clock_syncs;
      // One record: client clocks (2) then host clocks (3), each one clock (1: id, 2: time).
      const std::vector<ReadoutField> records = ReadoutFieldsOf(sync->bytes);
      ASSERT_EQ(1u, records.size());
      const std::vector<ReadoutField> sides = ReadoutFieldsOf(records[0].bytes);
      ASSERT_EQ(2u, sides.size());
      const std::vector<ReadoutField> host =
          ReadoutFieldsOf(ReadoutFieldsOf(sides[1].bytes)[0].bytes);
      EXPECT_EQ(3u, sides[1].id);
      EXPECT_EQ(250u, FindReadoutField(host, 2)->value);
    }
  }
  EXPECT_EQ(1u, remote_info);
  EXPECT_EQ(1u, clock_syncs);
  for (const std::string& packet : Read())
    EXPECT_FALSE(HasReadoutField(packet, 98));
}

// The read gate --------------------------------------------------------------------------------

TEST_F(ReadoutTest, SessionsHeldBackByTriggersOrWritingAFileAreNotRead) {
  TraceConfig waiting = MakeConfig(1, 64, {"ds"});
  waiting.mutable_trigger_config()->set_trigger_mode(2);  // stop tracing
  waiting.mutable_trigger_config()->set_trigger_timeout_ms(60000);
  waiting.mutable_trigger_config()->add_triggers()->set_name("t");
  ASSERT_TRUE(Enable(consumer_, waiting).ok());
  Commit({ReadoutProducerPacket("held")});
  EXPECT_TRUE(Read().empty());
  ASSERT_EQ(1u, reader_.batches.size());
  EXPECT_FALSE(reader_.batches[0].has_more);

  // Once a trigger was received the data may be read.
  Session()->received_triggers.push_back({clock_.now_ms * 1000000ull, "t", "prod", 0, 0});
  Session()->trigger_received = true;
  const std::vector<std::string> packets = Read();
  EXPECT_EQ((std::vector<std::string>{"held"}), ReadoutProducerTexts(packets));
  bool trigger_packet = false;
  for (const std::string& packet : packets) {
    if (const std::optional<ReadoutField> trigger = FindReadoutField(ReadoutFieldsOf(packet), 46)) {
      trigger_packet = true;
      EXPECT_EQ("t", ReadoutFieldsOf(trigger->bytes)[0].bytes);
    }
  }
  EXPECT_TRUE(trigger_packet);
  consumer_->FreeBuffers();

  TraceConfig snapshot = MakeConfig(1, 64, {"ds"});
  snapshot.mutable_trigger_config()->set_trigger_mode(4);  // clone snapshot
  snapshot.mutable_trigger_config()->set_trigger_timeout_ms(60000);
  ASSERT_TRUE(Enable(consumer_, snapshot).ok());
  EXPECT_TRUE(Read().empty());
}

// The packet filter ----------------------------------------------------------------------------

// A filter that keeps, of each packet, field 11 and the trusted sequence id (10).
std::string ReadoutKeepTextAndSequenceFilter() {
  filter_test::FilterBytecodeBuilder builder;
  builder.Nested(1, 1).EndMessage();           // the trace: its packets
  builder.Simple(10).Simple(11).EndMessage();  // a packet
  return builder.Build();
}

TEST_F(ReadoutTest, TheFilterKeepsOnlyWhatItAllowsAndCountsWhatItRemoved) {
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.mutable_packet_filter()->set_bytecode(ReadoutKeepTextAndSequenceFilter());
  ASSERT_TRUE(Enable(consumer_, config).ok());
  Commit({ReadoutProducerPacket("kept"), ReadoutProducerPacket("also kept")});
  const std::vector<std::string> packets = Read();

  uint64_t output_bytes = 0;
  for (const std::string& packet : packets) {
    output_bytes += packet.size();
    for (const ReadoutField& field : ReadoutFieldsOf(packet))
      EXPECT_TRUE(field.id == 10 || field.id == 11) << field.id;
  }
  EXPECT_EQ((std::vector<std::string>{"kept", "also kept"}), ReadoutProducerTexts(packets));
  TracingSession* session = Session();
  EXPECT_EQ(packets.size(), session->filter_input_packets);
  EXPECT_EQ(output_bytes, session->filter_output_bytes);
  EXPECT_GT(session->filter_input_bytes, session->filter_output_bytes);
  EXPECT_EQ(0u, session->filter_errors);
  // Only the producer packets came from a buffer: each lost its uid (2 bytes) and pid (3), and
  // the first its sequence-start loss mark (3).
  EXPECT_EQ((std::vector<uint64_t>{2 * 5 + 3}), session->filter_bytes_discarded_per_buffer);

  // The session's statistics report the same counters.
  const TraceStats stats = service_->SnapshotTraceStats(session);
  ASSERT_TRUE(stats.has_filter_stats());
  const TraceFilterStats& filter = stats.filter_stats();
  EXPECT_EQ(session->filter_input_packets, filter.input_packets());
  EXPECT_EQ(session->filter_input_bytes, filter.input_bytes());
  EXPECT_EQ(session->filter_output_bytes, filter.output_bytes());
  EXPECT_EQ(0u, filter.errors());
  EXPECT_EQ(session->filter_time_taken_ns, filter.time_taken_ns());
  EXPECT_EQ(session->filter_bytes_discarded_per_buffer, filter.bytes_discarded_per_buffer());
}

TEST_F(ReadoutTest, PacketsTheFilterCannotReadStayEmptyAndAreCounted) {
  // The filter reads packets as the trace's field 1: a field 1 of a packet declared nested
  // there and holding a broken length is an error, not a crash.
  filter_test::FilterBytecodeBuilder builder;
  builder.Nested(1, 1).EndMessage();
  builder.Nested(11, 1).EndMessage();
  TraceConfig config = MakeConfig(1, 64, {"ds"});
  config.mutable_packet_filter()->set_bytecode(builder.Build());
  ASSERT_TRUE(Enable(consumer_, config).ok());
  Commit({std::string("\x5a\x03\x5a\x09x", 5)});  // field 11 > field 11 claiming 9 bytes
  // The filter lets nothing of the service's packets through either: every packet is empty,
  // and only the broken one counts as an error.
  const std::vector<std::string> packets = Read();
  EXPECT_EQ(1u, Session()->filter_errors);
  EXPECT_EQ(packets.size(), Session()->filter_input_packets);
  for (const std::string& packet : packets)
    EXPECT_TRUE(packet.empty());
  EXPECT_EQ(1u, service_->SnapshotTraceStats(Session()).filter_stats().errors());
}

// Patch machines ---------------------------------------------------------------------------------

// A patch machine whose live state is one text field the test sets; its clone keeps the text
// of the moment it was made.
class ReadoutStateVm : public PatchVm {
 public:
  explicit ReadoutStateVm(const std::string* live) : live_(live) {}
  explicit ReadoutStateVm(std::string snapshot) : snapshot_(std::move(snapshot)) {}
  ApplyResult Apply(const uint8_t*, size_t) override { return {}; }
  std::unique_ptr<PatchVm> Clone() const override {
    return std::make_unique<ReadoutStateVm>(std::string(State()));
  }
  uint64_t MemoryUsage() const override { return 0; }
  void WriteVmState(ProtoMessage* message) const override { message->AppendString(1, State()); }

 private:
  const std::string& State() const { return live_ ? *live_ : snapshot_; }
  const std::string* live_ = nullptr;
  std::string snapshot_;
};

class ReadoutPatchVmTest : public ReadoutTest {
 protected:
  ReadoutPatchVmTest() {
    TracingServiceImpl::InitOpts opts;
    opts.patch_vm_factory = [this](const uint8_t*, size_t, uint64_t) {
      return std::unique_ptr<PatchVm>(new ReadoutStateVm(&live_state_));
    };
    Reset(std::move(opts));
    producer_ = ConnectProducer(&producer_client_, "prod");
    DataSourceDescriptor descriptor = Descriptor("ds");
    descriptor.mutable_patch_program()->add_instructions();
    producer_->RegisterDataSource(descriptor);
    consumer_ = ConnectConsumer(&reader_);
  }
  static TraceConfig VmConfig(int32_t buffer_kind) {
    TraceConfig config = MakeConfig(1, 64, {"ds"});
    config.mutable_buffers()->at(0).set_buffer_kind(buffer_kind);
    config.mutable_data_sources()
        ->at(0)
        .mutable_config()
        ->mutable_vm_settings()
        ->set_memory_limit_kb(48);
    return config;
  }
  // The state packets among |packets|: each machine entry's fields.
  static std::vector<std::vector<ReadoutField>> VmEntries(const std::vector<std::string>& packets,
                                                          int* state_packets) {
    std::vector<std::vector<ReadoutField>> entries;
    *state_packets = 0;
    for (const std::string& packet : packets) {
      const std::vector<ReadoutField> fields = ReadoutFieldsOf(packet);
      const std::optional<ReadoutField> states = FindReadoutField(fields, 125);
      if (!states)
        continue;
      ++*state_packets;
      EXPECT_EQ(1u, FindReadoutField(fields, 10)->value);  // the service's own sequence
      EXPECT_TRUE(FindReadoutField(fields, 3).has_value());
      for (const ReadoutField& entry : ReadoutFieldsOf(states->bytes)) {
        if (entry.id == 1)
          entries.push_back(ReadoutFieldsOf(entry.bytes));
      }
    }
    return entries;
  }
  std::string live_state_ = "before";
  ReadoutConsumer clone_reader_;
};

TEST_F(ReadoutPatchVmTest, EveryReadOutCarriesTheMachinesStateAndAClonesIsItsSnapshot) {
  ASSERT_TRUE(Enable(consumer_, VmConfig(1)).ok());
  int state_packets = 0;
  std::vector<std::vector<ReadoutField>> entries = VmEntries(Read(), &state_packets);
  EXPECT_EQ(1, state_packets);
  ASSERT_EQ(1u, entries.size());
  // Name, state, memory limit in KiB, the producers the program serves.
  ASSERT_EQ(4u, entries[0].size());
  EXPECT_EQ(1u, entries[0][0].id);
  EXPECT_EQ("ds", entries[0][0].bytes);
  EXPECT_EQ(2u, entries[0][1].id);
  EXPECT_EQ("before", ReadoutFieldsOf(entries[0][1].bytes)[0].bytes);
  EXPECT_EQ(3u, entries[0][2].id);
  EXPECT_EQ(48u, entries[0][2].value);
  EXPECT_EQ(4u, entries[0][3].id);
  EXPECT_EQ(producer_->id(), entries[0][3].value);

  // A clone snapshots the machine: it reads the state of that moment, the source the live one.
  ConsumerEndpointImpl* clone = ConnectConsumer(&clone_reader_);
  clone->CloneSession(Session()->id);
  runner_.RunUntilIdle();
  for (const testing::RecordingProducer::FlushRequest& flush : producer_client_.flushes)
    producer_->NotifyFlushComplete(flush.id);
  runner_.RunUntilIdle();
  ASSERT_NE(nullptr, SessionOf(clone));
  live_state_ = "after";
  clone->ReadBuffers();
  runner_.RunUntilIdle();
  entries = VmEntries(clone_reader_.AllPackets(), &state_packets);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("before", ReadoutFieldsOf(entries[0][1].bytes)[0].bytes);
  entries = VmEntries(Read(), &state_packets);
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("after", ReadoutFieldsOf(entries[0][1].bytes)[0].bytes);
}

TEST_F(ReadoutPatchVmTest, BuffersWithoutMachinesWriteNoStatePacket) {
  // A version-1 buffer takes no program; a version-2 one whose instance has no memory limit
  // gets none either.
  TraceConfig unlimited = MakeConfig(1, 64, {"ds"});
  unlimited.mutable_buffers()->at(0).set_buffer_kind(1);
  for (const TraceConfig& config : {VmConfig(0), unlimited}) {
    ASSERT_TRUE(Enable(consumer_, config).ok());
    int state_packets = 0;
    EXPECT_TRUE(VmEntries(Read(), &state_packets).empty());
    EXPECT_EQ(0, state_packets);
    consumer_->FreeBuffers();
    runner_.RunUntilIdle();
  }
}

// The service the in-process backend builds runs a producer's program on the buffer's own
// machine: a packet the version-2 buffer overwrites is folded into the state the read-out
// carries.
TEST_F(ReadoutTest, InProcessBackendServiceRunsProducersPatchPrograms) {
  using vm_test::kDst;
  using vm_test::kSrc;
  ResetToInProcessBackend();
  producer_ = ConnectProducer(&producer_client_, "prod");
  DataSourceDescriptor descriptor = Descriptor("ds");
  // Copies field 11 of a packet into field 5 of the state.
  const std::string program = vm_test::ProgramOf(
      {vm_test::SelectOf(kSrc, {vm_test::Step(11)},
                         {vm_test::SelectOf(kDst, {vm_test::Step(5)}, {vm_test::SetOp()}, true)})});
  ASSERT_TRUE(descriptor.mutable_patch_program()->ParseFromArray(program.data(), program.size()));
  producer_->RegisterDataSource(descriptor);
  consumer_ = ConnectConsumer(&reader_);
  TraceConfig config = MakeConfig(1, 4, {"ds"});
  config.mutable_buffers()->at(0).set_buffer_kind(1);
  config.mutable_data_sources()->at(0).mutable_config()->mutable_vm_settings()->set_memory_limit_kb(
      64);
  ASSERT_TRUE(Enable(consumer_, config).ok());

  Commit({ReadoutProducerPacket("kept")});
  for (int i = 0; i < 40; ++i)  // overwrites the first chunk; no field 11 for the program
    Commit({vm_test::BytesField(12, std::string(100, 'x'))});
  const std::vector<std::string> packets = Read();
  const std::vector<std::string> texts = ReadoutProducerTexts(packets);
  EXPECT_EQ(texts.end(), std::find(texts.begin(), texts.end(), "kept"));

  std::vector<std::string> states;
  for (const std::string& packet : packets) {
    const std::optional<ReadoutField> machines = FindReadoutField(ReadoutFieldsOf(packet), 125);
    if (!machines)
      continue;
    for (const ReadoutField& entry : ReadoutFieldsOf(machines->bytes)) {
      const std::optional<ReadoutField> state = FindReadoutField(ReadoutFieldsOf(entry.bytes), 2);
      if (entry.id == 1 && state)
        states.push_back(state->bytes);
    }
  }
  EXPECT_EQ(std::vector<std::string>{vm_test::BytesField(5, "kept")}, states);
}

// Into a file ----------------------------------------------------------------------------------

class ReadoutFileTest : public ReadoutTest {
 protected:
  void SetUp() override {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    static int counter = 0;
    path_ = std::string(dir, dir + wcslen(dir)) + "lumetra_readout_" +
            std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++) + ".trace";
  }
  void TearDown() override {
    ReadoutTest::TearDown();
    DeleteFileA(path_.c_str());
  }
  ScopedFile OpenOutput() { return FileOpen(path_, O_CREAT | O_TRUNC | O_RDWR | O_BINARY, 0600); }
  std::string FileContents() const {
    ScopedFile file = FileOpen(path_, O_RDONLY | O_BINARY);
    std::string bytes;
    char buffer[4096];
    int read;
    while ((read = _read(file.get(), buffer, sizeof(buffer))) > 0)
      bytes.append(buffer, static_cast<size_t>(read));
    return bytes;
  }
  // The packets of a trace file (field 1 of the trace); false when the file is not a
  // well-formed sequence of them.
  static bool PacketsOf(const std::string& file, std::vector<std::string>* packets) {
    ProtoDecoder decoder(file);
    for (Field field = decoder.ReadField(); field.valid(); field = decoder.ReadField()) {
      if (field.id() != 1 || field.type() != proto_utils::kWireLengthDelimited)
        return false;
      packets->push_back(field.as_std_string());
    }
    return decoder.bytes_left() == 0;
  }
  TraceConfig FileConfig(uint32_t period_ms = 1000, uint64_t max_size = 0) {
    TraceConfig config = MakeConfig(1, 256, {"ds"});
    config.set_write_into_file(true);
    config.set_file_write_period_ms(period_ms);
    if (max_size)
      config.set_max_file_size_bytes(max_size);
    return config;
  }

  std::string path_;
};

TEST_F(ReadoutFileTest, AFileSessionIsAWholeTraceThatProtocReads) {
  ASSERT_TRUE(service_->EnableTracing(consumer_, FileConfig(), OpenOutput()).ok());
  runner_.RunUntilIdle();
  Commit({ReadoutProducerPacket("first write")});
  runner_.AdvanceBy(1000);  // the first period-aligned write
  std::vector<std::string> packets;
  ASSERT_TRUE(PacketsOf(FileContents(), &packets));
  EXPECT_EQ((std::vector<std::string>{"first write"}), ReadoutProducerTexts(packets));

  Commit({ReadoutProducerPacket("at the end")});
  consumer_->DisableTracing();
  runner_.RunUntilIdle();
  EXPECT_EQ(TracingSession::DISABLED, Session()->state);
  EXPECT_FALSE(Session()->write_into_file());  // written out and closed
  const std::string file = FileContents();
  packets.clear();
  ASSERT_TRUE(PacketsOf(file, &packets));
  EXPECT_EQ((std::vector<std::string>{"first write", "at the end"}), ReadoutProducerTexts(packets));
  EXPECT_EQ(Session()->bytes_written_into_file, file.size());

  std::string decoded;
  ASSERT_TRUE(::testing_support::RunProtoc("--decode_raw", file, &decoded)) << decoded;
  // Packets are field 1 of the trace; among them the uuid, sync marker, clock snapshot,
  // configuration and statistics packets.
  EXPECT_EQ(0u, decoded.find("1 {\n")) << decoded;
  for (const char* kind : {"\n  89 {\n", "\n  36", "\n  6 {\n", "\n  33 {\n", "\n  35"})
    EXPECT_NE(std::string::npos, decoded.find(kind)) << kind << "\n" << decoded;
  EXPECT_NE(std::string::npos, decoded.find("11: \"at the end\"")) << decoded;

  // A consumer does not read a file session.
  EXPECT_TRUE(Read().empty());
}

TEST_F(ReadoutFileTest, TheMaximumFileSizeEndsTheSessionBeforeTheFileReachesIt) {
  // Room for the service's first packets and a few producer packets of 600 bytes.
  ASSERT_TRUE(service_->EnableTracing(consumer_, FileConfig(1000, 4000), OpenOutput()).ok());
  runner_.RunUntilIdle();
  for (int i = 0; i < 10; ++i)
    Commit({ReadoutProducerPacket(std::to_string(i) + std::string(600, '-'))});
  runner_.AdvanceBy(1000);
  EXPECT_EQ(TracingSession::DISABLED, Session()->state);
  EXPECT_EQ(1u, reader_.disabled.size());  // the consumer was told
  EXPECT_FALSE(Session()->write_into_file());
  const std::string file = FileContents();
  EXPECT_LT(file.size(), 4000u);
  // It stopped only at a packet that did not fit: a producer packet takes 614 bytes in the file.
  EXPECT_GE(file.size() + 614, 4000u);
  std::vector<std::string> packets;
  ASSERT_TRUE(PacketsOf(file, &packets));
  const std::vector<std::string> texts = ReadoutProducerTexts(packets);
  ASSERT_FALSE(texts.empty());
  EXPECT_LT(texts.size(), 10u);
  for (size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(std::to_string(i), texts[i].substr(0, 1));
  // Nothing is written after the stop.
  Commit({ReadoutProducerPacket("late")});
  runner_.AdvanceBy(5000);
  EXPECT_EQ(file, FileContents());
}

TEST_F(ReadoutFileTest, AFailedWriteEndsTheFileLikeAFullOne) {
  // A descriptor the service cannot write to.
  ASSERT_TRUE(OpenOutput());
  ScopedFile read_only = FileOpen(path_, O_RDONLY | O_BINARY);
  ASSERT_TRUE(service_->EnableTracing(consumer_, FileConfig(), std::move(read_only)).ok());
  runner_.RunUntilIdle();
  Commit({ReadoutProducerPacket("never written")});
  runner_.AdvanceBy(1000);
  EXPECT_EQ(TracingSession::DISABLED, Session()->state);
  EXPECT_EQ(1u, reader_.disabled.size());
  EXPECT_FALSE(Session()->write_into_file());
  EXPECT_EQ(0u, Session()->bytes_written_into_file);
  EXPECT_EQ("", FileContents());
}

TEST_F(ReadoutFileTest, LongWritePeriodsFlushTheProducersBeforeEachWrite) {
  // Periods above 5 s flush before each write instead of flushing periodically.
  ASSERT_TRUE(service_->EnableTracing(consumer_, FileConfig(6000), OpenOutput()).ok());
  runner_.RunUntilIdle();
  for (int write = 0; write < 2; ++write) {
    SCOPED_TRACE(write);
    runner_.AdvanceBy(6000 - clock_.now_ms % 6000);
    ASSERT_EQ(1u, producer_client_.flushes.size());
    EXPECT_EQ(kFlushPeriodic, producer_client_.flushes[0].flags);
    const std::string before = FileContents();
    // The producer answers with its data; the write follows the flush.
    Commit({ReadoutProducerPacket("write " + std::to_string(write))});
    CommitDataRequest answer;
    answer.set_flush_request_id(producer_client_.flushes[0].id);
    producer_client_.flushes.clear();
    producer_->CommitData(answer, nullptr);
    runner_.RunUntilIdle();
    std::vector<std::string> packets;
    ASSERT_TRUE(PacketsOf(FileContents(), &packets));
    EXPECT_EQ("write " + std::to_string(write), ReadoutProducerTexts(packets).back());
    EXPECT_GT(FileContents().size(), before.size());
  }
}

TEST_F(ReadoutFileTest, AFileSessionWaitingForItsTriggerWritesNothing) {
  TraceConfig config = FileConfig();
  config.mutable_trigger_config()->set_trigger_mode(1);  // start tracing
  config.mutable_trigger_config()->set_trigger_timeout_ms(60000);
  config.mutable_trigger_config()->add_triggers()->set_name("t");
  ASSERT_TRUE(service_->EnableTracing(consumer_, config, OpenOutput()).ok());
  service_->StartTracing(consumer_->tracing_session_id());
  runner_.RunUntilIdle();
  Commit({ReadoutProducerPacket("unread")});
  runner_.AdvanceBy(3000);
  consumer_->DisableTracing();
  runner_.RunUntilIdle();
  EXPECT_EQ("", FileContents());
}

// Freeing ----------------------------------------------------------------------------------

TEST_F(ReadoutTest, FreeingAStartedSessionStopsItReleasesItsBuffersAndForgetsIt) {
  TraceConfig config = MakeConfig(2, 64, {"ds"});
  config.set_duration_ms(5000);
  ASSERT_TRUE(Enable(consumer_, config).ok());
  const uint64_t id = consumer_->tracing_session_id();
  const std::vector<BufferID> buffers = Session()->buffers_index;
  ASSERT_EQ(1u, producer_->allowed_target_buffers().count(buffers[0]));
  ASSERT_EQ(1u, producer_client_.starts.size());

  service_->FreeBuffers(id, "gone for good");
  runner_.RunUntilIdle();
  EXPECT_EQ(nullptr, service_->GetTracingSession(id));
  EXPECT_EQ((std::vector<std::string>{"gone for good"}), reader_.disabled);
  EXPECT_EQ(producer_client_.starts, producer_client_.stops);
  EXPECT_EQ(0u, service_->num_buffers());
  EXPECT_TRUE(producer_->allowed_target_buffers().empty());
  // A chunk for the freed buffer is refused and counted; the duration timer finds nothing.
  const uint64_t discarded = service_->chunks_discarded();
  CommitDataRequest late;
  ChunkToMove* move = late.add_chunks_to_move();
  move->set_page(0);
  move->set_target_buffer(buffers[0]);
  move->set_data(std::string(8, '\0') + "\x01x");
  producer_->CommitData(late, nullptr);
  EXPECT_EQ(discarded + 1, service_->chunks_discarded());
  runner_.AdvanceBy(10000);
  EXPECT_EQ(1u, reader_.disabled.size());

  // The endpoint forgets the freed session and may start another.
  consumer_->FreeBuffers();
  ASSERT_TRUE(Enable(consumer_, MakeConfig(2, 64, {"ds"})).ok());
  EXPECT_EQ(2u, service_->num_buffers());
}

// Incremental state ------------------------------------------------------------------------

class IncrementalStateClearingTest : public testing::TracingServiceTest {};

TEST_F(IncrementalStateClearingTest, EachProducerIsAskedOnEveryPeriodUntilTheSessionStops) {
  std::vector<testing::RecordingProducer*> clients;
  for (const char* name : {"a", "b", "keeper"}) {
    testing::RecordingProducer& client = NewProducerClient();
    clients.push_back(&client);
    DataSourceDescriptor descriptor = Descriptor(name[0] == 'k' ? "keeps" : "clears");
    descriptor.set_clears_incremental_state(name[0] != 'k');
    ConnectProducer(&client, name)->RegisterDataSource(descriptor);
  }
  ConsumerEndpointImpl* consumer = ConnectConsumer(&NewConsumerClient());
  TraceConfig config = MakeConfig(1, 64, {"clears", "keeps"});
  config.mutable_incremental_state_clearing()->set_period_ms(300);
  ASSERT_TRUE(Enable(consumer, config).ok());
  runner_.AdvanceBy(299 - clock_.now_ms % 300);
  EXPECT_TRUE(clients[0]->clears.empty());  // the first run only armed the timer
  runner_.AdvanceBy(1);                     // a whole multiple of the period
  for (int period = 1; period <= 3; ++period) {
    SCOPED_TRACE(period);
    EXPECT_EQ(static_cast<size_t>(period), clients[0]->clears.size());
    EXPECT_EQ(static_cast<size_t>(period), clients[1]->clears.size());
    ASSERT_FALSE(clients[1]->clears.empty());
    EXPECT_EQ(1u, clients[1]->clears.back().size());  // its own instance only
    runner_.AdvanceBy(300);
  }
  EXPECT_TRUE(clients[2]->clears.empty());  // no instance that clears: never asked

  consumer->DisableTracing();
  runner_.RunUntilIdle();
  const size_t asked = clients[0]->clears.size();
  runner_.AdvanceBy(3000);
  EXPECT_EQ(asked, clients[0]->clears.size());
}

// Configuration changes --------------------------------------------------------------------

class ChangeTraceConfigTest : public testing::TracingServiceTest {};

TEST_F(ChangeTraceConfigTest, WiderProducerFiltersAddInstancesButNeverASecondOne) {
  testing::RecordingProducer& foo_client = NewProducerClient();
  testing::RecordingProducer& bar_client = NewProducerClient();
  ProducerEndpointImpl* foo = ConnectProducer(&foo_client, "foo");
  ProducerEndpointImpl* bar = ConnectProducer(&bar_client, "bar");
  foo->RegisterDataSource(Descriptor("ds"));
  bar->RegisterDataSource(Descriptor("ds"));
  foo->RegisterDataSource(Descriptor("other"));
  ConsumerEndpointImpl* consumer = ConnectConsumer(&NewConsumerClient());
  TraceConfig config = MakeConfig(1, 64, {"ds", "other"});
  config.mutable_data_sources()->at(0).add_producer_name_filter("foo");
  ASSERT_TRUE(Enable(consumer, config).ok());
  ASSERT_EQ(2u, foo_client.starts.size());  // ds and other
  ASSERT_TRUE(bar_client.starts.empty());

  // The new config widens "ds" to b.* and leaves "other" out (logged, "ds" still changes).
  TraceConfig wider = MakeConfig(1, 64, {"ds"});
  wider.mutable_data_sources()->at(0).add_producer_name_regex_filter("b.*");
  consumer->ChangeTraceConfig(wider);
  runner_.RunUntilIdle();
  EXPECT_EQ(1u, bar_client.setups.size());
  EXPECT_EQ(1u, bar_client.starts.size());
  EXPECT_EQ(2u, foo_client.setups.size());  // no second "ds" instance for foo
  EXPECT_EQ(3u, SessionOf(consumer)->data_source_instances.size());
  EXPECT_EQ((std::vector<std::string>{"b.*"}),
            SessionOf(consumer)->config.data_sources()[0].producer_name_regex_filter());
  EXPECT_TRUE(SessionOf(consumer)->config.data_sources()[0].producer_name_filter().empty());

  // A stopped session is not changed.
  consumer->DisableTracing();
  runner_.RunUntilIdle();
  testing::RecordingProducer& baz_client = NewProducerClient();
  ConnectProducer(&baz_client, "baz")->RegisterDataSource(Descriptor("ds"));
  consumer->ChangeTraceConfig(wider);
  runner_.RunUntilIdle();
  EXPECT_TRUE(baz_client.setups.empty());
}

}  // namespace
}  // namespace lumetra
