#include "base/threading/thread_local_storage.h"

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/sequence_token.h"
#include "testing/immediate_crash_death_test.h"

namespace base {
namespace {

// Slots are never freed and the process has 256 of them, so each test keeps to a few.

std::vector<std::string>* g_tls_log = nullptr;

void LogA(void* value) {
  g_tls_log->push_back("A:" + std::string(static_cast<const char*>(value)));
}
void LogB(void* value) {
  g_tls_log->push_back("B:" + std::string(static_cast<const char*>(value)));
}

TEST(ThreadLocalStorageTest, EachThreadSeesItsOwnValue) {
  static ThreadLocalStorage::Slot slot;
  int main_value = 1;
  slot.Set(&main_value);
  void* seen_before = reinterpret_cast<void*>(1);
  void* seen_after = nullptr;
  int thread_value = 2;
  std::thread([&] {
    seen_before = slot.Get();
    slot.Set(&thread_value);
    seen_after = slot.Get();
  }).join();
  EXPECT_EQ(nullptr, seen_before);
  EXPECT_EQ(&thread_value, seen_after);
  EXPECT_EQ(&main_value, slot.Get());
  slot.Set(nullptr);
  EXPECT_EQ(nullptr, slot.Get());
}

TEST(ThreadLocalStorageTest, GetAndNullSetCreateNothing) {
  static ThreadLocalStorage::Slot slot(&LogA);
  std::vector<std::string> log;
  g_tls_log = &log;
  std::thread([&] {
    EXPECT_EQ(nullptr, slot.Get());
    slot.Set(nullptr);
    EXPECT_EQ(nullptr, slot.Get());
  }).join();
  EXPECT_TRUE(log.empty());
  g_tls_log = nullptr;
}

TEST(ThreadLocalStorageTest, DestructorsRunAtThreadExitNewestSlotFirst) {
  static ThreadLocalStorage::Slot a(&LogA);
  static ThreadLocalStorage::Slot b(&LogB);
  static ThreadLocalStorage::Slot no_destructor;
  std::vector<std::string> log;
  g_tls_log = &log;
  static char a_text[] = "a", b_text[] = "b", other[] = "x";
  std::thread([&] {
    a.Set(a_text);
    b.Set(b_text);
    no_destructor.Set(other);
  }).join();
  EXPECT_EQ((std::vector<std::string>{"B:b", "A:a"}), log);
  g_tls_log = nullptr;
}

// A destructor that stores into another slot causes another pass, which destroys that value.
ThreadLocalStorage::Slot* g_later_slot = nullptr;
void StoreIntoEarlierSlot(void* value);
ThreadLocalStorage::Slot* g_earlier_slot = nullptr;

void LogAndForget(void* value) {
  g_tls_log->push_back("earlier:" + std::string(static_cast<const char*>(value)));
}

void StoreIntoEarlierSlot(void* value) {
  g_tls_log->push_back("later:" + std::string(static_cast<const char*>(value)));
  static char again[] = "again";
  g_earlier_slot->Set(again);
}

TEST(ThreadLocalStorageTest, ValuesStoredByDestructorsAreDestroyedInALaterPass) {
  static ThreadLocalStorage::Slot earlier(&LogAndForget);
  static ThreadLocalStorage::Slot later(&StoreIntoEarlierSlot);
  g_earlier_slot = &earlier;
  g_later_slot = &later;
  std::vector<std::string> log;
  g_tls_log = &log;
  static char text[] = "v";
  std::thread([&] { later.Set(text); }).join();
  EXPECT_EQ((std::vector<std::string>{"later:v", "earlier:again"}), log);
  g_tls_log = nullptr;
}

// A destructor that always stores a new value again never lets the thread finish: after 257
// passes the process ends.
ThreadLocalStorage::Slot* g_forever_slot = nullptr;
void StoreAgainForever(void* value) {
  g_forever_slot->Set(value);
}

TEST(ThreadLocalStorageDeathTest, EndlessDestructorPassesAreFatal) {
  EXPECT_IMMEDIATE_CRASH({
    static ThreadLocalStorage::Slot forever(&StoreAgainForever);
    g_forever_slot = &forever;
    static char text[] = "loop";
    forever.Set(text);
    // The exit hook, run here as the loader runs it when a thread ends.
    ThreadLocalStorage::OnThreadExit();
  });
}

TEST(ThreadLocalStorageDeathTest, The257thSlotIsFatal) {
  EXPECT_IMMEDIATE_CRASH({
    for (int i = 0; i < 300; ++i)
      new ThreadLocalStorage::Slot();
  });
}

TEST(ThreadLocalStorageDeathTest, All256SlotsCanBeCreatedAndUsed) {
  // In a child process, which owns no slot yet: the parent's table stays available.
  EXPECT_EXIT(
      {
        ThreadLocalStorage::Slot* slots[ThreadLocalStorage::kThreadLocalStorageSize];
        for (auto*& slot : slots)
          slot = new ThreadLocalStorage::Slot();
        int value = 5;
        for (auto* slot : slots)
          slot->Set(&value);
        bool all_kept = true;
        for (auto* slot : slots)
          all_kept = all_kept && slot->Get() == &value;
        ::ExitProcess(all_kept ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadLocalStorageDeathTest, StoringAfterTheThreadsStorageWasDestroyedIsFatal) {
  static ThreadLocalStorage::Slot slot;
  EXPECT_IMMEDIATE_CRASH({
    static int value = 1;
    slot.Set(&value);
    ThreadLocalStorage::OnThreadExit();
    // Reading and clearing stay harmless; storing a value again is not allowed.
    if (slot.Get() == nullptr)
      slot.Set(nullptr);
    slot.Set(&value);
  });
}

// Sequence and task tokens ------------------------------------------------------------------

TEST(SequenceTokenTest, OnePerThreadStableAcrossCalls) {
  const SequenceToken here = SequenceToken::GetForCurrentThread();
  EXPECT_TRUE(here.IsValid());
  EXPECT_EQ(here, SequenceToken::GetForCurrentThread());
  SequenceToken there;
  std::thread([&] { there = SequenceToken::GetForCurrentThread(); }).join();
  EXPECT_TRUE(there.IsValid());
  EXPECT_NE(here, there);
  EXPECT_FALSE(SequenceToken().IsValid());
  EXPECT_NE(SequenceToken::Create(), SequenceToken::Create());
}

TEST(SequenceTokenTest, TaskScopeMakesASequenceCurrentAndRestores) {
  std::thread([] {
    EXPECT_FALSE(TaskToken::GetForCurrentThread().IsValid());
    const SequenceToken sequence = SequenceToken::Create();
    SequenceToken own;
    {
      TaskScope scope(sequence, /*is_thread_bound=*/true, /*is_single_threaded=*/false);
      EXPECT_EQ(sequence, SequenceToken::GetForCurrentThread());
      EXPECT_TRUE(TaskToken::GetForCurrentThread().IsValid());
      EXPECT_TRUE(TaskScope::CurrentIsThreadBound());
      EXPECT_FALSE(TaskScope::CurrentIsSingleThreaded());
    }
    // The thread had no sequence before the scope and holds a valid one of its own after it.
    own = SequenceToken::GetForCurrentThread();
    EXPECT_TRUE(own.IsValid());
    EXPECT_NE(sequence, own);
    EXPECT_FALSE(TaskToken::GetForCurrentThread().IsValid());
    EXPECT_FALSE(TaskScope::CurrentIsThreadBound());
  }).join();
}

}  // namespace
}  // namespace base
