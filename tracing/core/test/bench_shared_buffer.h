// File: tracing/core/test/bench_shared_buffer.h
//
// The world of the producer-side benchmarks: a 1 MiB shared buffer with an arbiter of 4 KiB
// pages whose committed chunks a stand-in service frees at once, and whose posted work runs
// at once on the posting thread, so a benchmark measures the writing alone. Header-only; for
// benchmarks.
//
//   BenchSharedBuffer* buffer = new BenchSharedBuffer;  // kept for the process
//   std::unique_ptr<TraceWriter> writer =
//       buffer->arbiter.CreateTraceWriter(1, BufferExhaustedPolicy::kStall);
//
// Thread-safety: the arbiter's; writers may write from several threads.

#ifndef TRACING_CORE_TEST_BENCH_SHARED_BUFFER_H_
#define TRACING_CORE_TEST_BENCH_SHARED_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <utility>

#include "tracing/base/paged_memory.h"
#include "tracing/base/task_runner.h"
#include "tracing/core/producer_endpoint.h"
#include "tracing/core/shared_memory_abi.h"
#include "tracing/core/shared_memory_arbiter.h"

namespace lumetra {
namespace bench {

// Runs posted work at once on the posting thread.
class InlineRunner : public TracingTaskRunner {
 public:
  void PostTask(std::function<void()> task) override { task(); }
  void PostDelayedTask(std::function<void()> task, uint32_t) override { task(); }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  bool RunsTasksOnCurrentThread() const override { return true; }
};

// Plays a service that reads every committed chunk at once.
class FreeingEndpoint : public ProducerEndpoint {
 public:
  void RegisterTraceWriter(uint32_t, uint32_t) override {}
  void UnregisterTraceWriter(uint32_t) override {}
  void CommitData(const CommitDataRequest& request, std::function<void()> callback) override {
    for (const ChunkToMove& move : request.chunks_to_move()) {
      SharedMemoryABI::Chunk chunk = abi->AcquireChunkForReading(move.page(), move.chunk());
      if (chunk.is_valid())
        abi->ReleaseChunkAsFree(std::move(chunk));
    }
    if (callback)
      callback();
  }
  SharedMemoryABI* abi = nullptr;
};

struct BenchSharedBuffer {
  static constexpr size_t kSize = 1024 * 1024;

  BenchSharedBuffer()
      : memory(PagedMemory::Allocate(kSize, 0)),
        arbiter(memory.Get(), kSize, SharedMemoryABI::ShmemMode::kDefault, 4096, &endpoint,
                &runner) {
    endpoint.abi = arbiter.shmem_abi_for_testing();
  }

  InlineRunner runner;
  FreeingEndpoint endpoint;
  PagedMemory memory;
  SharedMemoryArbiterImpl arbiter;
};

}  // namespace bench
}  // namespace lumetra

#endif  // TRACING_CORE_TEST_BENCH_SHARED_BUFFER_H_
