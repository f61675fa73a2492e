// Tracked references: counted pointers to an object that is not reference counted, so that
// its owner can wait, before destroying it, until every holder has let go. The factory counts
// itself as one holder; `TrackedReferenceFactory::DropOwnReferenceAndWait` drops that one and
// waits until the live count reaches zero. Worker delegates hold tracked references to their
// thread group, workers to the task tracker: tearing either down waits for every worker it
// ever created (reclaimed ones included) to have finished with it.
//
//   TrackedReferenceFactory<ThreadGroup> factory(this);
//   TrackedReference<ThreadGroup> group = factory.Get();   // Live count 2.
//   ...
//   factory.DropOwnReferenceAndWait();                     // Returns once `group` is gone.
//
// Thread-safety: references may be copied and dropped on any thread; the factory's wait is
// called once, by the owner.

#ifndef BASE_TASK_THREAD_POOL_TRACKED_REF_H_
#define BASE_TASK_THREAD_POOL_TRACKED_REF_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/synchronization/waitable_event.h"

namespace base {
namespace internal {

// The count and event of a factory, independent of the tracked type.
class TrackedReferenceCounter {
 public:
  TrackedReferenceCounter() = default;
  TrackedReferenceCounter(const TrackedReferenceCounter&) = delete;
  TrackedReferenceCounter& operator=(const TrackedReferenceCounter&) = delete;
  // Waits for the live references when the owner did not.
  ~TrackedReferenceCounter() { DropOwnReferenceAndWait(); }

  void Add() { live_.fetch_add(1, std::memory_order_relaxed); }
  void Drop() {
    if (live_.fetch_sub(1, std::memory_order_acq_rel) != 1)
      return;
    // The last reference: only the factory's own drop can get here before the event exists.
    WaitableEvent* event = event_.load(std::memory_order_acquire);
    CHECK(event);
    event->Signal();
  }
  // Drops the factory's own reference and waits until no other is live. Idempotent.
  void DropOwnReferenceAndWait() {
    if (own_dropped_)
      return;
    own_dropped_ = true;
    event_storage_ = std::make_unique<WaitableEvent>();
    event_.store(event_storage_.get(), std::memory_order_release);
    Drop();
    event_storage_->Wait();
  }
  int32_t live_for_testing() const { return live_.load(); }

 private:
  // Starts at one: the factory's own reference.
  std::atomic<int32_t> live_{1};
  std::atomic<WaitableEvent*> event_{nullptr};
  std::unique_ptr<WaitableEvent> event_storage_;
  bool own_dropped_ = false;
};

template <typename T>
class TrackedReference {
 public:
  TrackedReference() = default;
  TrackedReference(T* object, TrackedReferenceCounter* counter)
      : object_(object), counter_(counter) {
    counter_->Add();
  }
  TrackedReference(const TrackedReference& other)
      : object_(other.object_), counter_(other.counter_) {
    if (counter_)
      counter_->Add();
  }
  TrackedReference(TrackedReference&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        counter_(std::exchange(other.counter_, nullptr)) {}
  TrackedReference& operator=(TrackedReference other) noexcept {
    std::swap(object_, other.object_);
    std::swap(counter_, other.counter_);
    return *this;
  }
  ~TrackedReference() {
    if (counter_)
      counter_->Drop();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
  TrackedReferenceCounter* counter_ = nullptr;
};

template <typename T>
class TrackedReferenceFactory {
 public:
  explicit TrackedReferenceFactory(T* object) : object_(object) {}
  TrackedReferenceFactory(const TrackedReferenceFactory&) = delete;
  TrackedReferenceFactory& operator=(const TrackedReferenceFactory&) = delete;

  TrackedReference<T> Get() { return TrackedReference<T>(object_, &counter_); }
  void DropOwnReferenceAndWait() { counter_.DropOwnReferenceAndWait(); }
  int32_t live_for_testing() const { return counter_.live_for_testing(); }

 private:
  T* const object_;
  TrackedReferenceCounter counter_;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TRACKED_REF_H_
