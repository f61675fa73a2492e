// File: tracing/service/test/chunk_builder.h
//
// Test helpers for trace buffers: chunk payloads built from fragments, a reader that drains
// one read pass into plain values, and the fixture of the buffers' tests.
//
// Thread-safety: none.

#ifndef TRACING_SERVICE_TEST_CHUNK_BUILDER_H_
#define TRACING_SERVICE_TEST_CHUNK_BUILDER_H_

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "tracing/service/trace_buffer.h"

namespace lumetra {
namespace testing {

// A chunk payload: each fragment as its size varint, then its bytes.
inline std::vector<uint8_t> Payload(const std::vector<std::string>& fragments) {
  std::vector<uint8_t> out;
  for (const std::string& fragment : fragments) {
    uint64_t size = fragment.size();
    do {
      uint8_t byte = size & 0x7F;
      size >>= 7;
      out.push_back(size ? byte | 0x80 : byte);
    } while (size);
    out.insert(out.end(), fragment.begin(), fragment.end());
  }
  return out;
}

struct ReadPacket {
  std::string bytes;
  size_t slices = 0;
  uint16_t producer_id = 0;
  uint16_t writer_id = 0;
  bool previous_dropped = false;
};

// One read pass: every packet the buffer yields, in order.
inline std::vector<ReadPacket> ReadPass(TraceBuffer* buffer) {
  std::vector<ReadPacket> packets;
  buffer->StartRead();
  for (;;) {
    TracePacket packet;
    SequenceProperties properties;
    bool dropped = false;
    if (!buffer->ReadNextPacket(&packet, &properties, &dropped))
      break;
    ReadPacket read;
    packet.CopyInto(&read.bytes);
    read.slices = packet.slices().size();
    read.producer_id = properties.producer_id;
    read.writer_id = properties.writer_id;
    read.previous_dropped = dropped;
    packets.push_back(read);
  }
  return packets;
}

inline std::vector<std::string> Bytes(const std::vector<ReadPacket>& packets) {
  std::vector<std::string> out;
  for (const ReadPacket& packet : packets)
    out.push_back(packet.bytes);
  return out;
}

// One writer's chunk as a producer would commit it: a fixed-capacity payload.
struct WriterChunk {
  uint16_t writer_id;
  uint32_t chunk_id;
  std::vector<uint8_t> payload;
  std::vector<size_t> fragment_ends;  // payload offset after each fragment
  uint8_t flags = 0;
};

inline void AppendFragment(WriterChunk* chunk, const std::string& bytes) {
  size_t size = bytes.size();
  do {
    uint8_t byte = size & 0x7F;
    size >>= 7;
    chunk->payload.push_back(size ? byte | 0x80 : byte);
  } while (size);
  chunk->payload.insert(chunk->payload.end(), bytes.begin(), bytes.end());
  chunk->fragment_ends.push_back(chunk->payload.size());
}

// Splits |packets| into chunks of |capacity| payload bytes the way a trace writer does,
// fragmenting packets across chunk boundaries.
inline std::vector<WriterChunk> ChunkPackets(uint16_t writer_id, uint32_t first_id,
                                             const std::vector<std::string>& packets,
                                             size_t capacity) {
  std::vector<WriterChunk> chunks;
  chunks.push_back({writer_id, first_id, {}, {}, 0});
  for (const std::string& packet : packets) {
    size_t done = 0;
    while (done < packet.size()) {
      WriterChunk* chunk = &chunks.back();
      const size_t space = capacity - chunk->payload.size();
      if (space < 4) {
        chunks.push_back({writer_id, chunk->chunk_id + 1, {}, {}, 0});
        if (done > 0)
          chunks.back().flags |= kContinuesFromPrevious;
        continue;
      }
      const size_t take = std::min(packet.size() - done, space - 2);
      AppendFragment(chunk, packet.substr(done, take));
      done += take;
      if (done < packet.size()) {
        chunk->flags |= kContinuesOnNext;
        chunks.push_back({writer_id, chunk->chunk_id + 1, {}, {}, kContinuesFromPrevious});
      }
    }
  }
  for (WriterChunk& chunk : chunks)
    chunk.payload.resize(capacity, 0);
  return chunks;
}

// A test fixture around one trace buffer of type |Buffer| (a class with a static Create of
// (size, policy, extra arguments...)): chunks are copied in from producers with a fixed
// client identity, fragments given as strings.
template <typename Buffer>
class TraceBufferTest : public ::testing::Test {
 protected:
  template <typename... Extra>
  void Create(size_t size, TraceBuffer::OverwritePolicy policy = TraceBuffer::kOverwrite,
              Extra&&... extra) {
    buffer_ = Buffer::Create(size, policy, std::forward<Extra>(extra)...);
    ASSERT_TRUE(buffer_);
  }
  void Copy(uint16_t producer, uint16_t writer, uint32_t chunk_id,
            const std::vector<std::string>& fragments, uint8_t flags = 0, bool complete = true) {
    const std::vector<uint8_t> payload = Payload(fragments);
    buffer_->CopyChunk(producer, ClientIdentity{1000, 42, 0}, writer, chunk_id,
                       static_cast<uint16_t>(fragments.size()), flags, complete, payload.data(),
                       payload.size());
  }
  TraceBufferStats Stats() const { return buffer_->Stats(); }

  std::unique_ptr<Buffer> buffer_;
};

}  // namespace testing
}  // namespace lumetra

#endif  // TRACING_SERVICE_TEST_CHUNK_BUILDER_H_
