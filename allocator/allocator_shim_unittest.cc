/*
 * Tests the shim functions directly and, when the shim is built in, the process's own heap names.
 * The direct tests check the usable sizes reported, zero-fill and new-mode behaviour, the dispatch
 * tables and root slots, pool placement of strings and paths, crashes on bad requests, and
 * concurrent use. The process tests check that the C runtime names, the global new, standard
 * containers, zlib and thread-local storage all allocate in the regular pool. They also check that
 * setup.exe imports no heap function from the runtime DLL.
 */
#include "allocator/allocator_shim.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "zlib.h"

#include "allocator/address_pool.h"
#include "allocator/allocator_dispatch.h"
#include "allocator/slabwick_root.h"
#include "allocator/testing/crash_records.h"
#include "testing/immediate_crash_death_test.h"

namespace slabwick {
namespace {

// Pool membership is decided from the address alone.
bool InRegularPool(const void* block) {
  return IsInRegularPool(reinterpret_cast<uintptr_t>(block));
}

TEST(AllocatorShimTest, ZeroBytesAreADistinctFreeableBlock) {
  void* a = ShimMalloc(0);
  void* b = ShimMalloc(0);
  ASSERT_NE(nullptr, a);
  EXPECT_NE(a, b);
  EXPECT_TRUE(InRegularPool(a));
  // A zero-byte request still has 16 usable bytes.
  EXPECT_EQ(16u, ShimSizeEstimate(a));
  ShimFree(a);
  ShimFree(b);
  // Freeing null through either free form is expected to return without effect, and the size
  // estimate of null is 0.
  ShimFree(nullptr);
  ShimAlignedFree(nullptr);
  EXPECT_EQ(0u, ShimSizeEstimate(nullptr));
}

TEST(AllocatorShimTest, ReallocOfNullAllocatesAndToZeroFrees) {
  char* block = static_cast<char*>(ShimRealloc(nullptr, 40));
  ASSERT_NE(nullptr, block);
  EXPECT_TRUE(InRegularPool(block));
  // A 40-byte request is accounted as 48 bytes, so realloc to zero returns null and drops
  // allocated_bytes by exactly 48.
  const int64_t allocated = GetMallocRoot()->allocated_bytes.load();
  EXPECT_EQ(nullptr, ShimRealloc(block, 0));
  EXPECT_EQ(allocated - 48, GetMallocRoot()->allocated_bytes.load());
}

TEST(AllocatorShimTest, RecallocZeroFillsFromTheOldUsableSize) {
  unsigned char* block = static_cast<unsigned char*>(ShimMalloc(100));  // Usable 112.
  memset(block, 0xAA, 112);
  // 10 x 30 = 300 bytes: the old 112 usable bytes keep 0xAA, and bytes 112 to 299 read zero.
  unsigned char* grown = static_cast<unsigned char*>(ShimRecalloc(block, 10, 30));
  ASSERT_NE(nullptr, grown);
  for (int i = 0; i < 112; ++i)
    ASSERT_EQ(0xAA, grown[i]) << i;
  for (int i = 112; i < 300; ++i)
    ASSERT_EQ(0, grown[i]) << i;
  // Shrinking zero-fills nothing.
  memset(grown, 0xBB, 300);
  // 2 x 100 = 200 is below the old usable size, so every byte keeps 0xBB.
  unsigned char* shrunk = static_cast<unsigned char*>(ShimRecalloc(grown, 2, 100));
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(0xBB, shrunk[i]) << i;
  ShimFree(shrunk);
  // A null block gets count x size zeroed bytes.
  unsigned char* fresh = static_cast<unsigned char*>(ShimRecalloc(nullptr, 7, 9));
  for (int i = 0; i < 63; ++i)
    ASSERT_EQ(0, fresh[i]);
  ShimFree(fresh);
}

TEST(AllocatorShimTest, CallocZeroes) {
  std::vector<void*> blocks;
  // Fills 50 blocks of 200 bytes with 0xCC and frees them first, so that calloc's blocks of 10 x
  // 20 = 200 bytes can come from that memory and must still read zero.
  for (int i = 0; i < 50; ++i) {
    unsigned char* block = static_cast<unsigned char*>(ShimMalloc(200));
    memset(block, 0xCC, 200);
    blocks.push_back(block);
  }
  for (void* block : blocks)
    ShimFree(block);
  for (int i = 0; i < 50; ++i) {
    unsigned char* block = static_cast<unsigned char*>(ShimCalloc(10, 20));
    for (int j = 0; j < 200; ++j)
      ASSERT_EQ(0, block[j]);
    ShimFree(block);
  }
}

TEST(AllocatorShimTest, NewModeIsStoredAndReturned) {
  // Each call returns the mode set by the previous one, and the last call restores the original.
  const int original = ShimSetNewMode(5);
  EXPECT_EQ(5, ShimSetNewMode(0));
  EXPECT_EQ(0, ShimSetNewMode(original));
}

TEST(AllocatorShimTest, AlignedBlocks) {
  // A 64-byte request at 4096 alignment reports 4096 usable bytes. Reallocating to 10000 bytes at
  // 8192 alignment must keep the first 64 bytes.
  void* block = ShimAlignedMalloc(64, 4096);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block) % 4096);
  EXPECT_EQ(4096u, ShimSizeEstimate(block));
  memset(block, 7, 64);
  void* moved = ShimAlignedRealloc(block, 10000, 8192);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(moved) % 8192);
  EXPECT_EQ(7, static_cast<char*>(moved)[63]);
  ShimAlignedFree(moved);
  // A 2^60-byte request yields null rather than a crash.
  EXPECT_EQ(nullptr, ShimAlignedMallocUnchecked(size_t{1} << 60, 64));
}

TEST(AllocatorShimTest, UncheckedFailuresAreNull) {
  EXPECT_EQ(nullptr, ShimMallocUnchecked(size_t{1} << 60));
  EXPECT_EQ(nullptr, ShimMallocUnchecked(SIZE_MAX));
  void* block = ShimMallocUnchecked(32);
  // A failed unchecked realloc to 3 GiB leaves the 32-byte block in place with its size unchanged.
  EXPECT_EQ(nullptr, ShimReallocUnchecked(block, size_t{3} << 30));
  EXPECT_EQ(32u, ShimSizeEstimate(block));
  ShimFree(block);
}

TEST(AllocatorShimTest, BatchesAndTheTables) {
  const AllocatorDispatch* head = GetChainHead();
  // The chain head is a distinct table from the allocator table and ends the chain.
  EXPECT_NE(GetAllocatorTable(), head);
  EXPECT_EQ(nullptr, head->next);
  EXPECT_EQ(nullptr, GetAllocatorTable()->unused12);
  // A count of 0 allocates nothing, even with a null results array.
  EXPECT_EQ(0u, head->allocate_batch(64, nullptr, 0, nullptr));
  void* blocks[5];
  EXPECT_EQ(5u, head->allocate_batch(64, blocks, 5, nullptr));
  for (void* block : blocks)
    EXPECT_TRUE(InRegularPool(block));
  head->release_batch(blocks, 5, nullptr);
  // Slot 8 is the malloc root once built; slot 0 is empty.
  EXPECT_EQ(GetMallocRoot(), GetRootSlot(8));
  EXPECT_EQ(nullptr, GetRootSlot(0));
}

TEST(AllocatorShimTest, DuplicatedStringsComeFromThePool) {
  char* text = ShimStrdup("brelto");
  wchar_t* wide = ShimWcsdup(L"vorelund");
  EXPECT_STREQ("brelto", text);
  EXPECT_STREQ(L"vorelund", wide);
  EXPECT_TRUE(InRegularPool(text));
  EXPECT_TRUE(InRegularPool(wide));
  ShimFree(text);
  ShimFree(wide);
  wchar_t* full = ShimWfullpath(nullptr, L"a\\b.txt", 0);
  ASSERT_NE(nullptr, full);
  EXPECT_TRUE(InRegularPool(full));
  EXPECT_NE(nullptr, wcsstr(full, L"a\\b.txt"));
  ShimFree(full);
  // A size of 1000 makes the block at least 1000 characters, however short the directory is.
  char* cwd = ShimGetcwd(nullptr, 1000);
  ASSERT_NE(nullptr, cwd);
  EXPECT_GE(ShimSizeEstimate(cwd), 1000u);
  ShimFree(cwd);
}

TEST(AllocatorShimDeathTest, OverflowingProductsCrash) {
  // 2^32 x 2^32 overflows size_t. The test also expects an immediate crash for alignments of 48
  // and 0.
  EXPECT_IMMEDIATE_CRASH(ShimCalloc(size_t{1} << 32, size_t{1} << 32));
  EXPECT_IMMEDIATE_CRASH(ShimRecalloc(nullptr, size_t{1} << 32, size_t{1} << 32));
  EXPECT_IMMEDIATE_CRASH(ShimAlignedMalloc(64, 48));
  EXPECT_IMMEDIATE_CRASH(ShimAlignedMallocUnchecked(64, 0));
}

TEST(AllocatorShimDeathTest, ImpossibleRequestsEndTheProcessAsOutOfMemory) {
  // 3 << 30 is 0xc0000000 bytes. The printed crash record must show that size, and the process
  // must exit with code 3.
  EXPECT_EXIT(
      {
        testing_support::InstallCrashRecordPrinter();
        ShimMalloc(size_t{3} << 30);
      },
      testing::ExitedWithCode(3), "size=0xc0000000 .*crash=e0000008");
}

// Four threads allocate and free at once. Each block is filled whole with a byte of its own
// and checked before it is freed: a block handed to two owners, or overlapping another,
// shows up as a foreign byte.
TEST(AllocatorShimTest, ThreadsAllocateConcurrently) {
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &damaged] {
      struct Block {
        unsigned char* data;
        size_t size;
        unsigned char fill;
      };
      auto release = [&damaged](const Block& block) {
        for (size_t k = 0; k < block.size; ++k) {
          if (block.data[k] != block.fill) {
            damaged.fetch_add(1);
            break;
          }
        }
        ShimFree(block.data);
      };
      std::vector<Block> blocks;
      for (int i = 0; i < 20000; ++i) {
        // Sizes run from 16 to 2015 bytes. Fills run from t x 64 + 1 to t x 64 + 61, so thread 0
        // uses 1 to 61 and thread 3 uses 193 to 253: no two threads share a byte, and none is
        // zero.
        const size_t size = 16 + ((i * 7919 + t) % 2000);
        Block block = {static_cast<unsigned char*>(ShimMalloc(size)), size,
                       static_cast<unsigned char>(t * 64 + i % 61 + 1)};
        memset(block.data, block.fill, size);
        blocks.push_back(block);
        // Once 65 blocks are held, the one at (i x 31) mod count is checked and freed, and the
        // last block is moved into its place, so 64 stay live.
        if (blocks.size() > 64) {
          const size_t victim = (i * 31) % blocks.size();
          release(blocks[victim]);
          blocks[victim] = blocks.back();
          blocks.pop_back();
        }
      }
      for (const Block& block : blocks)
        release(block);
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(0, damaged.load());
}

#if defined(BRELTO_ALLOCATOR_SHIM)

// Its address must lie in the regular pool, which shows the runtime's emulated thread-local
// storage allocates through the shim.
thread_local int t_emulated_tls_value = 7;

}  // namespace
}  // namespace slabwick

// The shim's new-mode setter (the runtime's headers declare it only as a C++ function).
extern "C" int _set_new_mode(int mode);

namespace slabwick {
namespace {

// Every allocation path of the process lands in the regular pool: the C runtime's names,
// the global new, the standard library, the statically linked third-party libraries and
// the runtime's thread-local storage emulation.
TEST(ProcessHeapTest, EveryAllocationPathLandsInTheRegularPool) {
  void* plain = malloc(10);
  void* zeroed = calloc(3, 7);
  void* grown = realloc(malloc(5), 5000);
  void* recalloced = _recalloc(nullptr, 4, 4);
  void* aligned = _aligned_malloc(100, 256);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(aligned) % 256);
  for (void* block : {plain, zeroed, grown, recalloced, aligned})
    EXPECT_TRUE(InRegularPool(block)) << block;
  // malloc(10) reports 16 usable bytes through the runtime name, as it does through the shim.
  EXPECT_EQ(16u, _msize(plain));
  free(plain);
  free(zeroed);
  free(grown);
  free(recalloced);
  _aligned_free(aligned);

  // Global-new and standard-library blocks must land in the pool, including those of a 64-byte
  // over-aligned type.
  auto object = std::make_unique<int>(3);
  auto array = std::make_unique<char[]>(100);
  struct alignas(64) Aligned {
    char bytes[64];
  };
  auto over_aligned = std::make_unique<Aligned>();
  std::string text(200, 'x');
  std::vector<int> numbers(1000);
  std::wstring wide(50, L'y');
  for (const void* block :
       {static_cast<const void*>(object.get()), static_cast<const void*>(array.get()),
        static_cast<const void*>(over_aligned.get()), static_cast<const void*>(text.data()),
        static_cast<const void*>(numbers.data()), static_cast<const void*>(wide.data())}) {
    EXPECT_TRUE(InRegularPool(block)) << block;
  }

  // zlib's deflate state is allocated through the process heap names, so it must lie in the pool.
  z_stream stream = {};
  ASSERT_EQ(Z_OK, deflateInit(&stream, Z_DEFAULT_COMPRESSION));
  EXPECT_TRUE(InRegularPool(stream.state));
  deflateEnd(&stream);

  char* duplicated = _strdup("slabwick");
  wchar_t* wide_duplicated = _wcsdup(L"slabwick");
  // With null buffers, the runtime names return blocks that must come from the pool so that free
  // can take them.
  char* full = _fullpath(nullptr, "x.txt", 0);
  wchar_t* cwd = _wgetcwd(nullptr, 0);
  for (const void* block :
       {static_cast<const void*>(duplicated), static_cast<const void*>(wide_duplicated),
        static_cast<const void*>(full), static_cast<const void*>(cwd)}) {
    EXPECT_TRUE(InRegularPool(block)) << block;
  }
  free(duplicated);
  free(wide_duplicated);
  free(full);
  free(cwd);

  const void* tls_address = nullptr;
  // Writing the variable on a new thread makes that thread's copy exist; the main thread's copy is
  // the one checked.
  std::thread thread([&] {
    t_emulated_tls_value = 9;
    tls_address = &t_emulated_tls_value;
  });
  thread.join();
  EXPECT_TRUE(InRegularPool(&t_emulated_tls_value));
  EXPECT_NE(nullptr, tls_address);
}

TEST(ProcessHeapTest, NewModeReachesTheRuntimesHandler) {
  // The runtime name must reach the shim's setter and return the previous mode.
  const int previous = _set_new_mode(1);
  EXPECT_EQ(1, _set_new_mode(previous));
}

// Names setup.exe may not import from the C runtime DLL: its heap is the allocator's.
TEST(ProcessHeapTest, SetupImportsNoHeapFunctionFromTheRuntime) {
  wchar_t path[MAX_PATH];
  ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
  wchar_t* slash = wcsrchr(path, L'\\');
  ASSERT_NE(nullptr, slash);
  wcscpy(slash + 1, L"setup.exe");
  // The image is loaded without resolving its imports, only so that its import table can be read.
  HMODULE image = ::LoadLibraryExW(path, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(nullptr, image) << ::GetLastError();
  const uint8_t* base = reinterpret_cast<const uint8_t*>(image);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // The headers are read as those of a 64-bit image.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(0u, directory.VirtualAddress);
  const char* const kForbidden[] = {
      "malloc",        "free",    "calloc",    "realloc",         "_msize",     "_aligned_malloc",
      "_aligned_free", "_strdup", "_wcsdup",   "_fullpath",       "_wfullpath", "_getcwd",
      "_wgetcwd",      "_expand", "_recalloc", "_aligned_realloc"};
  bool saw_runtime = false;
  for (auto* descriptor =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       descriptor->Name; ++descriptor) {
    // Only imports from msvcrt.dll are checked, with the name matched case-insensitively.
    if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), "msvcrt.dll") != 0)
      continue;
    saw_runtime = true;
    for (auto* thunk =
             reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + descriptor->OriginalFirstThunk);
         thunk->u1.AddressOfData; ++thunk) {
      // Imports by ordinal carry no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL64(thunk->u1.Ordinal))
        continue;
      const char* name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + thunk->u1.AddressOfData)->Name;
      for (const char* forbidden : kForbidden)
        EXPECT_STRNE(forbidden, name);
    }
  }
  // setup.exe must import from the runtime at all, or the name check would have nothing to
  // inspect.
  EXPECT_TRUE(saw_runtime);
  ::FreeLibrary(image);
}

#endif  // defined(BRELTO_ALLOCATOR_SHIM)

}  // namespace
}  // namespace slabwick
