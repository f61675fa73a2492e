// File: tracing/core/test/fake_producer.h
//
// Test doubles for the producer side: a task runner whose tasks the test runs, and a producer
// endpoint that plays the service: it copies every committed chunk out of the shared buffer
// (taking it for reading and freeing it), applies size patches to the copies, and reassembles
// each writer's packets from its fragments. Header-only; for tests.

#ifndef TRACING_CORE_TEST_FAKE_PRODUCER_H_
#define TRACING_CORE_TEST_FAKE_PRODUCER_H_

#include <windows.h>
#include <string.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tracing/base/task_runner.h"
#include "tracing/core/producer_endpoint.h"
#include "tracing/core/shared_memory_abi.h"

namespace lumetra {
namespace testing_support {

// Holds posted tasks in posting order until the test calls RunUntilIdle; each task's delay is
// recorded for inspection but never waited on, so a delayed task runs as soon as it reaches the
// front of the queue.
class ManualTaskRunner : public TracingTaskRunner {
 public:
  // Only the constructing thread counts as the runner's thread, so RunsTasksOnCurrentThread is
  // false on every other thread.
  ManualTaskRunner() : thread_id_(GetCurrentThreadId()) {}
  // An immediate post is recorded with delay 0, which is how PendingDelays tells it apart from a
  // delayed one.
  void PostTask(std::function<void()> task) override { PostDelayedTask(std::move(task), 0); }
  void PostDelayedTask(std::function<void()> task, uint32_t delay_ms) override {
    std::lock_guard<std::mutex> hold(lock_);
    tasks_.emplace_back(std::move(task), delay_ms);
  }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  bool RunsTasksOnCurrentThread() const override { return GetCurrentThreadId() == thread_id_; }

  // Runs tasks (also those they post) until none is left; returns how many ran.
  int RunUntilIdle() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (tasks_.empty())
          return ran;
        // The task leaves the queue under the lock but runs outside it, so a task that posts again
        // does not deadlock; the tasks it posts join the back of the queue and run within this
        // same call.
        task = std::move(tasks_.front().first);
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }
  // Delays of the queued tasks, front first; for example {0, 100} means an immediate task is
  // queued ahead of one posted with a 100 ms delay.
  std::vector<uint32_t> PendingDelays() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint32_t> delays;
    for (const auto& task : tasks_)
      delays.push_back(task.second);
    return delays;
  }

 private:
  DWORD thread_id_;
  std::mutex lock_;
  std::deque<std::pair<std::function<void()>, uint32_t>> tasks_;
};

class FakeProducerEndpoint : public ProducerEndpoint {
 public:
  struct StoredChunk {
    uint16_t writer_id = 0;
    uint32_t chunk_id = 0;
    // The raw 16-bit packets word of the chunk header: Packets() reads the fragment count from its
    // low 10 bits and the continuation flags from the bits above.
    uint16_t packets = 0;
    uint32_t target_buffer = 0;
    std::string payload;  // the bytes after the chunk header
  };

  // The ABI may be set later, but it must be set before any commit moves a chunk without inline
  // data, because such chunks are read from the shared buffer through it.
  explicit FakeProducerEndpoint(SharedMemoryABI* abi = nullptr) : abi_(abi) {}
  void set_abi(SharedMemoryABI* abi) { abi_ = abi; }

  void RegisterTraceWriter(uint32_t writer_id, uint32_t target_buffer) override {
    registered[writer_id] = target_buffer;
  }
  void UnregisterTraceWriter(uint32_t writer_id) override {
    registered.erase(writer_id);
    unregistered.push_back(writer_id);
  }
  void CommitData(const CommitDataRequest& request, std::function<void()> callback) override {
    // Each request is kept whole, so tests can check how commits were batched as well as the
    // chunks copied out of them.
    requests.push_back(request);
    for (const ChunkToMove& move : request.chunks_to_move()) {
      StoredChunk stored;
      std::string bytes;
      // Chunks that carry inline data are taken from the request. Others are read out of the
      // shared buffer and released as free at once, so the writer can reuse that space.
      if (move.has_data()) {
        bytes = move.data();
      } else {
        SharedMemoryABI::Chunk chunk = abi_->AcquireChunkForReading(move.page(), move.chunk());
        // A chunk that cannot be taken for reading is counted and skipped; the rest of the commit
        // still goes on.
        if (!chunk.is_valid()) {
          ++unreadable_chunks;
          continue;
        }
        bytes.assign(reinterpret_cast<const char*>(chunk.begin()), chunk.size());
        abi_->ReleaseChunkAsFree(std::move(chunk));
      }
      if (bytes.size() < SharedMemoryABI::kChunkHeaderSize) {
        ++unreadable_chunks;
        continue;
      }
      // Header fields are copied at fixed byte offsets in host order: chunk id from bytes 0-3,
      // writer id from 4-5, packets word from 6-7.
      memcpy(&stored.chunk_id, bytes.data(), 4);
      memcpy(&stored.writer_id, bytes.data() + 4, 2);
      memcpy(&stored.packets, bytes.data() + 6, 2);
      stored.target_buffer = move.target_buffer();
      stored.payload = bytes.substr(SharedMemoryABI::kChunkHeaderSize);
      chunks.push_back(std::move(stored));
    }
    // Patches are flattened into one list in arrival order, with the writer id narrowed to 16 bits
    // to match the chunk records.
    for (const ChunkToPatch& entry : request.chunks_to_patch()) {
      for (const ChunkPatch& patch : entry.patches())
        patches.push_back({static_cast<uint16_t>(entry.writer_id()), entry.chunk_id(),
                           patch.offset(), patch.data()});
    }
    // The callback runs before CommitData returns, so a flush completes synchronously in tests.
    if (callback)
      callback();
  }

  // Every writer's packets in order, after applying the patches received so far. A fragment
  // whose size says it was dropped ends its packet unfinished; such packets are left out.
  std::map<uint16_t, std::vector<std::string>> Packets() {
    // Chunks are grouped per writer in commit order, not sorted by chunk id, so reassembly relies
    // on each writer's chunks arriving in sequence.
    std::map<uint16_t, std::vector<StoredChunk*>> by_writer;
    for (StoredChunk& chunk : chunks)
      by_writer[chunk.writer_id].push_back(&chunk);
    // Patches change the stored copies themselves, writing 4 bytes at an offset counted from the
    // payload start. A patch that would run past the payload is ignored, and a later patch at the
    // same offset overwrites an earlier one.
    for (const PatchRecord& patch : patches) {
      for (StoredChunk* chunk : by_writer[patch.writer_id]) {
        if (chunk->chunk_id == patch.chunk_id && patch.offset + 4 <= chunk->payload.size())
          memcpy(&chunk->payload[patch.offset], patch.data.data(), 4);
      }
    }
    std::map<uint16_t, std::vector<std::string>> packets;
    for (auto& [writer, list] : by_writer) {
      std::string pending;
      bool have_pending = false;
      for (StoredChunk* chunk : list) {
        // The writer's IncrementPacketCount uses the same split: count in the low 10 bits, flags
        // above.
        const uint16_t count = chunk->packets & 0x3FF;
        const uint8_t flags = static_cast<uint8_t>(chunk->packets >> 10);
        const std::string& p = chunk->payload;
        size_t pos = 0;
        // Stops early when the count claims more fragments than the payload holds.
        for (uint16_t i = 0; i < count && pos < p.size(); ++i) {
          uint32_t size;
          const uint8_t b0 = static_cast<uint8_t>(p[pos]);
          // A first byte below 0x80 is the whole size; otherwise four bytes hold 7 bits each.
          // Example: bytes C8 81 80 00 give 0x48 + (1 << 7) = 200, and the fragment starts 4 bytes
          // later.
          if (b0 < 0x80) {
            size = b0;
            pos += 1;
          } else {
            size = (b0 & 0x7F) | ((static_cast<uint8_t>(p[pos + 1]) & 0x7F) << 7) |
                   ((static_cast<uint8_t>(p[pos + 2]) & 0x7F) << 14) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(p[pos + 3])) << 21);
            pos += 4;
          }
          // A drop marker discards whatever this writer had pending, together with the rest of
          // this chunk.
          if (size == SharedMemoryABI::kPacketSizeDropPacket) {
            have_pending = false;
            pending.clear();
            break;
          }
          std::string fragment = p.substr(pos, size);
          pos += size;
          const bool continues_from_prev =
              i == 0 && (flags & SharedMemoryABI::kFirstPacketContinuesFromPrevChunk);
          const bool continues_on_next =
              i + 1 == count && (flags & SharedMemoryABI::kLastPacketContinuesOnNextChunk);
          // A continuation is appended to the pending head; with no head pending, the tail alone
          // starts a new packet.
          if (continues_from_prev && have_pending)
            pending += fragment;
          else
            pending = fragment;
          have_pending = true;
          if (!continues_on_next) {
            // An empty tail that only continued an earlier fragment is not reported as a packet of
            // its own.
            if (!pending.empty() || !continues_from_prev)
              packets[writer].push_back(pending);
            pending.clear();
            have_pending = false;
          }
        }
      }
    }
    // Empty fragments that only honour an inflated count are not packets.
    for (auto& [writer, list] : packets) {
      // The zero-size fragment that ReturnChunk writes for an inflated count shows up here as an
      // empty string.
      std::vector<std::string> kept;
      for (std::string& packet : list) {
        if (!packet.empty())
          kept.push_back(std::move(packet));
      }
      list = std::move(kept);
    }
    return packets;
  }

  struct PatchRecord {
    uint16_t writer_id;
    uint32_t chunk_id;
    uint32_t offset;
    std::string data;
  };

  std::map<uint32_t, uint32_t> registered;
  std::vector<uint32_t> unregistered;
  std::vector<CommitDataRequest> requests;
  std::vector<StoredChunk> chunks;
  std::vector<PatchRecord> patches;
  int unreadable_chunks = 0;

 private:
  SharedMemoryABI* abi_;
};

}  // namespace testing_support
}  // namespace lumetra

#endif  // TRACING_CORE_TEST_FAKE_PRODUCER_H_
