/*
 * Tests that the at-exit manager runs callbacks newest first, defers callbacks added during a
 * pass, drops those added during the final pass, keeps each callback with the manager current when
 * it was registered, and crashes when there is no manager. It also checks the callback stack's
 * capacities as it grows and shrinks, and its last-in first-out order across reallocation.
 * Callbacks write characters into the fixture's log through a global pointer.
 */
#include "base/at_exit.h"

#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"
#include "base/internal/callback_stack.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// Set to the current fixture's log in SetUp, so that plain function callbacks can append to it.
std::vector<char>* g_log = nullptr;

void Append(void* c) {
  g_log->push_back(*static_cast<const char*>(c));
}

class AtExitTest : public testing::Test {
 protected:
  void SetUp() override { g_log = &log_; }
  void TearDown() override { g_log = nullptr; }
  std::vector<char> log_;
};

// Static chars give each callback a stable address to pass as its void* parameter.
const char kA = 'A', kB = 'B', kC = 'C', kD = 'D';

TEST_F(AtExitTest, CallbacksRunNewestFirst) {
  {
    AtExitManager manager;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>(&kA));
    AtExitManager::RegisterCallback(&Append, const_cast<char*>(&kB));
    AtExitManager::RegisterTask(BindOnce(&Append, const_cast<char*>(&kC)));
  }
  // The manager's destructor at the end of the block ran all three callbacks.
  EXPECT_EQ(log_, (std::vector<char>{'C', 'B', 'A'}));
}

TEST_F(AtExitTest, CallbackRegisteredDuringAPassWaitsForTheNextPass) {
  AtExitManager manager;
  AtExitManager::RegisterTask(BindOnce([] {
    g_log->push_back('1');
    AtExitManager::RegisterCallback(&Append, const_cast<char*>(&kD));
  }));
  AtExitManager::ProcessCallbacksNow();
  // D was registered after this pass had already taken the stack, so only the second pass runs it.
  EXPECT_EQ(log_, std::vector<char>{'1'});
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ(log_, (std::vector<char>{'1', 'D'}));
}

TEST_F(AtExitTest, CallbackRegisteredDuringTheFinalPassIsDiscarded) {
  int runs = 0;
  {
    AtExitManager manager;
    AtExitManager::RegisterTask(BindOnce(
        [](int* n) { AtExitManager::RegisterTask(BindOnce([](int* m) { ++*m; }, n)); }, &runs));
  }
  // The destructor's single pass runs the outer task; the task that it registers is destroyed
  // without running.
  EXPECT_EQ(runs, 0);
}

TEST_F(AtExitTest, NestedManagerRunsOnlyItsOwnCallbacks) {
  AtExitManager outer;
  AtExitManager::RegisterCallback(&Append, const_cast<char*>(&kA));
  {
    AtExitManager inner;
    AtExitManager::RegisterCallback(&Append, const_cast<char*>(&kB));
  }
  EXPECT_EQ(log_, std::vector<char>{'B'});
  AtExitManager::RegisterCallback(&Append, const_cast<char*>(&kC));  // goes to |outer|
  AtExitManager::ProcessCallbacksNow();
  // The inner destructor ran only B; C went to outer once it was current again, and it runs before
  // the older A.
  EXPECT_EQ(log_, (std::vector<char>{'B', 'C', 'A'}));
}

TEST(AtExitDeathTest, UseWithoutAManagerEndsTheProcess) {
  EXPECT_IMMEDIATE_CRASH(AtExitManager::RegisterCallback(&Append, nullptr));
  EXPECT_IMMEDIATE_CRASH(AtExitManager::ProcessCallbacksNow());
}

TEST(CallbackStackTest, GrowsByAQuarterAndShrinksWhenHalfFree) {
  internal::CallbackStack stack;
  EXPECT_EQ(stack.capacity(), 0u);
  // Expected usable capacity after each of 12 pushes.
  const size_t grow[] = {3, 3, 3, 4, 5, 6, 7, 8, 10, 10, 12, 12};
  for (size_t i = 0; i < std::size(grow); ++i) {
    stack.Push(BindOnce([] {}));
    EXPECT_EQ(stack.capacity(), grow[i]) << "push " << i + 1;
  }
  // Pops from 12 down: shrink to size + size/4 (at least 3) once free >= used.
  const size_t shrink[] = {12, 12, 12, 12, 12, 7, 7, 7, 3, 3, 3, 3};
  for (size_t i = 0; i < std::size(shrink); ++i) {
    stack.Pop();
    EXPECT_EQ(stack.capacity(), shrink[i]) << "pop " << i + 1;
  }
  EXPECT_TRUE(stack.empty());
}

TEST(CallbackStackTest, KeepsOrderAcrossReallocation) {
  internal::CallbackStack stack;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    stack.Push(BindOnce([](std::vector<int>* o, int v) { o->push_back(v); }, &order, i));
  }
  while (!stack.empty()) {
    stack.TakeTop().Run();
    stack.Pop();
  }
  ASSERT_EQ(order.size(), 20u);
  // Twenty pushes force several reallocations, yet the callbacks still run from 19 down to 0.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(order[i], 19 - i);
}

}  // namespace
}  // namespace base
