// Lazy instances and intrusive list links.

#include "base/lazy_instance.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/at_exit.h"
#include "base/linked_list.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

struct SlowToBuild {
  static inline std::atomic<int> constructions{0};
  SlowToBuild() {
    ++constructions;
    // Long enough for the other threads to find the word at "being created" and wait.
    ::Sleep(30);
  }
};

// Four threads spin on go so their first calls to Get land together; while the 30 ms constructor
// runs the others wait, and all must receive one address.
TEST(LazyInstanceTest, RacingFirstUsersBuildOnceAndShareTheInstance) {
  SlowToBuild::constructions = 0;
  LeakyLazyInstance<SlowToBuild> instance;
  std::atomic<bool> go{false};
  std::vector<SlowToBuild*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (!go) {
      }
      seen[i] = instance.Get();
    });
  }
  go = true;
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(SlowToBuild::constructions, 1);
  for (SlowToBuild* p : seen)
    EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  delete seen[0];  // The instance leaks what it built; this one is the test's.
}

// The word moves from 0 to kCreating to the object's address; once it is published, BeginCreate
// returns false and leaves the word as it is.
TEST(LazyInstanceTest, BeginCreateAfterCompletionReturnsAtOnce) {
  std::atomic<uintptr_t> word{0};
  int object = 0;
  EXPECT_TRUE(LazyInstance::BeginCreate(word));
  EXPECT_EQ(word.load(), LazyInstance::kCreating);
  LazyInstance::CompleteCreate(word, &object, nullptr, nullptr);
  EXPECT_EQ(word.load(), reinterpret_cast<uintptr_t>(&object));
  EXPECT_FALSE(LazyInstance::BeginCreate(word));
  EXPECT_EQ(word.load(), reinterpret_cast<uintptr_t>(&object));
}

TEST(LazyInstanceTest, WaiterSeesTheInstanceOnceCompleted) {
  std::atomic<uintptr_t> word{0};
  int object = 0;
  ASSERT_TRUE(LazyInstance::BeginCreate(word));
  std::thread creator([&] {
    ::Sleep(5);  // the waiter passes its first millisecond and sleeps in 1 ms steps
    LazyInstance::CompleteCreate(word, &object, nullptr, nullptr);
  });
  // Blocks until the creator thread publishes, then returns false with the address already in the
  // word.
  EXPECT_FALSE(LazyInstance::BeginCreate(word));
  EXPECT_EQ(word.load(), reinterpret_cast<uintptr_t>(&object));
  creator.join();
}

struct Tracked {
  static inline int alive = 0;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};

// The holder is static because the at-exit callback receives its address and must find it alive
// when the manager runs.
TEST(LazyInstanceTest, DestroyedAtExitInstanceIsResetByTheAtExitManager) {
  static DestroyedAtExitLazyInstance<Tracked> instance;
  {
    AtExitManager manager;
    Tracked* first = instance.Get();
    EXPECT_EQ(instance.Get(), first);
    EXPECT_EQ(Tracked::alive, 1);
  }
  // Leaving the scope destroyed the manager, whose callback deleted the instance and put the word
  // back to 0.
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_FALSE(instance.IsCreated());
  {
    AtExitManager manager;
    EXPECT_NE(instance.Get(), nullptr);  // created again
    EXPECT_EQ(Tracked::alive, 1);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

// Inserting before the root places a node at the end of the circular list, so the root's next is
// the first node and its previous the last.
TEST(LinkNodeTest, InsertBeforeRootAppends) {
  LinkNode root;
  root.MakeEmptyRoot();
  LinkNode a, b;
  a.InsertBefore(&root);
  EXPECT_EQ(root.next(), &a);
  EXPECT_EQ(root.previous(), &a);  // both first and last
  b.InsertBefore(&root);
  EXPECT_EQ(root.next(), &a);
  EXPECT_EQ(a.next(), &b);
  EXPECT_EQ(root.previous(), &b);
  EXPECT_EQ(b.next(), &root);
}

TEST(LinkNodeTest, RemoveClearsLinksAndAllowsReinsertion) {
  LinkNode root;
  root.MakeEmptyRoot();
  LinkNode a, b, c;
  a.InsertBefore(&root);
  b.InsertBefore(&root);
  c.InsertBefore(&root);
  b.RemoveFromList();
  EXPECT_FALSE(b.IsLinked());
  EXPECT_EQ(a.next(), &c);
  EXPECT_EQ(c.previous(), &a);
  // A removed node can be linked again; inserting it before the first node makes it the new first.
  b.InsertBefore(&a);  // now first
  EXPECT_EQ(root.next(), &b);
  a.RemoveFromList();
  b.RemoveFromList();
  c.RemoveFromList();
  EXPECT_EQ(root.next(), &root);
  EXPECT_EQ(root.previous(), &root);
}

// Inserting a node that is already linked is expected to end the process at once.
TEST(LinkNodeTest, InsertingALinkedNodeEndsTheProcess) {
  EXPECT_IMMEDIATE_CRASH({
    LinkNode root;
    root.MakeEmptyRoot();
    LinkNode a;
    a.InsertBefore(&root);
    a.InsertBefore(&root);
  });
}

}  // namespace
}  // namespace base
