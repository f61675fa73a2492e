// File: unlinked_parcel_budget.h
// UnlinkedParcelBudget: the cap of what a node's portals hold for one peer before any link to
// it is up. The initial portals of one connection all wait for the same handshake, so they draw
// from one budget: however many there are, the parcels put on them before the link comes up
// total at most Router::kMaxUnlinkedBytes and kMaxUnlinkedParcels (an empty budget admits any
// one parcel). A router that waits for a link on its own draws from a budget of its own.
// Thread-safe: its lock is taken under a router's lock and takes no other lock.
#ifndef IPC_NODE_UNLINKED_PARCEL_BUDGET_H_
#define IPC_NODE_UNLINKED_PARCEL_BUDGET_H_

#include <cstddef>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#include "ipc/driver/peer_backlog.h"
#include "ipc/node/api_object.h"

namespace pexa {

class UnlinkedParcelBudget : public RefCounted {
 public:
  UnlinkedParcelBudget(uint64_t cap_bytes, size_t cap_parcels)
      : cap_(cap_bytes, cap_parcels, cap_bytes, cap_parcels) {}

  // Draws one parcel of `num_bytes` when the budget admits it; false, drawing nothing, when it
  // would go past the cap.
  bool TryDraw(uint64_t num_bytes) {
    absl::MutexLock lock(&mutex_);
    if (!cap_.Admits(bytes_, parcels_, num_bytes, 1))
      return false;
    bytes_ += num_bytes;
    ++parcels_;
    return true;
  }

  // Gives back what parcels drawn earlier no longer hold.
  void GiveBack(uint64_t num_bytes, size_t num_parcels) {
    if (num_bytes == 0 && num_parcels == 0)
      return;
    absl::MutexLock lock(&mutex_);
    bytes_ -= num_bytes;
    parcels_ -= num_parcels;
  }

  uint64_t bytes_for_testing() {
    absl::MutexLock lock(&mutex_);
    return bytes_;
  }

 private:
  ~UnlinkedParcelBudget() override = default;

  const PeerBacklog cap_;
  absl::Mutex mutex_;
  uint64_t bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  size_t parcels_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_UNLINKED_PARCEL_BUDGET_H_
