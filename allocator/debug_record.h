// File: allocator/debug_record.h
//
// Stack debug records: 16-byte (key, value) pairs the allocator leaves on the crashing
// thread's stack before it ends the process, so that a crash dump shows the values that
// explain the crash. The key is at most 8 characters; shorter keys keep their terminating
// zero and are padded with spaces.

#ifndef ALLOCATOR_DEBUG_RECORD_H_
#define ALLOCATOR_DEBUG_RECORD_H_

#include <stdint.h>

namespace slabwick {

struct alignas(16) StackDebugRecord {
  char key[8];
  uint64_t value;
};

// Fills a record; constexpr-sized so that keys longer than 8 characters fail to compile.
template <size_t N>
inline void FillDebugRecord(volatile StackDebugRecord* record, const char (&key)[N],
                            uint64_t value) {
  static_assert(N <= 9, "debug record keys have at most 8 characters");
  for (size_t i = 0; i < 8; ++i)
    record->key[i] = i < N ? key[i] : ' ';
  record->value = value;
}

}  // namespace slabwick

// Puts a record named `var` on the current frame and keeps it there.
#define SLABWICK_DEBUG_RECORD(var, key, value)               \
  volatile ::slabwick::StackDebugRecord var;                 \
  ::slabwick::FillDebugRecord(&var, key, (uint64_t)(value)); \
  __asm__ volatile("" : : "r"(&var) : "memory")

#endif  // ALLOCATOR_DEBUG_RECORD_H_
