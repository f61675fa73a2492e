// File: tracing/client/tracing_muxer.h
//
// The process-wide muxer pointer and what the track-event writing path asks of the muxer:
// trace writers for a thread's instances, the clean-up of a thread's records of instances
// that are gone (compared through the muxer's generation), and the platform that keeps each
// thread's `TracingThreadState`.
//
// Until tracing is initialised the pointer refers to `TracingMuxerFake`, whose operations stop
// the process ("Tracing not initialized..."); with every category byte at 0 no site ever
// reaches it. `DefaultTracingPlatform` keeps the thread states in a TLS slot and frees a
// thread's state from the executable's TLS callback when the thread ends.
//
//   ScopedTracingMuxerForTesting use(&test_muxer);  // tests install their own muxer
//
// Thread-safety: Get() and the generation are read from any thread; CreateTraceWriter and
// ReleaseStaleThreadWriters run on the writing thread.

#ifndef TRACING_CLIENT_TRACING_MUXER_H_
#define TRACING_CLIENT_TRACING_MUXER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "tracing/client/data_source_thread_state.h"
#include "tracing/client/trace_writer_base.h"
#include "tracing/client/track_event_category_registry.h"

namespace lumetra {

class TracingPlatform {
 public:
  virtual ~TracingPlatform() = default;
  // The calling thread's tracing state, created on first use.
  virtual TracingThreadState* GetOrCreateThreadLocalObject() = 0;
  // The operating system's id of the calling thread.
  virtual uint32_t GetCurrentThreadId() = 0;
};

// Keeps each thread's state in one TLS slot, created on first use; the state is destroyed by
// the executable's TLS callback on thread and process detach.
class DefaultTracingPlatform : public TracingPlatform {
 public:
  static DefaultTracingPlatform* Get();
  // The calling thread's state, or null; creates nothing (the writing path's first read, so
  // inline: a slot among the first 64 is read straight from the thread's TEB, as TlsGetValue
  // reads it, but with no call and without clearing the thread's last error).
  static TracingThreadState* GetThreadLocalObjectIfAny() {
    const uint32_t index = tls_index_.load(std::memory_order_acquire);
    if (__builtin_expect(index >= kTebTlsSlots, 0))
      return GetThreadLocalObjectOutsideTeb(index);
    void* value;
    // gs:0x1480 is the TEB's array of the first 64 TLS slots (checked against the platform's
    // TEB layout where the slot is allocated). Volatile: the slot changes behind the compiler.
    asm volatile("movq %%gs:0x1480(,%1,8), %0" : "=r"(value) : "r"(uint64_t{index}));
    return static_cast<TracingThreadState*>(value);
  }
  // Destroys the calling thread's state, as thread exit does; does nothing when it has none.
  static void DestroyCurrentThreadState();

  TracingThreadState* GetOrCreateThreadLocalObject() override;
  uint32_t GetCurrentThreadId() override;

 private:
  // TLS slots held in the TEB itself; higher indexes live in its expansion block.
  static constexpr uint32_t kTebTlsSlots = 64;
  // No slot yet (TLS_OUT_OF_INDEXES) or one past the TEB's own slots.
  static TracingThreadState* GetThreadLocalObjectOutsideTeb(uint32_t index);
  static uint32_t TlsIndex(bool create);

  // The TLS slot of the thread states, allocated on first use; TLS_OUT_OF_INDEXES before.
  static std::atomic<uint32_t> tls_index_;
};

class TracingMuxer {
 public:
  virtual ~TracingMuxer() = default;
  TracingMuxer(const TracingMuxer&) = delete;
  TracingMuxer& operator=(const TracingMuxer&) = delete;

  // The muxer in place: the fake until tracing is initialised.
  static TracingMuxer* Get() { return instance_.load(std::memory_order_acquire); }

  TracingPlatform* platform() const { return platform_; }
  // Raised by one each time a data-source instance is torn down.
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }

  // A writer for the calling thread and instance |instance_index| of |static_state|.
  virtual std::unique_ptr<TraceWriterBase> CreateTraceWriter(DataSourceStaticState* static_state,
                                                             uint32_t instance_index,
                                                             DataSourceInstanceState* instance,
                                                             uint32_t buffer_exhausted_policy) = 0;
  // Empties the calling thread's records of instances that are gone and brings the thread's
  // generation up to date.
  virtual void ReleaseStaleThreadWriters() = 0;

 protected:
  explicit TracingMuxer(TracingPlatform* platform) : platform_(platform) {}
  void set_generation(uint32_t generation) {
    generation_.store(generation, std::memory_order_release);
  }

 private:
  friend class ScopedTracingMuxerForTesting;
  friend TracingMuxer* InstallTracingMuxer(TracingMuxer* muxer);

  static std::atomic<TracingMuxer*> instance_;
  TracingPlatform* platform_;
  std::atomic<uint32_t> generation_{0};
};

// The muxer in place before tracing is initialised: every operation stops the process.
class TracingMuxerFake : public TracingMuxer {
 public:
  static TracingMuxerFake* Get();
  [[noreturn]] static void FailNotInitialized();

  std::unique_ptr<TraceWriterBase> CreateTraceWriter(DataSourceStaticState*, uint32_t,
                                                     DataSourceInstanceState*, uint32_t) override;
  void ReleaseStaleThreadWriters() override;

 private:
  TracingMuxerFake();
};

// Makes |muxer| the process's muxer and returns the previous one.
TracingMuxer* InstallTracingMuxer(TracingMuxer* muxer);

class ScopedTracingMuxerForTesting {
 public:
  explicit ScopedTracingMuxerForTesting(TracingMuxer* muxer)
      : previous_(InstallTracingMuxer(muxer)) {}
  ~ScopedTracingMuxerForTesting() { InstallTracingMuxer(previous_); }
  ScopedTracingMuxerForTesting(const ScopedTracingMuxerForTesting&) = delete;
  ScopedTracingMuxerForTesting& operator=(const ScopedTracingMuxerForTesting&) = delete;

 private:
  TracingMuxer* previous_;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_TRACING_MUXER_H_
