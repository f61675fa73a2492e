// File: tracing/core/id_allocator.h
//
// Small integer ids from 1 to a fixed maximum, handed out in rotation (a freed id comes back
// only when the rotation reaches it again). 0 means no id was free.
//
// Thread-safety: none; owners lock.

#ifndef TRACING_CORE_ID_ALLOCATOR_H_
#define TRACING_CORE_ID_ALLOCATOR_H_

#include <stdint.h>

#include <vector>

namespace lumetra {

class IdAllocator {
 public:
  explicit IdAllocator(uint32_t max_id) : max_id_(max_id) {}

  // The next free id in rotation, or 0 when all are in use.
  uint32_t Allocate();
  // Frees |id|; 0 and ids never handed out are ignored.
  void Free(uint32_t id);
  bool IsEmpty() const;

 private:
  uint32_t max_id_;
  uint32_t last_id_ = 0;
  std::vector<bool> ids_;
};

}  // namespace lumetra

#endif  // TRACING_CORE_ID_ALLOCATOR_H_
