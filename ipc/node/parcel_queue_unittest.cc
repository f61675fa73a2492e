/*
 * Drives ParcelQueue through out-of-order arrival, refusal rules, parcels far ahead of the front,
 * in-order growth past the dense window, final lengths, skips, termination and storage reuse. Each
 * test checks counts, byte totals and order at every step.
 */
#include "ipc/node/parcel_queue.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace pexa {
namespace {

// With no shared memory the data goes to the heap, and committing the full size leaves data_size()
// equal to num_bytes, which tests use as a byte count or as a tag.
std::unique_ptr<Parcel> QueuedParcel(size_t num_bytes) {
  auto parcel = std::make_unique<Parcel>();
  parcel->AllocateData(num_bytes, false, nullptr);
  parcel->CommitData(num_bytes);
  return parcel;
}

TEST(ParcelQueueTest, RunsJoinAcrossGapsAndCountBytes) {
  ParcelQueue q;
  ASSERT_TRUE(q.Push(2, QueuedParcel(30)));
  // Parcel 2 waits behind the empty front slot, so nothing is ready yet.
  EXPECT_EQ(q.available_count(), 0u);
  EXPECT_EQ(q.current_length(), 0u);
  ASSERT_TRUE(q.Push(0, QueuedParcel(10)));
  EXPECT_EQ(q.available_count(), 1u);
  EXPECT_EQ(q.available_bytes(), 10u);
  ASSERT_TRUE(q.Push(1, QueuedParcel(20)));
  // Filling slot 1 joins both neighbours: 10 + 20 + 30 bytes.
  EXPECT_EQ(q.available_count(), 3u);
  EXPECT_EQ(q.available_bytes(), 60u);
  EXPECT_EQ(q.current_length(), 3u);
  std::unique_ptr<Parcel> p;
  ASSERT_TRUE(q.Pop(&p));
  EXPECT_EQ(p->data_size(), 10u);
  EXPECT_EQ(q.available_count(), 2u);
  EXPECT_EQ(q.available_bytes(), 50u);
  ASSERT_TRUE(q.Pop(&p));
  ASSERT_TRUE(q.Pop(&p));
  EXPECT_EQ(p->data_size(), 30u);
  EXPECT_FALSE(q.Pop(&p));
  EXPECT_EQ(q.base_sequence_number(), 3u);
}

TEST(ParcelQueueTest, PushRefusesWhatDoesNotFit) {
  ParcelQueue q;
  ASSERT_TRUE(q.Push(0, QueuedParcel(1)));
  EXPECT_FALSE(q.Push(0, QueuedParcel(2))) << "duplicate";
  EXPECT_EQ(q.available_bytes(), 1u) << "the first stays";
  // The base is 0, so a distance of exactly kMaxDistance is allowed and one more is not; this
  // parcel goes to far_.
  EXPECT_TRUE(q.Push(ParcelQueue::kMaxDistance, QueuedParcel(0)));
  EXPECT_FALSE(q.Push(ParcelQueue::kMaxDistance + 1, QueuedParcel(0)));
  std::unique_ptr<Parcel> p;
  ASSERT_TRUE(q.Pop(&p));
  // After one pop the base is 1.
  EXPECT_FALSE(q.Push(0, QueuedParcel(1))) << "below the base";
}

// A peer may number a parcel up to kMaxDistance ahead: the queue then stores that parcel, not
// a slot for every number in between, and hands everything out in order as the gap fills.
TEST(ParcelQueueTest, ParcelsFarAheadCostTheirOwnStorageAndComeOutInOrder) {
  // 5000, which is past the dense window, so this parcel waits in far_ until the slots reach it.
  const uint64_t kFar = ParcelQueue::kDenseWindow + 904;
  ParcelQueue q;
  ASSERT_TRUE(q.Push(ParcelQueue::kMaxDistance, QueuedParcel(1)));
  ASSERT_TRUE(q.Push(kFar, QueuedParcel(1)));
  // Only two far_ entries and no slots are stored.
  EXPECT_LT(q.storage_bytes_for_testing(), size_t{4096}) << "no slots for the gap";
  EXPECT_FALSE(q.Push(kFar, QueuedParcel(1))) << "duplicate, far ahead";
  // num_slots() reaches the parcel at kMaxDistance, so any shorter final length is refused.
  EXPECT_FALSE(q.SetFinalLength(kFar)) << "a parcel lies at the final length";
  EXPECT_FALSE(q.HasNext());
  // At push 4096 the limit becomes 4097 and each later push stays dense; after 4999 the slots
  // reach 5000 and the waiting parcel migrates in.
  for (SequenceNumber n = 0; n < kFar; ++n)
    ASSERT_TRUE(q.Push(n, QueuedParcel(1))) << n;
  EXPECT_LT(q.storage_bytes_for_testing(), size_t{1} << 20);
  std::unique_ptr<Parcel> p;
  // Pops 0 through kFar, 5001 parcels.
  for (SequenceNumber n = 0; n <= kFar; ++n) {
    ASSERT_TRUE(q.Pop(&p)) << n;
    ASSERT_EQ(q.base_sequence_number(), n + 1);
  }
  EXPECT_FALSE(q.Pop(&p)) << "the gap before the farthest stays open";
  std::vector<std::unique_ptr<Parcel>> dropped;
  // Nothing is ready, so the final length is the base, 5001, and the parcel at kMaxDistance is
  // dropped.
  q.Terminate(&dropped);
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(q.IsFullyConsumed());
}

// A router numbers its own parcels from the queue's current length while no link takes them:
// a run that grows in order past the dense window keeps counting (each next number is new),
// also with a parcel of the peer's waiting further ahead, which joins once the run reaches it.
TEST(ParcelQueueTest, ARunPushedInOrderGrowsPastTheDenseWindow) {
  // 12288, three times the window.
  const uint64_t kRun = 3 * ParcelQueue::kDenseWindow;
  ParcelQueue q;
  auto numbered = [](SequenceNumber n, size_t num_bytes) {
    std::unique_ptr<Parcel> parcel = QueuedParcel(num_bytes);
    parcel->set_sequence_number(n);
    return parcel;
  };
  // Pushed first, far ahead, so it waits in far_.
  ASSERT_TRUE(q.Push(kRun + 1, numbered(kRun + 1, 5)));
  for (uint64_t i = 0; i <= kRun; ++i) {
    // Each push extends the ready run, so current_length() is always the next new number.
    const SequenceNumber n = q.current_length();
    ASSERT_EQ(n, i);
    ASSERT_TRUE(q.Push(n, numbered(n, 2))) << n;
  }
  // After the push of kRun the slots end at kRun, the limit reaches kRun + 1, and the waiting
  // parcel migrates into the run.
  EXPECT_EQ(q.available_count(), kRun + 2) << "the waiting parcel joined the run";
  EXPECT_EQ(q.available_bytes(), 2 * (kRun + 1) + 5);
  EXPECT_LT(q.storage_bytes_for_testing(), size_t{4} << 20);
  std::unique_ptr<Parcel> p;
  for (SequenceNumber n = 0; n <= kRun + 1; ++n) {
    ASSERT_TRUE(q.Pop(&p)) << n;
    ASSERT_EQ(p->sequence_number(), n);
  }
  EXPECT_FALSE(q.HasNext());
}

TEST(ParcelQueueTest, FinalLengthBoundsTheSequence) {
  ParcelQueue q;
  // Slot 3 stays empty, so only 0..2 are ready.
  for (SequenceNumber n : {0, 1, 2, 4})
    ASSERT_TRUE(q.Push(n, QueuedParcel(1)));
  EXPECT_FALSE(q.SetFinalLength(3)) << "slot 4 lies beyond";
  ASSERT_TRUE(q.SetFinalLength(5));
  EXPECT_FALSE(q.SetFinalLength(5)) << "set once";
  EXPECT_FALSE(q.IsComplete());
  // 5 lies at the final length.
  EXPECT_FALSE(q.Push(5, QueuedParcel(1)));
  ASSERT_TRUE(q.Push(3, QueuedParcel(1)));
  // Filling slot 3 makes the run reach the final length of 5.
  EXPECT_TRUE(q.IsComplete());
  std::unique_ptr<Parcel> p;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(q.Pop(&p));
  EXPECT_TRUE(q.IsFullyConsumed());

  ParcelQueue empty;
  // There are no slots, so 0 is accepted and the empty queue is fully consumed at once.
  ASSERT_TRUE(empty.SetFinalLength(0));
  EXPECT_TRUE(empty.IsFullyConsumed());
  EXPECT_FALSE(empty.SetFinalLength(0));
  ParcelQueue far;
  // This is a distance of kMaxDistance + 1 from base 0.
  EXPECT_FALSE(far.SetFinalLength(ParcelQueue::kMaxDistance + 1));
}

TEST(ParcelQueueTest, SkipNextConsumesOnlyAnEmptyFront) {
  ParcelQueue q;
  // A fresh queue can skip its base; there are no slots to advance.
  ASSERT_TRUE(q.SkipNext(0));
  EXPECT_EQ(q.base_sequence_number(), 1u);
  EXPECT_FALSE(q.SkipNext(5)) << "not the base";
  ASSERT_TRUE(q.Push(1, QueuedParcel(1)));
  EXPECT_FALSE(q.SkipNext(1)) << "parcel 1 is queued";
  std::unique_ptr<Parcel> p;
  ASSERT_TRUE(q.Pop(&p));
  // After the pop the base is 2 and no slots remain, so length 3 is within reach.
  ASSERT_TRUE(q.SetFinalLength(3));
  EXPECT_TRUE(q.SkipNext(2));
  EXPECT_FALSE(q.SkipNext(3)) << "the final length is reached";
}

TEST(ParcelQueueTest, TerminateDropsParcelsAfterTheGap) {
  ParcelQueue q;
  for (SequenceNumber n : {0, 1, 3})
    ASSERT_TRUE(q.Push(n, QueuedParcel(1)));
  std::vector<std::unique_ptr<Parcel>> dropped;
  q.Terminate(&dropped);
  ASSERT_EQ(dropped.size(), 1u);
  // Parcels 0 and 1 form the run; 3 sits after the gap at 2.
  EXPECT_EQ(q.final_length(), 2u);
  std::unique_ptr<Parcel> p;
  ASSERT_TRUE(q.Pop(&p));
  ASSERT_TRUE(q.Pop(&p));
  EXPECT_TRUE(q.IsFullyConsumed());

  ParcelQueue gap_first;
  ASSERT_TRUE(gap_first.Push(2, QueuedParcel(1)));
  dropped.clear();
  // With no ready run the final length is the base, 0, so the queue is consumed at once.
  gap_first.Terminate(&dropped);
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(gap_first.IsFullyConsumed());
}

TEST(ParcelQueueTest, StorageIsReusedAndCompactedAsTheFrontMoves) {
  ParcelQueue q;
  std::unique_ptr<Parcel> p;
  // Interleaved pushes and pops over many numbers with gaps filled late: every parcel comes
  // out once, in order, whatever compaction happened on the way.
  SequenceNumber next_out = 0;
  for (SequenceNumber n = 0; n < 3000; n += 3) {
    // Each triple arrives in reverse, so pops happen only once its lowest number lands;
    // data_size() equals the sequence number, which checks the order.
    ASSERT_TRUE(q.Push(n + 2, QueuedParcel(n + 2)));
    ASSERT_TRUE(q.Push(n + 1, QueuedParcel(n + 1)));
    ASSERT_TRUE(q.Push(n, QueuedParcel(n)));
    // Draining empties the slots, which AdvanceHead clears while keeping their capacity.
    while (q.Pop(&p)) {
      ASSERT_EQ(p->data_size(), next_out);
      ++next_out;
    }
  }
  EXPECT_EQ(next_out, 3000u);
  // Reset reopens the queue at a new base with no final length.
  q.Reset(7);
  EXPECT_EQ(q.base_sequence_number(), 7u);
  EXPECT_FALSE(q.final_length_set());
  EXPECT_FALSE(q.Push(6, QueuedParcel(1)));
  EXPECT_TRUE(q.Push(7, QueuedParcel(1)));
}

}  // namespace
}  // namespace pexa
