/*
 * Tests that the registry keeps one sorted entry per id, grows by doubling, and lets a real thread
 * register and unregister itself. The first two tests use local registries with explicit ids; the
 * last uses Get() with the worker thread's own id.
 */
#include "allocator/thread_stack_registry.h"

#include <windows.h>

#include <thread>

#include "gtest/gtest.h"

namespace slabwick {
namespace {

void* StackAddress(uintptr_t value) {
  return reinterpret_cast<void*>(value);
}

TEST(ThreadStackRegistryTest, EntriesStaySortedAndUnique) {
  ThreadStackRegistry registry;
  registry.RegisterThread(30, StackAddress(0x3000));
  registry.RegisterThread(10, StackAddress(0x1000));
  registry.RegisterThread(20, StackAddress(0x2000));
  registry.RegisterThread(20, StackAddress(0x9999));  // A second registration keeps the first.
  ThreadStackRegistry::Entry entries[4];
  // The second registration of id 20 adds nothing, so only three entries come back although the
  // buffer holds four.
  ASSERT_EQ(3u, registry.CopyEntries(entries, 4));
  EXPECT_EQ(10u, entries[0].thread_id);
  EXPECT_EQ(20u, entries[1].thread_id);
  EXPECT_EQ(30u, entries[2].thread_id);
  EXPECT_EQ(StackAddress(0x2000), entries[1].stack_address);

  registry.UnregisterThread(20);
  ASSERT_EQ(2u, registry.CopyEntries(entries, 4));
  EXPECT_EQ(10u, entries[0].thread_id);
  EXPECT_EQ(30u, entries[1].thread_id);
  // Removing an id that is already gone is a no-op and leaves the size at two.
  registry.UnregisterThread(20);
  EXPECT_EQ(2u, registry.size());
  EXPECT_EQ(nullptr, registry.GetStackAddress(20));
}

TEST(ThreadStackRegistryTest, GrowsByDoubling) {
  ThreadStackRegistry registry;
  for (uint32_t id = 1; id <= 4; ++id)
    registry.RegisterThread(id * 2, StackAddress(id));
  // The first four inserts take the capacity through 1, 2 and 4; the fifth finds the block full
  // and doubles it.
  EXPECT_EQ(4u, registry.capacity());
  // Id 5 sorts between 4 and 6, so the copy into the new block splits the old entries at index 2.
  registry.RegisterThread(5, StackAddress(0x55));  // The fifth moves to a block of 8.
  EXPECT_EQ(8u, registry.capacity());
  ThreadStackRegistry::Entry entries[8];
  ASSERT_EQ(5u, registry.CopyEntries(entries, 8));
  const uint32_t expected[] = {2, 4, 5, 6, 8};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(expected[i], entries[i].thread_id);
  EXPECT_EQ(StackAddress(0x55), registry.GetStackAddress(5));
}

TEST(ThreadStackRegistryTest, ThreadsRegisterThemselves) {
  ThreadStackRegistry& registry = ThreadStackRegistry::Get();
  DWORD id = 0;
  void* seen = nullptr;
  std::thread thread([&] {
    id = ::GetCurrentThreadId();
    registry.Register(SLABWICK_CURRENT_STACK_ADDRESS());
    seen = registry.GetStackAddress(id);
    registry.Unregister();
  });
  thread.join();
  EXPECT_NE(nullptr, seen);
  // The worker has been joined by this point, so its Unregister has already run.
  EXPECT_EQ(nullptr, registry.GetStackAddress(id));
}

}  // namespace
}  // namespace slabwick
