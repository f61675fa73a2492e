/*
 * Tests ThreadSnapshotWin against a live thread of the test process itself. The fixture starts a
 * thread that blocks on an event, reads the process with ProcessReaderWin and keeps that thread's
 * record, so every test builds snapshots from a real, waiting thread. The tests check that the
 * stack, context and TEB come straight from the record, that an indirect-memory budget limits the
 * pointed-to ranges, and how stack ranges are read and merged. TearDown sets the event so the
 * thread can return before its handles close.
 */
#include "crash/snapshot/win/thread_snapshot_win.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace snagwell {
namespace {

class ThreadSnapshotWinTest : public testing::Test {
 protected:
  void SetUp() override {
    // Manual-reset and initially unset, so the thread stays blocked in Main until TearDown sets
    // it.
    release_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = ::CreateThread(nullptr, 0, &Main, release_, 0, &id_);
    ASSERT_NE(thread_, nullptr);
    ::Sleep(50);
    ASSERT_TRUE(reader_.Initialize(::GetCurrentProcess(), ProcessSuspensionState::kRunning));
    // Keeps the record whose ID matches the thread created above; the others belong to the test
    // runner.
    for (const auto& thread : reader_.Threads()) {
      if (thread.id == id_)
        record_ = &thread;
    }
    ASSERT_NE(record_, nullptr);
  }
  void TearDown() override {
    ::SetEvent(release_);
    ::WaitForSingleObject(thread_, 10000);
    ::CloseHandle(thread_);
    ::CloseHandle(release_);
  }
  static DWORD WINAPI Main(void* release) {
    ::WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
    return 0;
  }

  HANDLE release_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD id_ = 0;
  ProcessReaderWin reader_;
  const ProcessReaderWin::Thread* record_ = nullptr;
};

TEST_F(ThreadSnapshotWinTest, StackTebAndContextComeFromTheRecord) {
  ThreadSnapshotWin snapshot;
  ASSERT_TRUE(snapshot.Initialize(&reader_, *record_, nullptr));
  EXPECT_EQ(snapshot.ThreadID(), id_);
  EXPECT_EQ(snapshot.Stack()->Address(), record_->stack_region_address);
  EXPECT_EQ(snapshot.Stack()->Size(), record_->stack_region_size);
  EXPECT_NE(snapshot.Stack()->Size(), 0u);
  // The register checks below assume a 64-bit build.
  ASSERT_EQ(snapshot.Context()->architecture, CPUArchitecture::kX86_64);
  EXPECT_EQ(snapshot.Context()->x86_64->rip, record_->context64()->Rip);
  EXPECT_EQ(snapshot.Context()->x86_64->rsp, record_->context64()->Rsp);
  EXPECT_EQ(snapshot.ThreadSpecificDataAddress(), record_->teb_address);
  // Without a budget only the TEB is extra memory.
  const auto extra = snapshot.ExtraMemory();
  // With a null budget no pointed-to memory is gathered, so the TEB is the only extra range.
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0]->Address(), record_->teb_address);
  EXPECT_EQ(extra[0]->Size(), 6024u);
}

TEST_F(ThreadSnapshotWinTest, BudgetLimitsPointedToMemory) {
  uint32_t none = 0;
  ThreadSnapshotWin empty;
  ASSERT_TRUE(empty.Initialize(&reader_, *record_, &none));
  EXPECT_EQ(empty.ExtraMemory().size(), 1u);

  uint32_t small = 100;
  ThreadSnapshotWin one;
  ASSERT_TRUE(one.Initialize(&reader_, *record_, &small));
  // The test expects a 100-byte budget to be spent to zero, with exactly one range taken besides
  // the TEB.
  EXPECT_EQ(small, 0u);
  EXPECT_EQ(one.ExtraMemory().size(), 2u);  // The TEB and the first range taken.

  uint32_t large = 1 << 20;
  ThreadSnapshotWin many;
  ASSERT_TRUE(many.Initialize(&reader_, *record_, &large));
  const auto extra = many.ExtraMemory();
  uint64_t spent = 0;
  const uint64_t stack_start = record_->stack_region_address;
  const uint64_t stack_end = stack_start + record_->stack_region_size;
  for (size_t i = 1; i < extra.size(); ++i) {
    spent += extra[i]->Size();
    EXPECT_LE(extra[i]->Size(), 512u);
    // No pointed-to range may lie wholly inside the stack, which the snapshot already holds.
    EXPECT_FALSE(extra[i]->Address() >= stack_start &&
                 extra[i]->Address() + extra[i]->Size() <= stack_end);
  }
  // The bytes taken from the budget must equal the sizes of the ranges gathered, entry 0 (the TEB)
  // left out.
  EXPECT_EQ(spent, (1u << 20) - large);
}

TEST_F(ThreadSnapshotWinTest, StackBytesAreReadWhenAsked) {
  ThreadSnapshotWin snapshot;
  ASSERT_TRUE(snapshot.Initialize(&reader_, *record_, nullptr));
  struct Delegate : MemorySnapshot::Delegate {
    bool MemorySnapshotDelegateRead(void* data, size_t size) override {
      this->size = size;
      return data != nullptr;
    }
    size_t size = 0;
  } delegate;
  // The stack's top pages are committed; the whole reserved range may not be.
  MemorySnapshotGeneric top;
  // Rsp rounded down to an 8-byte boundary: the 64 bytes at the top of the stack are committed and
  // readable.
  top.Initialize(&reader_.Memory(), record_->context64()->Rsp & ~uint64_t{7}, 64);
  EXPECT_TRUE(top.Read(&delegate));
  EXPECT_EQ(delegate.size, 64u);

  MemorySnapshotGeneric other_reader_range;
  ProcessReaderWin other;
  ASSERT_TRUE(other.Initialize(::GetCurrentProcess(), ProcessSuspensionState::kRunning));
  other_reader_range.Initialize(&other.Memory(), top.Address() + 64, 64);
  // A range read through another reader is not merged, even though it is adjacent.
  EXPECT_EQ(top.MergeWithOtherSnapshot(&other_reader_range), nullptr);
  MemorySnapshotGeneric next;
  next.Initialize(&reader_.Memory(), top.Address() + 64, 64);
  // Adjacent ranges of one reader merge into one range of 64 + 64 = 128 bytes that starts where
  // `top` starts.
  const auto merged = top.MergeWithOtherSnapshot(&next);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->Address(), top.Address());
  EXPECT_EQ(merged->Size(), 128u);
}

}  // namespace
}  // namespace snagwell
