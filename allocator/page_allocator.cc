/*
 * Wraps the Windows virtual-memory calls behind a replaceable PageAllocatorApi and builds
 * reservation, commit, decommit and discard on it. Aligned reservations first try random hints,
 * then over-reserve, release, and reserve the aligned part in the same place. Commits can be
 * retried while the system reports commit exhaustion, terminating a designated process along the
 * way. A single spare address-space reservation can be released so that an unhinted reservation
 * can retry. Random hints come from a lock-guarded xorshift128+ generator seeded through
 * ProcessPrng.
 */
#include "allocator/page_allocator.h"

#include <atomic>

#include "allocator/slabwick_lock.h"
#include "base/immediate_crash.h"
#include "base/page_allocation_error.h"
#include "base/process/memory.h"

namespace slabwick {

namespace {

class RealPageAllocatorApi final : public PageAllocatorApi {
 public:
  void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protection) override {
    return ::VirtualAlloc(address, size, type, protection);
  }
  BOOL VirtualFree(void* address, size_t size, DWORD type) override {
    return ::VirtualFree(address, size, type);
  }
  DWORD GetLastError() override { return ::GetLastError(); }
  void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
};

RealPageAllocatorApi g_real_api;
std::atomic<PageAllocatorApi*> g_api{&g_real_api};

std::atomic<uint32_t> g_last_reservation_error{0};

SlabwickLock g_reservation_lock;
// The spare reservation; releasing it through ReleaseAddressSpaceReservation gives a failed
// unhinted reservation one more try.
void* g_reservation_address = nullptr;
size_t g_reservation_size = 0;

std::atomic<bool> g_commit_retry_enabled{false};
SlabwickLock g_process_lock;
// A process handle owned here. It is terminated and closed when a commit runs into exhaustion, or
// closed when it is replaced.
HANDLE g_process_to_terminate = nullptr;

SlabwickLock g_random_lock;
XorShift128PlusGenerator g_random;
bool g_random_seeded = false;
int g_random_seed_count = 0;

using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);
std::atomic<ProcessPrngFunction> g_process_prng{nullptr};

constexpr size_t kExitCodeCommitFailure = 39;

[[noreturn]] __attribute__((noinline)) void CrashOnBadAccessMode() {
  base::ImmediateCrash();
}
[[noreturn]] __attribute__((noinline)) void CrashOnFailedRelease() {
  base::ImmediateCrash();
}
[[noreturn]] __attribute__((noinline)) void CrashOnFailedDecommit() {
  base::ImmediateCrash();
}
[[noreturn]] __attribute__((noinline)) void CrashOnFailedCommit() {
  base::ImmediateCrash();
}
[[noreturn]] __attribute__((noinline)) void CrashOnMissingEntropy() {
  base::ImmediateCrash();
}

DWORD ProtectionOf(PageAccessMode access) {
  switch (access) {
    // Each access mode maps to one Windows protection, and any value outside 0-8 crashes at its
    // own site.
    case 0:
    case 1:
      return PAGE_NOACCESS;
    case 2:
      return PAGE_READONLY;
    case 3:
    case 4:
      return PAGE_READWRITE;
    case 5:
    case 6:
      return PAGE_EXECUTE_READ;
    case 7:
    case 8:
      return PAGE_EXECUTE_READWRITE;
  }
  CrashOnBadAccessMode();
}

DWORD ReserveTypeOf(PageAccessMode access) {
  return ProtectionOf(access) == PAGE_NOACCESS ? MEM_RESERVE : (MEM_RESERVE | MEM_COMMIT);
}

void RecordFailure(PageAllocatorApi* api) {
  const uint32_t error = api->GetLastError();
  g_last_reservation_error.exchange(error);
  base::RecordPageAllocationErrorCode(error);
}

bool IsCommitExhaustion(DWORD error) {
  return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_COMMITMENT_MINIMUM ||
         error == ERROR_PAGEFILE_QUOTA || error == ERROR_COMMITMENT_LIMIT;
}

}  // namespace

PageAllocatorApi& GetPageAllocatorApi() {
  return *g_api.load(std::memory_order_relaxed);
}

ScopedPageAllocatorApiForTesting::ScopedPageAllocatorApiForTesting(PageAllocatorApi* api)
    : previous_(g_api.exchange(api)) {}

ScopedPageAllocatorApiForTesting::~ScopedPageAllocatorApiForTesting() {
  g_api.store(previous_);
}

void* VirtualAllocWithRetry(void* address, size_t size, DWORD type, DWORD protection) {
  PageAllocatorApi* api = &GetPageAllocatorApi();
  // Retries apply only to commits with some access, and only when retrying is enabled; every other
  // request is a single plain call.
  if (protection == PAGE_NOACCESS || !(type & MEM_COMMIT) ||
      !g_commit_retry_enabled.load(std::memory_order_relaxed)) {
    return api->VirtualAlloc(address, size, type, protection);
  }
  // Makes up to 25 attempts with 50 ms sleeps, about 1.25 s, for as long as the error is commit
  // exhaustion. Any other error returns at once. SetLastError restores the failing call's error,
  // because terminating the designated process and sleeping may overwrite it.
  for (int attempt = 0; attempt < 25; ++attempt) {
    if (void* result = api->VirtualAlloc(address, size, type, protection))
      return result;
    const DWORD error = api->GetLastError();
    if (!IsCommitExhaustion(error)) {
      ::SetLastError(error);
      return nullptr;
    }
    TerminateAnotherProcessOnCommitFailure();
    api->Sleep(50);
    ::SetLastError(error);
  }
  return nullptr;
}

void* ReservePagesOnce(void* hint, size_t length, PageAccessMode access) {
  PageAllocatorApi* api = &GetPageAllocatorApi();
  const DWORD type = ReserveTypeOf(access);
  const DWORD protection = ProtectionOf(access);
  if (void* result = VirtualAllocWithRetry(hint, length, type, protection))
    return result;
  RecordFailure(api);
  // A failed hinted request returns null at once, and ReserveAlignedPages then picks another hint.
  // Only an unhinted request releases the spare reservation and tries once more.
  if (hint)
    return nullptr;
  if (!ReleaseAddressSpaceReservation())
    return nullptr;
  if (void* result = VirtualAllocWithRetry(nullptr, length, type, protection))
    return result;
  RecordFailure(api);
  return nullptr;
}

void ReleaseReservation(void* address) {
  if (!GetPageAllocatorApi().VirtualFree(address, 0, MEM_RELEASE))
    CrashOnFailedRelease();
}

void* ReserveAlignedPages(void* hint, size_t length, size_t alignment, size_t offset,
                          PageAccessMode access) {
  const uintptr_t mask = alignment - 1;
  uintptr_t address = reinterpret_cast<uintptr_t>(hint);
  // Without a hint, a random value is aligned down and offset is added. For example, random
  // 0x7A1234560000 with alignment 0x200000 and offset 0 gives 0x7A1234400000.
  if (!address)
    address = (RandomReservationHint() & ~mask) + offset;
  for (int attempt = 0; attempt < 3; ++attempt) {
    void* result = ReservePagesOnce(reinterpret_cast<void*>(address), length, access);
    if (result) {
      // A result at the wrong alignment is released and a fresh random hint is tried, for three
      // attempts in all.
      if ((reinterpret_cast<uintptr_t>(result) & mask) == offset)
        return result;
      ReleaseReservation(result);
    } else if (!address) {
      return nullptr;
    }
    const uintptr_t random = RandomReservationHint();
    address = (random & ~mask) + offset;
    // Adding one alignment when the random low bits exceed offset keeps the hint at or above the
    // random value. Low bits 0x150000 with offset 0x10000 and alignment 0x200000 give a hint
    // 0xC0000 above the random value.
    if ((random & mask) > offset)
      address += alignment;
  }
  // Over-reserve and keep the aligned part. Windows cannot release part of a reservation,
  // so the region is released and the aligned part reserved again in its place.
  const size_t trial_length = length + alignment - kAllocationGranularity;
  // Region starts are multiples of kAllocationGranularity, so at most alignment -
  // kAllocationGranularity bytes come before the aligned address, which leaves room for length
  // after it. The check crashes if that sum wrapped.
  if (trial_length < length)
    base::ImmediateCrash();
  for (;;) {
    void* region = ReservePagesOnce(nullptr, trial_length, kPageInaccessible);
    if (!region)
      return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(region);
    uintptr_t wanted = (start & ~mask) + offset;
    // The first address at or after start whose low bits equal offset.
    if (wanted < start)
      wanted += alignment;
    // Kept unchanged only when no extra bytes were reserved, meaning alignment equals the
    // granularity, and start is already aligned.
    if (wanted == start && trial_length == length)
      return region;
    ReleaseReservation(region);
    PageAllocatorApi* api = &GetPageAllocatorApi();
    if (void* result = api->VirtualAlloc(reinterpret_cast<void*>(wanted), length,
                                         ReserveTypeOf(access), ProtectionOf(access))) {
      return result;
    }
    RecordFailure(api);  // Another thread took the space: try again.
  }
}

// The last argument is ignored; these reservations use no hint and offset 0.
void* ReservePages(size_t length, size_t alignment, PageAccessMode access, uint32_t) {
  return ReserveAlignedPages(nullptr, length, alignment, 0, access);
}

void ChangePageAccess(void* address, size_t length, PageAccessMode access) {
  PageAllocatorApi* api = &GetPageAllocatorApi();
  const DWORD protection = ProtectionOf(access);
  if (protection == PAGE_NOACCESS) {
    // A failed decommit crashes only when an error code is set; a failure that reports 0 is passed
    // over.
    if (!api->VirtualFree(address, length, MEM_DECOMMIT) && api->GetLastError() != 0)
      CrashOnFailedDecommit();
    return;
  }
  if (VirtualAllocWithRetry(address, length, MEM_COMMIT, protection))
    return;
  const DWORD error = api->GetLastError();
  base::RecordPageAllocationErrorCode(error);
  // Commit-limit errors end the process as out of memory with length. Other nonzero errors crash
  // at their own site, and a failure with error 0 simply returns.
  if (error == ERROR_COMMITMENT_MINIMUM || error == ERROR_COMMITMENT_LIMIT)
    base::TerminateBecauseOutOfMemory(length);
  if (error != 0)
    CrashOnFailedCommit();
}

bool TryChangePageAccess(void* address, size_t length, PageAccessMode access) {
  PageAllocatorApi* api = &GetPageAllocatorApi();
  const DWORD protection = ProtectionOf(access);
  if (protection == PAGE_NOACCESS)
    return api->VirtualFree(address, length, MEM_DECOMMIT);
  if (VirtualAllocWithRetry(address, length, MEM_COMMIT, protection))
    return true;
  base::RecordPageAllocationErrorCode(api->GetLastError());
  return false;
}

void DecommitPages(void* address, size_t length) {
  PageAllocatorApi* api = &GetPageAllocatorApi();
  if (!api->VirtualFree(address, length, MEM_DECOMMIT) && api->GetLastError() != 0)
    CrashOnFailedDecommit();
}

bool DecommitPagesZeroed(void* address, size_t length, uint32_t) {
  // Decommitted pages read back as zero once committed again, so a successful decommit always
  // returns true. The last argument is ignored.
  if (!GetPageAllocatorApi().VirtualFree(address, length, MEM_DECOMMIT))
    CrashOnFailedDecommit();
  return true;
}

void DiscardPages(void* address, size_t length) {
  // Wine's kernel32 does not export DiscardVirtualMemory (Windows 8.1 and later do), so it
  // is looked up at run time; without it the pages are reset instead.
  using DiscardFunction = DWORD(WINAPI*)(void*, SIZE_T);
  static const DiscardFunction discard = reinterpret_cast<DiscardFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "DiscardVirtualMemory")));
  if (discard && discard(address, length) == ERROR_SUCCESS)
    return;
  if (!GetPageAllocatorApi().VirtualAlloc(address, length, MEM_RESET, PAGE_READWRITE))
    base::ImmediateCrash();
}

bool ReleaseAddressSpaceReservation() {
  ScopedSlabwickLock guard(g_reservation_lock);
  if (!g_reservation_address)
    return false;
  if (!GetPageAllocatorApi().VirtualFree(g_reservation_address, 0, MEM_RELEASE))
    CrashOnFailedRelease();
  g_reservation_address = nullptr;
  g_reservation_size = 0;
  return true;
}

bool ReserveAddressSpace(size_t size) {
  ScopedSlabwickLock guard(g_reservation_lock);
  // Fails while a spare reservation is already held, so at most one is kept at a time.
  if (g_reservation_address)
    return false;
  void* address = GetPageAllocatorApi().VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (!address)
    return false;
  g_reservation_address = address;
  g_reservation_size = size;
  return true;
}

void TerminateAnotherProcessOnCommitFailure() {
  // The handle is taken and cleared under the lock but terminated and closed outside it. Only one
  // commit failure can use it, and no system call runs while the lock is held.
  HANDLE process;
  {
    ScopedSlabwickLock guard(g_process_lock);
    process = g_process_to_terminate;
    g_process_to_terminate = nullptr;
  }
  if (process) {
    ::TerminateProcess(process, kExitCodeCommitFailure);
    ::CloseHandle(process);
  }
}

void SetProcessToTerminateOnCommitFailure(HANDLE process) {
  HANDLE previous;
  {
    ScopedSlabwickLock guard(g_process_lock);
    previous = g_process_to_terminate;
    g_process_to_terminate = process;
  }
  // The replaced handle is closed outside the lock; passing null only clears the designation.
  if (previous)
    ::CloseHandle(previous);
}

bool SetCommitRetryEnabled(bool enabled) {
  return g_commit_retry_enabled.exchange(enabled);
}

uint32_t LastReservationError() {
  return g_last_reservation_error.load(std::memory_order_relaxed);
}

uintptr_t RandomReservationHint() {
  uint64_t random = static_cast<uint64_t>(NextAllocatorRandom()) << 32;
  random |= NextAllocatorRandom();
  // Two 32-bit draws make 64 bits. Keeping bits 16-46 and adding 0x80000000 gives a hint aligned
  // to 0x10000, ranging from 0x80000000 to 0x80007FFF0000.
  return static_cast<uintptr_t>((random & 0x7FFFFFFF0000ull) + 0x80000000ull);
}

uint32_t NextAllocatorRandom() {
  ScopedSlabwickLock guard(g_random_lock);
  // Seeds lazily on first use under the lock. ResetAllocatorRandomForTesting clears the flag so
  // the next call seeds again, and tests can observe this through the seed count.
  if (!g_random_seeded) {
    g_random.Seed();
    g_random_seeded = true;
    ++g_random_seed_count;
  }
  return g_random.Next();
}

void AllocatorRandBytes(void* buffer, size_t length) {
  ProcessPrngFunction prng = g_process_prng.load(std::memory_order_relaxed);
  // The ProcessPrng pointer is looked up once and cached. A missing library, a missing export or a
  // failed call all crash at CrashOnMissingEntropy.
  if (!prng) {
    HMODULE library = ::LoadLibraryW(L"bcryptprimitives.dll");
    if (!library)
      CrashOnMissingEntropy();
    prng = reinterpret_cast<ProcessPrngFunction>(
        reinterpret_cast<void*>(::GetProcAddress(library, "ProcessPrng")));
    if (!prng)
      CrashOnMissingEntropy();
    g_process_prng.store(prng, std::memory_order_relaxed);
  }
  if (!prng(static_cast<PBYTE>(buffer), length))
    CrashOnMissingEntropy();
}

void XorShift128PlusGenerator::Seed() {
  s0_ = 0;
  s1_ = 0;
  AllocatorRandBytes(&s0_, sizeof(s0_));
  AllocatorRandBytes(&s1_, sizeof(s1_));
}

uint32_t XorShift128PlusGenerator::Next() {
  // One xorshift128+ step: the new s1_ mixes the old s0_, shifted by 23 and 17, with the old s1_
  // shifted by 26, and the output is the high 32 bits of s1_ + s.
  uint64_t t = s0_;
  const uint64_t s = s1_;
  s0_ = s;
  t ^= t << 23;
  s1_ = t ^ s ^ (t >> 17) ^ (s >> 26);
  return static_cast<uint32_t>((s1_ + s) >> 32);
}

void ResetAllocatorRandomForTesting() {
  ScopedSlabwickLock guard(g_random_lock);
  g_random_seeded = false;
}

int AllocatorRandomSeedCountForTesting() {
  ScopedSlabwickLock guard(g_random_lock);
  return g_random_seed_count;
}

}  // namespace slabwick
