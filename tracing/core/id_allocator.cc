/*
 * Hands out ids 1 to max_id_ in rotation, starting after the last id returned, and tracks which
 * are in use in a bit vector that grows on demand.
 */
#include "tracing/core/id_allocator.h"

namespace lumetra {

uint32_t IdAllocator::Allocate() {
  if (max_id_ == 0)
    return 0;
  // At most max_id_ candidates are tried, so a full table returns 0 after one round.
  for (uint32_t attempt = 0; attempt < max_id_; ++attempt) {
    // After the maximum, the rotation wraps to 1; for example, with max 3 and last 3, the next
    // candidate is 1.
    const uint32_t candidate = last_id_ >= max_id_ ? 1 : last_id_ + 1;
    last_id_ = candidate;
    // Ids beyond the vector have never been handed out, so they are free.
    if (candidate >= ids_.size()) {
      ids_.resize(candidate + 1, false);
      ids_[candidate] = true;
      return candidate;
    }
    if (!ids_[candidate]) {
      ids_[candidate] = true;
      return candidate;
    }
  }
  return 0;
}

void IdAllocator::Free(uint32_t id) {
  if (id == 0 || id >= ids_.size())
    return;
  ids_[id] = false;
}

bool IdAllocator::IsEmpty() const {
  for (bool used : ids_) {
    if (used)
      return false;
  }
  return true;
}

}  // namespace lumetra
