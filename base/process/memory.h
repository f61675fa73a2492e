// The process's answers to running out of memory: termination on heap corruption, the
// runtime's new handler (a failed allocation ends the process with the out-of-memory
// exception 0xE0000008 carrying the requested size and the page-file figures), and
// allocations that report failure instead of ending the process.
//
// The handlers are process-wide settings made once during start-up on the main thread; the
// allocation functions may be called from any thread.

#ifndef BASE_PROCESS_MEMORY_H_
#define BASE_PROCESS_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {

// The exception code of the out-of-memory crash.
inline constexpr uint32_t kOutOfMemoryExceptionCode = 0xE0000008;

// The size of the allocation that last ended the process (read from crash dumps).
extern volatile size_t last_out_of_memory_size;

// Makes the process end at once when the system detects heap corruption. False when the
// system refuses.
bool EnableTerminationOnHeapCorruption();

// Installs OnNoMemory as the runtime's new handler and makes failed malloc calls reach it.
void EnableTerminationOnOutOfMemory();

// The new handler: never returns for a failed allocation of `size` bytes.
int OnNoMemory(size_t size);

// Raises the non-continuable exception 0xE0000008 with the size, the total and the available
// page-file sizes (all ones when unknown) as its arguments; ends the process should the
// exception return.
[[noreturn]] void CrashOnOutOfMemory(size_t size);

// The allocator's out-of-memory exit.
[[noreturn]] void TerminateBecauseOutOfMemory(size_t size);

// Allocations that give null instead of calling the new handler. `result` receives the
// block (or null); the result says whether it is non-null. Free with UncheckedFree (or
// free: the blocks come from the process's allocator).
bool UncheckedMalloc(size_t size, void** result);
// `count` x `size` zeroed bytes; null when the product overflows.
bool UncheckedCalloc(size_t count, size_t size, void** result);
bool UncheckedAlignedAlloc(size_t size, size_t alignment, void** result);
void UncheckedFree(void* block);

// What this library asks of the process's allocator, which sits above it: the allocator
// installs its services during start-up (slabwick::InstallPlatformServices, called by the
// program entry and the test main). Until then unchecked allocations are the C runtime's
// malloc and free (aligned ones are refused), there is no reservation to give back and no
// out-of-memory callback, and thread stacks are not recorded.
class AllocatorServices {
 public:
  virtual ~AllocatorServices() = default;

  virtual void* MallocUnchecked(size_t size) = 0;
  virtual void* AlignedMallocUnchecked(size_t size, size_t alignment) = 0;
  virtual void FreeBlock(void* block) = 0;
  // The allocator's own new mode: 1 makes its failed allocations call the runtime's new
  // handler.
  virtual void SetNewMode(int mode) = 0;
  // Gives back the allocator's spare address-space reservation; false when none is left.
  virtual bool ReleaseAddressSpaceReservation() = 0;
  virtual void RunOutOfMemoryCallback(size_t size) = 0;
  // Records (from inside a thread that PlatformThread starts) and forgets the thread's stack.
  virtual void RegisterThreadStack(void* stack_address) = 0;
  virtual void UnregisterThreadStack() = 0;
};

// Installs `services` (the defaults above for null) and hands back the services installed
// before (null for the defaults). What is installed is never destroyed by this library, so
// threads that end during exit still reach it.
std::unique_ptr<AllocatorServices> SetAllocatorServices(
    std::unique_ptr<AllocatorServices> services);
AllocatorServices& GetAllocatorServices();

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
