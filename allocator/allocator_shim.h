// File: allocator/allocator_shim.h
//
// The shim: the process's heap functions, routed through the dispatch chain
// (allocator_dispatch.h) into the malloc root. The checked forms retry through the runtime's
// new handler while the new mode is set (`_set_new_mode`); the unchecked forms return null
// and never call it. allocator/shim/ defines the runtime's own names (malloc, free, the
// global new and delete, ...) over these functions; every executable links it.
//
// Thread-safety: every function may be called from any thread; the new mode is set during
// start-up.

#ifndef ALLOCATOR_ALLOCATOR_SHIM_H_
#define ALLOCATOR_ALLOCATOR_SHIM_H_

#include <stddef.h>

namespace slabwick {

void* ShimMalloc(size_t size);
void* ShimCalloc(size_t count, size_t size);
void* ShimRealloc(void* block, size_t size);
// Crashes when count x size overflows; zero-fills the bytes from the old usable size up to
// count x size.
void* ShimRecalloc(void* block, size_t count, size_t size);
void* ShimAlignedMalloc(size_t size, size_t alignment);
void* ShimAlignedRealloc(void* block, size_t size, size_t alignment);
void* ShimAlignedRecalloc(void* block, size_t count, size_t size, size_t alignment);
void ShimFree(void* block);
void ShimAlignedFree(void* block);
void ShimFreeWithSize(void* block, size_t size);
void ShimFreeWithAlignment(void* block, size_t alignment);
void ShimFreeWithSizeAndAlignment(void* block, size_t size, size_t alignment);
// Usable bytes of a block (`_msize`); 0 for null.
size_t ShimSizeEstimate(void* block);

void* ShimMallocUnchecked(size_t size);
void* ShimReallocUnchecked(void* block, size_t size);
void* ShimAlignedMallocUnchecked(size_t size, size_t alignment);
void* ShimAlignedReallocUnchecked(void* block, size_t size, size_t alignment);

// Stores the new mode; failed checked allocations consult the new handler while it is
// non-zero. Returns the previous mode.
int ShimSetNewMode(int mode);
// Calls the runtime's installed new handler with `size`: false when there is none or it
// returned zero.
bool CallNewHandler(size_t size);
// The global new: the checked allocation, then the language's new handler; never null.
void* ShimNew(size_t size);
void* ShimNewAligned(size_t size, size_t alignment);

// The runtime functions that hand out heap blocks, served from the pool so that the blocks
// can be given to `free`.
char* ShimStrdup(const char* text);
wchar_t* ShimWcsdup(const wchar_t* text);
char* ShimFullpath(char* buffer, const char* path, size_t size);
wchar_t* ShimWfullpath(wchar_t* buffer, const wchar_t* path, size_t size);
char* ShimGetcwd(char* buffer, int size);
wchar_t* ShimWgetcwd(wchar_t* buffer, int size);
char* ShimGetdcwd(int drive, char* buffer, int size);
wchar_t* ShimWgetdcwd(int drive, wchar_t* buffer, int size);
char* ShimTempnam(const char* directory, const char* prefix);
wchar_t* ShimWtempnam(const wchar_t* directory, const wchar_t* prefix);
// Resizes in place only: `block` when `size` fits its usable size, else null.
void* ShimExpand(void* block, size_t size);

}  // namespace slabwick

#endif  // ALLOCATOR_ALLOCATOR_SHIM_H_
