/*
 * Exercises the registry in two ways. In one, a single thread adds twice and removes twice. In the
 * other, eight threads each register, hold their entry until they are released, and then remove
 * it.
 */
#include "allocator/stack_top_registry.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace slabwick {
namespace {

TEST(AllocatorStackTopRegistryTest, AddKeepsTheFirstEntryAndRemoveForgetsIt) {
  AllocatorStackTopRegistry registry;
  int first = 0, second = 0;
  const DWORD id = ::GetCurrentThreadId();
  EXPECT_EQ(nullptr, registry.GetStackTop(id));
  registry.Add(&first);
  registry.Add(&second);
  EXPECT_EQ(&first, registry.GetStackTop(id));
  EXPECT_EQ(1u, registry.size());
  registry.Remove();
  EXPECT_EQ(nullptr, registry.GetStackTop(id));
  registry.Remove();  // Removing an absent entry is harmless.
  EXPECT_EQ(0u, registry.size());
}

TEST(AllocatorStackTopRegistryTest, EachThreadHasItsOwnEntry) {
  AllocatorStackTopRegistry registry;
  constexpr int kThreads = 8;
  std::vector<DWORD> ids(kThreads);
  std::vector<int> tops(kThreads);
  // Both events are manual-reset. The last thread to add sets `registered`, and setting `release`
  // wakes every waiting thread at once.
  HANDLE registered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LONG count = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = ::GetCurrentThreadId();
      registry.Add(&tops[i]);
      // Only the thread whose increment reaches kThreads signals, so the main thread resumes only
      // after all eight entries exist.
      if (::InterlockedIncrement(&count) == kThreads) ::SetEvent(registered);
      ::WaitForSingleObject(release, INFINITE);
      registry.Remove();
    });
  }
  // The wait ensures that every thread has written its ids slot and added its entry before the
  // lookups below, and each entry stays present until release is set.
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(registered, 10000));
  EXPECT_EQ(static_cast<size_t>(kThreads), registry.size());
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(&tops[i], registry.GetStackTop(ids[i]));
  ::SetEvent(release);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0u, registry.size());
  ::CloseHandle(registered);
  ::CloseHandle(release);
}

}  // namespace
}  // namespace slabwick
