// File: router_locker.h
// Router::Locker: holds the locks of up to four routers at once, taken in ascending address
// order (the one order every multi-router step uses, so two steps never wait on each other)
// and released in the same order. A router named twice is locked once. Router::ScopedLock
// holds one router's lock. Every router lock is taken through one of the two, and passes a
// schedule probe when it is let go (schedule_probe.h). For the router's own .cc files only.
#ifndef IPC_NODE_ROUTER_LOCKER_H_
#define IPC_NODE_ROUTER_LOCKER_H_

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>

#include "absl/synchronization/mutex.h"

#include "ipc/node/router.h"
#include "ipc/node/schedule_probe.h"

namespace pexa {

class Router::Locker {
 public:
  // At most four routers, checked when compiling: the list is a braced list of pointers.
  template <size_t N>
  explicit Locker(Router* const (&routers)[N]) {
    static_assert(N <= kMaxRouters, "Router::Locker holds at most four routers");
    for (Router* r : routers) {
      if (r && std::find(mutexes_, mutexes_ + count_, &r->mutex_) == mutexes_ + count_)
        mutexes_[count_++] = &r->mutex_;
    }
    // Insertion sort by address: std::sort's path for long ranges, which the compiler cannot
    // rule out from count_, trips -Warray-bounds on this four-entry array.
    for (size_t i = 1; i < count_; ++i) {
      for (size_t j = i; j > 0 && std::less<absl::Mutex*>()(mutexes_[j], mutexes_[j - 1]); --j)
        std::swap(mutexes_[j], mutexes_[j - 1]);
    }
    for (size_t i = 0; i < count_; ++i)
      mutexes_[i]->Lock();
  }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;
  ~Locker() { Release(); }

  void Release() {
    if (count_ == 0)
      return;
    for (size_t i = 0; i < count_; ++i)
      mutexes_[i]->Unlock();
    count_ = 0;
    ScheduleProbe(SchedulePoint::kLockRelease);
  }

 private:
  static constexpr size_t kMaxRouters = 4;
  absl::Mutex* mutexes_[kMaxRouters] = {};
  size_t count_ = 0;
};

class Router::ScopedLock {
 public:
  explicit ScopedLock(Router* router) : mutex_(&router->mutex_) { mutex_->Lock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  ~ScopedLock() {
    mutex_->Unlock();
    ScheduleProbe(SchedulePoint::kLockRelease);
  }

 private:
  absl::Mutex* const mutex_;
};

}  // namespace pexa

#endif  // IPC_NODE_ROUTER_LOCKER_H_
