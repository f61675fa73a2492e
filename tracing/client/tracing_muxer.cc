/*
 * Keeps the process-wide muxer pointer, which starts at a fake whose operations stop the process,
 * and swaps it through InstallTracingMuxer. The default platform keeps each thread's
 * TracingThreadState in one lazily allocated TLS slot; a compare-exchange makes sure only one slot
 * index is ever published. A thread's state is created on its first GetOrCreate call and destroyed
 * by a TLS callback placed in the executable's callback section.
 */
#include "tracing/client/tracing_muxer.h"

#include <windows.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <winternl.h>

#include "tracing/base/logging.h"

namespace lumetra {
namespace {

// Platform of the fake muxer: creating a thread state stops the process, but thread ids still
// work.
class FakePlatform : public TracingPlatform {
 public:
  TracingThreadState* GetOrCreateThreadLocalObject() override {
    TracingMuxerFake::FailNotInitialized();
  }
  uint32_t GetCurrentThreadId() override { return ::GetCurrentThreadId(); }
};

// Only the calling thread's state is destroyed, even on process detach; attach reasons do nothing.
void NTAPI OnTracingTlsCallback(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH)
    DefaultTracingPlatform::DestroyCurrentThreadState();
}

}  // namespace

// Starts at the fake so Get() never yields null; the fake is built on first use during static
// initialisation.
std::atomic<TracingMuxer*> TracingMuxer::instance_{TracingMuxerFake::Get()};

// The inline read of GetThreadLocalObjectIfAny relies on this layout.
static_assert(offsetof(TEB, TlsSlots) == 0x1480, "TEB TLS slots moved");
static_assert(sizeof(TEB::TlsSlots) / sizeof(void*) == 64, "TEB TLS slot count");
// The inline reader sends any index of 64 or more to the slow path, so TLS_OUT_OF_INDEXES lands
// there and yields null.
static_assert(TLS_OUT_OF_INDEXES == 0xFFFFFFFFu, "TLS_OUT_OF_INDEXES");

std::atomic<uint32_t> DefaultTracingPlatform::tls_index_{TLS_OUT_OF_INDEXES};

// When two threads race to allocate, the loser of the compare-exchange frees its own fresh slot
// and returns the winner's, so every thread uses one index.
uint32_t DefaultTracingPlatform::TlsIndex(bool create) {
  const uint32_t index = tls_index_.load(std::memory_order_acquire);
  if (index != TLS_OUT_OF_INDEXES || !create)
    return index;
  const DWORD fresh = TlsAlloc();
  if (fresh == TLS_OUT_OF_INDEXES)
    LUMETRA_FATAL("TlsAlloc failed (errno: %d, %s)");
  uint32_t expected = TLS_OUT_OF_INDEXES;
  if (!tls_index_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    TlsFree(fresh);
    return expected;
  }
  return fresh;
}

DefaultTracingPlatform* DefaultTracingPlatform::Get() {
  // Never deleted, so it stays usable during process teardown.
  static DefaultTracingPlatform* const platform = new DefaultTracingPlatform;
  return platform;
}

TracingThreadState* DefaultTracingPlatform::GetThreadLocalObjectOutsideTeb(uint32_t index) {
  if (index == TLS_OUT_OF_INDEXES)
    return nullptr;
  return static_cast<TracingThreadState*>(TlsGetValue(index));
}

void DefaultTracingPlatform::DestroyCurrentThreadState() {
  // Passes false so thread exit never allocates a slot just to find no state.
  const DWORD index = TlsIndex(false);
  if (index == TLS_OUT_OF_INDEXES)
    return;
  auto* state = static_cast<TracingThreadState*>(TlsGetValue(index));
  if (!state)
    return;
  // The state's destructor marks it in a trace point first, so events emitted by the writers'
  // destruction are dropped; the slot is cleared only afterwards for the same reason.
  delete state;
  TlsSetValue(index, nullptr);
}

// Later calls on the same thread return the object created by the first.
TracingThreadState* DefaultTracingPlatform::GetOrCreateThreadLocalObject() {
  const DWORD index = TlsIndex(true);
  auto* state = static_cast<TracingThreadState*>(TlsGetValue(index));
  if (!state) {
    state = new TracingThreadState;
    TlsSetValue(index, state);
  }
  return state;
}

uint32_t DefaultTracingPlatform::GetCurrentThreadId() {
  return ::GetCurrentThreadId();
}

TracingMuxerFake::TracingMuxerFake()
    : TracingMuxer([] {
        static FakePlatform platform;
        return static_cast<TracingPlatform*>(&platform);
      }()) {}

TracingMuxerFake* TracingMuxerFake::Get() {
  static TracingMuxerFake* const fake = new TracingMuxerFake;
  return fake;
}

void TracingMuxerFake::FailNotInitialized() {
  LUMETRA_FATAL(
      "Tracing not initialized. Call lumetra::Tracing::Initialize() first. "
      "(errno: %d, %s)");
}

std::unique_ptr<TraceWriterBase> TracingMuxerFake::CreateTraceWriter(DataSourceStaticState*,
                                                                     uint32_t,
                                                                     DataSourceInstanceState*,
                                                                     uint32_t) {
  FailNotInitialized();
}

void TracingMuxerFake::ReleaseStaleThreadWriters() {
  FailNotInitialized();
}

TracingMuxer* InstallTracingMuxer(TracingMuxer* muxer) {
  // Null reinstalls the fake rather than leaving no muxer; the returned previous muxer lets
  // callers restore it.
  return TracingMuxer::instance_.exchange(muxer ? muxer : TracingMuxerFake::Get(),
                                          std::memory_order_acq_rel);
}

}  // namespace lumetra

// The tracing client's thread-exit callback: the loader calls every entry between the
// runtime's .CRT$XLA and .CRT$XLZ markers; .CRT$XLC runs it after the platform library's TLS
// destructors (.CRT$XLB) and before the allocator's (.CRT$XLY).
extern "C" {
__attribute__((section(".CRT$XLC"), used)) PIMAGE_TLS_CALLBACK lumetra_tls_callback =
    lumetra::OnTracingTlsCallback;
}
