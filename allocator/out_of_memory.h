// File: allocator/out_of_memory.h
//
// The allocator's out-of-memory exits: separate, non-returning sites that leave the sizes
// explaining the failure on the stack ("va_size", "alloc", "commit", "size") and end the
// process through the platform's out-of-memory termination (exception 0xE0000008 with the
// size). Nothing here takes a lock or allocates.

#ifndef ALLOCATOR_OUT_OF_MEMORY_H_
#define ALLOCATOR_OUT_OF_MEMORY_H_

#include <stddef.h>

namespace slabwick {

class SlabwickRoot;

// No super page or direct-map reservation could be obtained.
[[noreturn]] void ReportSuperPageOrReservationFailure(SlabwickRoot* root, size_t size);
// Committing pages failed after the empty spans were decommitted.
[[noreturn]] void ReportCommitFailure(SlabwickRoot* root, size_t size);
// A direct-map request of 0x7FE00001 bytes or more.
[[noreturn]] void ReportDirectMapSizeOverflow(size_t size);

// The process-wide callback run first by the platform's out-of-memory termination (none by
// default). Returns the previous one.
using OutOfMemoryCallback = void (*)(size_t size);
OutOfMemoryCallback SetOutOfMemoryCallback(OutOfMemoryCallback callback);
// Calls the callback with `size` when one is set.
void RunOutOfMemoryCallback(size_t size);

}  // namespace slabwick

#endif  // ALLOCATOR_OUT_OF_MEMORY_H_
