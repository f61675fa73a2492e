/*
 * Tests the out-of-memory crash path, unchecked allocation and the installable allocator services.
 * Death tests run a vectored exception handler in the child that prints the out-of-memory
 * exception's fields and exits with its code, and the parent matches both. The other tests
 * exercise refusals, alignment, calloc's zeroing and overflow check, the retry after giving back a
 * reservation, and swapping services in and out, always restoring the previous ones. The tests
 * expect the allocator's services to be installed by the test main.
 */
#include "base/process/memory.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "gtest/gtest.h"

#include "allocator/page_allocator.h"

namespace base {
namespace {

// In the death-test child: reports the out-of-memory exception's arguments on stderr and
// exits with its code, so the parent can check both.
LONG CALLBACK ReportOutOfMemory(EXCEPTION_POINTERS* info) {
  // Other exceptions go on to the remaining handlers untouched.
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != kOutOfMemoryExceptionCode)
    return EXCEPTION_CONTINUE_SEARCH;
  // Prints the three fields the expectations match: the code, the argument count (size, total page
  // file, available page file) and the non-continuable flag, plus the recorded global size.
  fprintf(stderr, "oom code=%08lX args=%lu size=%llu noncontinuable=%d last=%llu\n",
          record->ExceptionCode, record->NumberParameters,
          static_cast<unsigned long long>(record->ExceptionInformation[0]),
          (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) ? 1 : 0,
          static_cast<unsigned long long>(last_out_of_memory_size));
  fflush(stderr);
  ::ExitProcess(kOutOfMemoryExceptionCode);
}

constexpr size_t kImpossibleSize = static_cast<size_t>(1) << 60;  // Beyond the address space.

TEST(OutOfMemoryDeathTest, CrashCarriesTheRequestedSize) {
  // Registered as the first vectored handler, so it sees the exception before the default crash
  // handling does.
  EXPECT_EXIT(
      {
        ::AddVectoredExceptionHandler(1, ReportOutOfMemory);
        CrashOnOutOfMemory(123456789);
      },
      testing::ExitedWithCode(static_cast<int>(kOutOfMemoryExceptionCode)),
      "oom code=E0000008 args=3 size=123456789 noncontinuable=1 last=123456789");
}

TEST(OutOfMemoryDeathTest, FailedAllocationsEndTheProcess) {
  // Without the new handler, malloc would return null and "survived" would be printed, so the test
  // would fail; the expected size is 2 to the 60th in decimal.
  EXPECT_EXIT(
      {
        ::AddVectoredExceptionHandler(1, ReportOutOfMemory);
        EnableTerminationOnOutOfMemory();
        void* volatile block = malloc(kImpossibleSize);
        fprintf(stderr, "survived %p\n", block);
      },
      testing::ExitedWithCode(static_cast<int>(kOutOfMemoryExceptionCode)),
      "size=1152921504606846976");
  // operator new takes the same route through the runtime's new mode as malloc.
  EXPECT_EXIT(
      {
        ::AddVectoredExceptionHandler(1, ReportOutOfMemory);
        EnableTerminationOnOutOfMemory();
        char* volatile block = new char[kImpossibleSize];
        fprintf(stderr, "survived %p\n", block);
      },
      testing::ExitedWithCode(static_cast<int>(kOutOfMemoryExceptionCode)),
      "size=1152921504606846976");
}

TEST(OutOfMemoryDeathTest, AllocatorExitIsTheSameCrash) {
  EXPECT_EXIT(
      {
        ::AddVectoredExceptionHandler(1, ReportOutOfMemory);
        TerminateBecauseOutOfMemory(4096);
      },
      testing::ExitedWithCode(static_cast<int>(kOutOfMemoryExceptionCode)), "size=4096");
}

TEST(UncheckedAllocationTest, FailureIsReportedNotFatal) {
  // Seeded with a non-null value to prove that a refusal writes null into the result.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_FALSE(UncheckedMalloc(kImpossibleSize, &block));
  EXPECT_EQ(nullptr, block);
  block = reinterpret_cast<void*>(1);
  EXPECT_FALSE(UncheckedMalloc(SIZE_MAX, &block));
  EXPECT_EQ(nullptr, block);
  EXPECT_FALSE(UncheckedAlignedAlloc(kImpossibleSize, 64, &block));
  EXPECT_EQ(nullptr, block);
  // 48 is refused before it reaches the allocator.
  EXPECT_FALSE(UncheckedAlignedAlloc(16, 48, &block));  // Not a power of two.
  // Freeing null must be a no-op.
  UncheckedFree(nullptr);
}

TEST(UncheckedAllocationTest, BlocksAreUsableAndAligned) {
  // Each alignment is checked by the address remainder and by writing the whole block.
  for (size_t alignment : {1u, 8u, 16u, 64u, 4096u}) {
    SCOPED_TRACE(alignment);
    void* block = nullptr;
    ASSERT_TRUE(UncheckedAlignedAlloc(1000, alignment, &block));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % alignment);
    std::memset(block, 0xAB, 1000);
    UncheckedFree(block);
  }
  void* block = nullptr;
  // A zero-byte request still has to yield a block that can be freed.
  ASSERT_TRUE(UncheckedMalloc(0, &block));
  UncheckedFree(block);
  ASSERT_TRUE(UncheckedMalloc(1 << 20, &block));
  std::memset(block, 0, 1 << 20);
  UncheckedFree(block);
}

// Freeing eight dirtied 96-byte blocks makes it likely that the 12 x 8 = 96-byte calloc block
// reuses non-zero memory, so the zero check means something.
TEST(UncheckedAllocationTest, CallocMultipliesWithAnOverflowCheckAndZeroes) {
  // Leave non-zero bytes behind in the slots the zeroed blocks will reuse.
  for (int i = 0; i < 8; ++i) {
    void* dirty = nullptr;
    ASSERT_TRUE(UncheckedMalloc(96, &dirty));
    std::memset(dirty, 0xEE, 96);
    UncheckedFree(dirty);
  }
  void* block = reinterpret_cast<void*>(1);
  ASSERT_TRUE(UncheckedCalloc(12, 8, &block));
  for (int i = 0; i < 96; ++i)
    ASSERT_EQ(0, static_cast<unsigned char*>(block)[i]) << i;
  UncheckedFree(block);
  // The product wraps: refused, not a small block.
  block = reinterpret_cast<void*>(1);
  // 2 to the 32nd times 2 to the 32nd wraps to 0 in 64 bits, so only the overflow check keeps this
  // from succeeding as an empty block.
  EXPECT_FALSE(UncheckedCalloc(size_t{1} << 32, size_t{1} << 32, &block));
  EXPECT_EQ(nullptr, block);
  // The product, 2 to the 61st, does not wrap, so this refusal comes from the allocator.
  EXPECT_FALSE(UncheckedCalloc(kImpossibleSize, 2, &block));
}

TEST(OnNoMemoryTest, RetriesWhenTheSpareReservationIsGivenBack) {
  // Gives OnNoMemory a spare reservation to release, so it returns 1 for a retry instead of
  // crashing.
  ASSERT_TRUE(slabwick::ReserveAddressSpace(size_t{16} << 20));
  EXPECT_EQ(1, OnNoMemory(4096));
}

// Before the allocator installs its services (and in modules without it), unchecked
// allocation is the C runtime's and the allocator-only services do nothing.
TEST(AllocatorServicesTest, DefaultsServeWithoutTheAllocator) {
  AllocatorServices* const installed = &GetAllocatorServices();
  // Passing null installs the defaults and hands back the services the test main installed.
  std::unique_ptr<AllocatorServices> previous = SetAllocatorServices(nullptr);
  EXPECT_EQ(installed, previous.get());
  void* block = nullptr;
  EXPECT_TRUE(UncheckedMalloc(256, &block));
  ASSERT_NE(nullptr, block);
  std::memset(block, 0x5A, 256);
  UncheckedFree(block);
  block = reinterpret_cast<void*>(1);
  // The defaults refuse every aligned allocation, even a valid one.
  EXPECT_FALSE(UncheckedAlignedAlloc(64, 16, &block));
  EXPECT_EQ(nullptr, block);
  EXPECT_FALSE(GetAllocatorServices().ReleaseAddressSpaceReservation());
  GetAllocatorServices().RegisterThreadStack(&block);
  GetAllocatorServices().UnregisterThreadStack();
  // Restoring returns null, which stands for the defaults that were installed.
  EXPECT_EQ(nullptr, SetAllocatorServices(std::move(previous)));
  EXPECT_EQ(installed, &GetAllocatorServices());
}

// Counts the blocks it serves and says when it is destroyed.
class CountingServices final : public AllocatorServices {
 public:
  explicit CountingServices(bool* destroyed) : destroyed_(destroyed) {}
  ~CountingServices() override { *destroyed_ = true; }

  // Counts each block served and each block freed, so the test can see its calls are routed here.
  void* MallocUnchecked(size_t size) override {
    ++mallocs;
    return ::malloc(size);
  }
  void* AlignedMallocUnchecked(size_t, size_t) override { return nullptr; }
  void FreeBlock(void* block) override {
    ++frees;
    ::free(block);
  }
  void SetNewMode(int) override {}
  bool ReleaseAddressSpaceReservation() override { return false; }
  void RunOutOfMemoryCallback(size_t) override {}
  void RegisterThreadStack(void*) override {}
  void UnregisterThreadStack() override {}

  int mallocs = 0;
  int frees = 0;

 private:
  bool* const destroyed_;
};

// The installed services are owned where they are installed: replacing them hands the old
// ones back, and dropping those destroys them.
TEST(AllocatorServicesTest, InstalledServicesAreServedAndReplacingHandsThemBack) {
  bool destroyed = false;
  auto owned = std::make_unique<CountingServices>(&destroyed);
  CountingServices* counting = owned.get();
  std::unique_ptr<AllocatorServices> previous = SetAllocatorServices(std::move(owned));

  void* block = nullptr;
  // UncheckedCalloc allocates through MallocUnchecked, so it counts one malloc.
  EXPECT_TRUE(UncheckedCalloc(4, 8, &block));
  UncheckedFree(block);
  EXPECT_EQ(1, counting->mallocs);
  EXPECT_EQ(1, counting->frees);

  std::unique_ptr<AllocatorServices> replaced = SetAllocatorServices(std::move(previous));
  EXPECT_EQ(counting, replaced.get());
  // Handing the services back keeps them alive; only dropping the returned pointer destroys them.
  EXPECT_FALSE(destroyed);
  replaced.reset();
  EXPECT_TRUE(destroyed);
}

TEST(HeapCorruptionTest, TerminationCanBeEnabled) {
  EXPECT_TRUE(EnableTerminationOnHeapCorruption());
}

}  // namespace
}  // namespace base
