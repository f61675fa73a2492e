// ServiceSlot<Interface>: where this library keeps an implementation of an interface it
// declares and a library above it installs (the allocator's services, the histogram
// recorder, the feature-parameter reader, the thread-name capture hook, the shared-memory
// unmap observer, the crash-key store). The slot owns what is installed: installing hands
// back the previous implementation, which the caller destroys by dropping it or keeps to put
// back later (tests do).
//
// The slot is one atomic word, constant-initialized and trivially destructible, so it is never
// destroyed: what is installed at exit stays alive through static destruction and for threads
// still running then, as if held by a NoDestructor.
//
//   ServiceSlot<HistogramRecorder> g_recorder;
//   g_recorder.Install(std::make_unique<FactoryHistogramRecorder>());  // drops the previous
//   if (HistogramRecorder* recorder = g_recorder.Get()) ...
//
// Thread-safety: Get from any thread. Install during start-up or in tests, when no other
// thread can still be calling the implementation it replaces (a dropped one is destroyed at
// once).

#ifndef BASE_SERVICE_SLOT_H_
#define BASE_SERVICE_SLOT_H_

#include <atomic>
#include <memory>
#include <type_traits>

namespace base {

template <typename Interface>
class ServiceSlot {
 public:
  constexpr ServiceSlot() = default;
  ServiceSlot(const ServiceSlot&) = delete;
  ServiceSlot& operator=(const ServiceSlot&) = delete;

  // Installs `next` (none for null) and hands back the implementation installed before.
  std::unique_ptr<Interface> Install(std::unique_ptr<Interface> next) {
    return std::unique_ptr<Interface>(
        installed_.exchange(next.release(), std::memory_order_acq_rel));
  }

  // The installed implementation, or null.
  Interface* Get() const { return installed_.load(std::memory_order_acquire); }

 private:
  std::atomic<Interface*> installed_{nullptr};
};

// Never destroyed, so never before the last use of what it holds.
static_assert(std::is_trivially_destructible_v<ServiceSlot<int>>);

}  // namespace base

#endif  // BASE_SERVICE_SLOT_H_
