// File: allocator/page_allocator.h
//
// The allocator's only contact with the system's virtual memory: aligned and randomised
// reservations, commit and decommit with an accessibility, discarding contents, the optional
// emergency reservation and commit-retry measures, and the allocator's random source.
//
// Thread-safety: every function may be called from any thread. The emergency reservation,
// the process to terminate on commit failure and the random generator each sit under their
// own innermost lock.

#ifndef ALLOCATOR_PAGE_ALLOCATOR_H_
#define ALLOCATOR_PAGE_ALLOCATOR_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

namespace slabwick {

inline constexpr size_t kSystemPageSize = 4096;
inline constexpr size_t kAllocationGranularity = 64 * 1024;
inline constexpr uint32_t kAllocatorPageTag = 253;

// 0 and 1: reserved only (no access); 2: read-only; 3 and 4: read-write; 5 and 6:
// execute-read; 7 and 8: execute-read-write. Values above 8 crash.
using PageAccessMode = uint32_t;
inline constexpr PageAccessMode kPageInaccessible = 0;
inline constexpr PageAccessMode kPageReadWrite = 3;

// The system calls of the page layer. The real implementation is the default; the seam
// exists because commit exhaustion (error 1455 and its 25 retries with 50 ms sleeps) and
// misplaced reservations cannot be produced on demand, under Wine or Windows, so tests
// install a fake that fails chosen calls and records the sleeps.
class PageAllocatorApi {
 public:
  virtual void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protection) = 0;
  virtual BOOL VirtualFree(void* address, size_t size, DWORD type) = 0;
  virtual DWORD GetLastError() = 0;
  virtual void Sleep(DWORD milliseconds) = 0;

 protected:
  ~PageAllocatorApi() = default;
};

// The instance in use (the real one unless replaced).
PageAllocatorApi& GetPageAllocatorApi();

// Replaces the page layer's system calls for its scope.
class ScopedPageAllocatorApiForTesting {
 public:
  explicit ScopedPageAllocatorApiForTesting(PageAllocatorApi* api);
  ~ScopedPageAllocatorApiForTesting();
  ScopedPageAllocatorApiForTesting(const ScopedPageAllocatorApiForTesting&) = delete;
  ScopedPageAllocatorApiForTesting& operator=(const ScopedPageAllocatorApiForTesting&) = delete;

 private:
  PageAllocatorApi* previous_;
};

// A region of `length` bytes with the given accessibility at a random address aligned to
// `alignment` (a power of two, at least 64 KiB); null on failure. `tag` has no effect.
void* ReservePages(size_t length, size_t alignment, PageAccessMode access, uint32_t tag);
// A region whose start modulo `alignment` equals `offset`; near `hint` when given.
void* ReserveAlignedPages(void* hint, size_t length, size_t alignment, size_t offset,
                          PageAccessMode access);
// One reservation at `hint` (anywhere when null); without a hint a failure releases the
// emergency reservation and tries once more.
void* ReservePagesOnce(void* hint, size_t length, PageAccessMode access);
// VirtualAlloc with the commit retry (when enabled) on commit exhaustion.
void* VirtualAllocWithRetry(void* address, size_t size, DWORD type, DWORD protection);

// Commits (access 2-8) or decommits (0, 1); crashes on failure, and ends the process as out
// of memory when a commit fails on the commitment limit.
void ChangePageAccess(void* address, size_t length, PageAccessMode access);
// The same without crashing: whether it succeeded.
bool TryChangePageAccess(void* address, size_t length, PageAccessMode access);
void DecommitPages(void* address, size_t length);
// Decommits; the pages read as zero when committed again. Always true (crashes otherwise).
bool DecommitPagesZeroed(void* address, size_t length, uint32_t tag);
// Tells the system the contents are no longer needed while keeping the pages committed.
void DiscardPages(void* address, size_t length);
// Releases `address`'s whole reservation; crashes on failure.
void ReleaseReservation(void* address);

// Releases the emergency reservation, if any: true when one was released.
bool ReleaseAddressSpaceReservation();
// Keeps `size` bytes of address space reserved for release on a later reservation failure
// (no-op when one is already held). True when the reservation was made.
bool ReserveAddressSpace(size_t size);
// Terminates the designated process (exit code 39), if one is set, and forgets it.
void TerminateAnotherProcessOnCommitFailure();
// Designates a process (handle owned by the allocator from here on) to end on commit failure.
void SetProcessToTerminateOnCommitFailure(HANDLE process);
// Turns the commit retry on or off (off by default); returns the previous setting.
bool SetCommitRetryEnabled(bool enabled);

// The GetLastError() value of the latest failed reservation (0 when none failed).
uint32_t LastReservationError();

// A random 64 KiB-aligned address in [2 GiB, 2 GiB + 128 TiB).
uintptr_t RandomReservationHint();
// A random 32-bit value from the process-wide generator (seeded on first use).
uint32_t NextAllocatorRandom();
// Fills `buffer` from the system's process random-number generator; crashes when it is
// unavailable.
void AllocatorRandBytes(void* buffer, size_t length);

class XorShift128PlusGenerator {
 public:
  void Seed();
  uint32_t Next();
  // Sets the state directly (tests).
  void SetState(uint64_t s0, uint64_t s1) {
    s0_ = s0;
    s1_ = s1;
  }

 private:
  uint64_t s0_ = 0;
  uint64_t s1_ = 0;
};

// Forgets the generator's seed so that the next NextAllocatorRandom seeds again (tests).
void ResetAllocatorRandomForTesting();
// How many times the generator has been seeded (tests).
int AllocatorRandomSeedCountForTesting();

}  // namespace slabwick

#endif  // ALLOCATOR_PAGE_ALLOCATOR_H_
