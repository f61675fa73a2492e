// File: router_locker.h
// Router::Locker: holds the locks of up to four routers at once, taken in ascending address
// order (the one order every multi-router step uses, so two steps never wait on each other)
// and released in the same order. A router named twice is locked once. For the router's own
// .cc files only.
#ifndef IPC_NODE_ROUTER_LOCKER_H_
#define IPC_NODE_ROUTER_LOCKER_H_

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "absl/synchronization/mutex.h"

#include "ipc/node/router.h"

namespace pexa {

class Router::Locker {
 public:
  explicit Locker(std::initializer_list<Router*> routers) {
    for (Router* r : routers) {
      if (r && std::find(mutexes_, mutexes_ + count_, &r->mutex_) == mutexes_ + count_)
        mutexes_[count_++] = &r->mutex_;
    }
    std::sort(mutexes_, mutexes_ + count_);
    for (size_t i = 0; i < count_; ++i)
      mutexes_[i]->Lock();
  }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;
  ~Locker() { Release(); }

  void Release() {
    for (size_t i = 0; i < count_; ++i)
      mutexes_[i]->Unlock();
    count_ = 0;
  }

 private:
  absl::Mutex* mutexes_[4] = {};
  size_t count_ = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_ROUTER_LOCKER_H_
