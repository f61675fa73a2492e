// File: tracing/base/metatrace.h
//
// Metatrace: the tracing library's tracing of itself. Enabled recording points write 16-byte
// records into a process-wide lock-free ring of 4096 slots; once half of it waits to be read,
// one drain task is posted to the metatrace task runner, whose read callback empties the ring.
// A full ring hands out a scratch record whose contents are lost. No tag is enabled in this
// program, so nothing is recorded.
//
// Thread-safety: any thread may append (one atomic increment per record); draining runs on
// the metatrace task runner's thread.

#ifndef TRACING_BASE_METATRACE_H_
#define TRACING_BASE_METATRACE_H_

#include <stdint.h>

#include <atomic>
#include <functional>

#include "tracing/base/task_runner.h"

namespace lumetra {
namespace metatrace {

struct Record {
  uint16_t kind_and_id = 0;  // bit 15: a counter record; bits 0-14: event or counter id
  uint16_t time_high = 0;    // bits 32-47 of the time since recording was enabled, in ns
  uint32_t time_low = 0;     // bits 0-31 of that time
  uint32_t thread = 0;
  uint32_t value = 0;
};
static_assert(sizeof(Record) == 16, "a metatrace record is 16 bytes");

// The kind written by the producer endpoint's commit counter.
inline constexpr uint16_t kCommitCounterKind = 0x8003;

extern std::atomic<uint32_t> g_enabled_tags;

class RingBuffer {
 public:
  static constexpr uint64_t kCapacity = 4096;

  static RingBuffer& Get();

  // The record to fill now; the scratch record (lost) when the ring is full. Posts one drain
  // task when half of the ring waits to be read.
  Record* AppendNewRecord();

  Record* At(uint64_t index) { return &records_[index % kCapacity]; }
  uint64_t write_index() const { return write_index_.load(std::memory_order_acquire); }
  uint64_t read_index() const { return read_index_.load(std::memory_order_acquire); }
  // Called by the read callback once it has read records up to |index|.
  void set_read_index(uint64_t index) { read_index_.store(index, std::memory_order_release); }
  bool has_overruns() const { return has_overruns_.load(std::memory_order_relaxed); }
  bool drain_requested() const { return drain_requested_.load(std::memory_order_acquire); }

  void ResetForTesting();

 private:
  friend void DrainTask();

  Record records_[kCapacity];
  std::atomic<uint64_t> write_index_{0};
  std::atomic<uint64_t> read_index_{0};
  std::atomic<bool> drain_requested_{false};
  std::atomic<bool> has_overruns_{false};
  Record scratch_record_;
};

// Where draining runs and what reads the records; both empty until set.
void SetDrainTarget(TracingTaskRunner* task_runner, std::function<void()> read_callback);

// The posted drain: runs a copy of the read callback, then allows the next drain request.
void DrainTask();

}  // namespace metatrace
}  // namespace lumetra

#endif  // TRACING_BASE_METATRACE_H_
