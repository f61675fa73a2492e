// File: tracing/core/trace_writer.h
//
// Writers of trace packets into a producer's shared buffer. `TraceWriterImpl` writes each
// packet as fragments behind 4-byte size fields into chunks it takes from the arbiter; a packet
// that does not fit continues in the writer's next chunk, and size fields left in an earlier
// chunk are completed through patches. Without a chunk it drops data and marks the loss in the
// next packet it writes (field 42). `NullTraceWriter` discards everything.
//
//   std::unique_ptr<TraceWriter> writer = arbiter->CreateTraceWriter(1, kDrop);
//   PacketHandle packet = writer->BeginPacket();
//   packet->AppendVarInt(8, timestamp);
//   packet.Finish();
//
// Thread-safety: a writer is used by one thread at a time.

#ifndef TRACING_CORE_TRACE_WRITER_H_
#define TRACING_CORE_TRACE_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "tracing/client/trace_writer_base.h"
#include "tracing/core/shared_memory_abi.h"
#include "tracing/encoding/chunked_stream_writer.h"
#include "tracing/encoding/proto_message.h"
#include "tracing/encoding/scattered_heap_buffer.h"

namespace lumetra {

class SharedMemoryArbiterImpl;

enum class BufferExhaustedPolicy : uint32_t {
  kStall = 0,         // wait; fatal when the wait exceeds its bound
  kDrop = 1,          // never wait
  kStallThenDrop = 2  // wait, then drop
};

// One size field a writer left in a chunk it handed over; ready once its first byte is
// non-zero (a written 4-byte length always has 0x80 there).
struct Patch {
  Patch(uint32_t chunk_id, uint16_t offset) : chunk_id(chunk_id), offset(offset) {}
  bool is_ready() const { return size_field[0] != 0; }
  uint32_t chunk_id;
  uint16_t offset;  // from the first byte after the chunk header
  uint8_t size_field[4] = {0, 0, 0, 0};
  Patch* next = nullptr;
};

// A writer's patches in creation order.
class PatchList {
 public:
  PatchList() = default;
  ~PatchList() { Clear(); }
  PatchList(const PatchList&) = delete;
  PatchList& operator=(const PatchList&) = delete;

  Patch* emplace_back(uint32_t chunk_id, uint16_t offset);
  void pop_front();
  Patch* front() const { return head_; }
  bool empty() const { return head_ == nullptr; }
  void Clear();

 private:
  Patch* head_ = nullptr;
  Patch* tail_ = nullptr;
};

// A writer of the producer side: the client's writer interface plus its id in the buffer.
class TraceWriter : public TraceWriterBase {
 public:
  virtual uint16_t WriterId() const = 0;
};

class TraceWriterImpl : public TraceWriter,
                        public FinalizationListener,
                        public StreamWriterDelegate {
 public:
  // Field 42: packets were lost before this one; field 87: the writer's first packet.
  static constexpr uint32_t kPreviousPacketDroppedFieldId = 42;
  static constexpr uint32_t kFirstPacketOnSequenceFieldId = 87;
  static constexpr uint16_t kMaxPacketsPerChunk = 1022;

  TraceWriterImpl(SharedMemoryArbiterImpl* arbiter, uint16_t id, uint32_t target_buffer,
                  BufferExhaustedPolicy policy);
  ~TraceWriterImpl() override;

  PacketHandle BeginPacket() override;
  void FinalizeCurrentPacket() override;
  void Flush(std::function<void()> callback = nullptr) override;
  uint64_t BytesWritten() const override { return stream_writer_.written(); }
  uint64_t DropCount() const override { return drop_count_; }
  uint16_t WriterId() const override { return id_; }

  // FinalizationListener:
  void OnFinalized(ProtoMessage* message) override;
  // StreamWriterDelegate:
  ContiguousMemoryRange GetNewBuffer() override;
  uint8_t* AnnotatePatch(uint8_t* size_field) override;

  bool is_dropping_for_testing() const { return drop_packets_; }

 private:
  void CloseSizeField();
  void ReturnChunk();
  void IncrementPacketCount();
  ContiguousMemoryRange ScratchRange();
  Patch* AddPatch(uint8_t* size_field);

  SharedMemoryArbiterImpl* arbiter_;
  uint16_t id_;
  uint32_t target_buffer_;
  BufferExhaustedPolicy policy_;
  uint32_t next_chunk_id_ = 0;
  SharedMemoryABI::Chunk cur_chunk_;
  ChunkedStreamWriter stream_writer_;
  ProtoMessage cur_packet_;
  ProtoMessageArena arena_;
  uint8_t* cur_fragment_start_ = nullptr;
  bool fragmenting_packet_ = false;
  bool reached_max_packets_per_chunk_ = false;
  bool drop_packets_ = false;
  bool retry_new_chunk_after_packet_ = false;
  bool cur_chunk_packet_count_inflated_ = false;
  uint8_t* cur_fragment_size_field_ = nullptr;
  PatchList patch_list_;
  bool first_packet_on_sequence_ = true;
  uint64_t drop_count_ = 0;
  uint8_t scratch_[1024];
};

class NullTraceWriter : public TraceWriter {
 public:
  NullTraceWriter();
  ~NullTraceWriter() override;
  PacketHandle BeginPacket() override;
  void FinalizeCurrentPacket() override;
  void Flush(std::function<void()> callback = nullptr) override;
  uint64_t BytesWritten() const override { return 0; }
  uint64_t DropCount() const override { return 0; }
  uint16_t WriterId() const override { return 0; }

 private:
  FixedHeapBuffer buffer_;
  ChunkedStreamWriter stream_writer_;
  ProtoMessage cur_packet_;
  ProtoMessageArena arena_;
};

}  // namespace lumetra

#endif  // TRACING_CORE_TRACE_WRITER_H_
