/*
 * A process-wide ring of metatrace records with lock-free appends: each appender reserves a slot
 * by bumping the write index. The first append that finds half the ring unread posts DrainTask to
 * the runner set by SetDrainTarget. DrainTask runs the read callback, which advances the read
 * index, and then clears the request so that the next half-full ring posts again.
 */
#include "tracing/base/metatrace.h"

#include <mutex>

namespace lumetra {
namespace metatrace {

std::atomic<uint32_t> g_enabled_tags{0};

namespace {

struct MetatraceState {
  std::mutex lock;
  TracingTaskRunner* task_runner = nullptr;
  std::function<void()> read_callback;
};

MetatraceState& State() {
  // The state is never deleted, so it outlives static destruction and late appends can still use
  // it.
  static MetatraceState* state = new MetatraceState();
  return *state;
}

}  // namespace

RingBuffer& RingBuffer::Get() {
  static RingBuffer* ring = new RingBuffer();
  return *ring;
}

Record* RingBuffer::AppendNewRecord() {
  const uint64_t old = write_index_.fetch_add(1, std::memory_order_acq_rel);
  const uint64_t pending = old - read_index_.load(std::memory_order_acquire);
  // The append that finds 2048 records unread requests a drain, and the compare-exchange lets only
  // one appender post until DrainTask clears the flag. The flag is set even when there is no
  // runner, and then it stays set.
  if (pending > kCapacity / 2 - 1) {
    bool expected = false;
    if (drain_requested_.compare_exchange_strong(expected, true)) {
      MetatraceState& state = State();
      std::lock_guard<std::mutex> hold(state.lock);
      if (state.task_runner)
        state.task_runner->PostTask(DrainTask);
    }
  }
  // A full ring (4096 unread) takes back the increment, so the write index stays at the last real
  // slot, and hands out the scratch record.
  if (pending > kCapacity - 1) {
    has_overruns_.store(true, std::memory_order_relaxed);
    write_index_.fetch_sub(1, std::memory_order_acq_rel);
    return &scratch_record_;
  }
  return &records_[old % kCapacity];
}

void RingBuffer::ResetForTesting() {
  write_index_ = 0;
  read_index_ = 0;
  drain_requested_ = false;
  has_overruns_ = false;
}

void SetDrainTarget(TracingTaskRunner* task_runner, std::function<void()> read_callback) {
  MetatraceState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.task_runner = task_runner;
  state.read_callback = std::move(read_callback);
}

void DrainTask() {
  std::function<void()> callback;
  {
    MetatraceState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // The callback is copied and run outside the lock, so it can call SetDrainTarget without
    // deadlocking on the non-recursive mutex.
    callback = state.read_callback;
  }
  if (callback)
    callback();
  RingBuffer::Get().drain_requested_.exchange(false);
}

}  // namespace metatrace
}  // namespace lumetra
