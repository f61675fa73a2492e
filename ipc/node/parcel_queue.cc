/*
 * Places parcels by sequence number: entries_[head_ + k] holds number base_ + k, and far_ holds
 * parcels beyond DenseLimit() until the slots come near. Each run of consecutive present slots
 * keeps its count, byte total and bounds accurate only in its first and last entries. Place merges
 * runs on insert and Pop shifts the front record forward on removal, so available_count() and
 * available_bytes() read the front entry in O(1). Push, Pop and SkipNext each end with MigrateFar,
 * so a waiting parcel enters the slots as soon as they reach it.
 */
#include "ipc/node/parcel_queue.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace pexa {

bool ParcelQueue::Push(SequenceNumber n, std::unique_ptr<Parcel> parcel) {
  // Checks run in order: below the base, at or past the final length, then distance; a distance of
  // exactly kMaxDistance is still accepted.
  if (n < base_)
    return false;
  if (final_length_set_ && n >= final_length())
    return false;
  const uint64_t d = n - base_;
  if (d > kMaxDistance)
    return false;
  // When the key exists, try_emplace does not move from its argument, so a duplicate's parcel is
  // destroyed on return.
  if (d >= DenseLimit())
    return far_.try_emplace(n, std::move(parcel)).second;
  size_t i = head_ + d;
  // A present slot means a duplicate; an empty slot within range is filled.
  if (i < entries_.size() && entries_[i].present)
    return false;
  PushDense(n, std::move(parcel));
  // A parcel just past the last slot adds one: those waiting right behind it join now.
  MigrateFar();
  return true;
}

void ParcelQueue::PushDense(SequenceNumber n, std::unique_ptr<Parcel> parcel) {
  const uint64_t d = n - base_;
  size_t i = head_ + d;
  if (i >= entries_.size()) {
    // The storage is compacted only when the vector would have to reallocate and dead slots sit
    // before head_.
    if (head_ > 0 && entries_.capacity() < head_ + d + 1) {
      // Compact rather than grow past the dead slots in front of the head.
      if (entries_.capacity() >= d + 1) {
        std::move(entries_.begin() + head_, entries_.end(), entries_.begin());
        entries_.resize(entries_.size() - head_);
      } else {
        std::vector<Entry> moved;
        // Reserves at least twice the live span, so repeated compaction stays amortised linear,
        // and never less than the slot needed.
        moved.reserve(std::max<size_t>(2 * (entries_.capacity() - head_), d + 1));
        for (size_t k = head_; k < entries_.size(); ++k)
          moved.push_back(std::move(entries_[k]));
        entries_.swap(moved);
      }
      head_ = 0;
    }
    entries_.resize(head_ + d + 1);
    i = head_ + d;
  }
  Place(i, n, std::move(parcel));
}

uint64_t ParcelQueue::DenseLimit() const {
  // The limit is one past the last slot: with 5000 slots from the head it is 5001, so a parcel
  // numbered right after the last slot stays dense however long an in-order run grows.
  return std::max<uint64_t>(kDenseWindow, entries_.size() - head_ + 1);
}

void ParcelQueue::MigrateFar() {
  // far_ is ordered, so migration stops at the first parcel still out of reach; each migrated
  // parcel can raise the limit for the next.
  while (!far_.empty() && far_.begin()->first - base_ < DenseLimit()) {
    auto node = far_.extract(far_.begin());
    PushDense(node.key(), std::move(node.mapped()));
  }
}

void ParcelQueue::Place(size_t i, SequenceNumber n, std::unique_ptr<Parcel> parcel) {
  Entry& e = entries_[i];
  e.present = true;
  e.run_count = 1;
  e.run_bytes = parcel->data_size();
  e.parcel = std::move(parcel);
  // A present left neighbour is its run's last entry, so its totals are current.
  if (i > 0 && entries_[i - 1].present) {
    e.run_first = entries_[i - 1].run_first;
    e.run_count += entries_[i - 1].run_count;
    e.run_bytes += entries_[i - 1].run_bytes;
  } else {
    e.run_first = n;
  }
  // A present right neighbour is likewise its run's first entry. Pushing 2 (30 bytes), then 0
  // (10), then 1 (20) merges the runs {0: 1, 10} and {2: 1, 30} into a run of 3 holding 60 bytes.
  if (i + 1 < entries_.size() && entries_[i + 1].present) {
    e.run_last = entries_[i + 1].run_last;
    e.run_count += entries_[i + 1].run_count;
    e.run_bytes += entries_[i + 1].run_bytes;
  } else {
    e.run_last = n;
  }
  // run_first may name a number already popped (Pop carries it forward), so it is clamped to the
  // head.
  size_t first = e.run_first > base_ ? head_ + (e.run_first - base_) : head_;
  size_t last = head_ + (e.run_last - base_);
  if (first >= entries_.size() || last >= entries_.size() || !entries_[first].present ||
      !entries_[last].present) {
    std::abort();  // the run bookkeeping is broken
  }
  const uint64_t count = e.run_count, bytes = e.run_bytes;
  const SequenceNumber run_first = e.run_first, run_last = e.run_last;
  // Interior entries keep stale totals; only the two ends of the run are rewritten.
  entries_[first].run_last = run_last;
  entries_[first].run_count = count;
  entries_[first].run_bytes = bytes;
  entries_[last].run_first = run_first;
  entries_[last].run_count = count;
  entries_[last].run_bytes = bytes;
}

bool ParcelQueue::Pop(std::unique_ptr<Parcel>* out) {
  if (!HasNext())
    return false;
  Entry& e = entries_[head_];
  // A slot whose parcel was moved out through front_slot() counts as zero bytes.
  const uint64_t popped_bytes = e.parcel ? e.parcel->data_size() : 0;
  *out = std::move(e.parcel);
  const SequenceNumber old_base = base_++;
  // The next entry becomes the run's first: popping 0 from the run 0..2 leaves a count of 2 in
  // both entry 1 and entry 2.
  if (head_ + 1 < entries_.size() && entries_[head_ + 1].present) {
    Entry& next = entries_[head_ + 1];
    next.run_first = e.run_first;
    next.run_last = e.run_last;
    next.run_count = e.run_count - 1;
    next.run_bytes = e.run_bytes - popped_bytes;
    // At a distance of 1 the next entry is also the last one and has just been updated; `last` is
    // indexed before AdvanceHead moves head_.
    if (e.run_last - old_base >= 2) {
      Entry& last = entries_[head_ + (e.run_last - old_base)];
      last.run_count = next.run_count;
      last.run_bytes = next.run_bytes;
    }
  }
  e.present = false;
  AdvanceHead();
  MigrateFar();
  return true;
}

void ParcelQueue::AdvanceHead() {
  if (head_ + 1 < entries_.size()) {
    ++head_;
  } else {
    // When the popped slot was the last, the vector empties but keeps its capacity, so the next
    // push starts at index 0 with no dead prefix.
    entries_.clear();  // keeps the storage for reuse
    head_ = 0;
  }
}

bool ParcelQueue::SkipNext(SequenceNumber n) {
  if (n != base_ || HasNext())
    return false;
  if (final_length_set_ && base_ >= final_length_)
    return false;
  base_ = n + 1;
  // With no slots there is no head to move; otherwise the empty front slot is passed over, which
  // keeps head_ aligned with base_.
  if (!entries_.empty())
    AdvanceHead();
  MigrateFar();
  return true;
}

bool ParcelQueue::SetFinalLength(SequenceNumber length) {
  if (final_length_set_)
    return false;
  // The subtraction is unsigned, so a length below the base wraps to a huge distance and is
  // refused. With parcels at 0, 1, 2 and 4, num_slots() is 5, so 3 is refused and 5 accepted.
  const uint64_t d = length - base_;
  if (d > kMaxDistance || d < num_slots())
    return false;
  final_length_set_ = true;
  final_length_ = length;
  if (entries_.empty())
    ReleaseStorage();
  return true;
}

void ParcelQueue::Terminate(std::vector<std::unique_ptr<Parcel>>* dropped) {
  final_length_set_ = true;
  const uint64_t c = available_count();
  // The final length ends at the ready run: with parcels 0, 1 and 3 it is 2, and parcel 3 is
  // dropped.
  final_length_ = base_ + c;
  for (auto& [n, parcel] : far_)
    dropped->push_back(std::move(parcel));
  far_.clear();
  // With a ready run the slots are cut back to it; without one nothing remains to pop and the
  // storage is freed.
  if (c > 0) {
    for (size_t k = head_ + c; k < entries_.size(); ++k) {
      if (entries_[k].present)
        dropped->push_back(std::move(entries_[k].parcel));
    }
    entries_.resize(head_ + c);
    return;
  }
  for (size_t k = head_; k < entries_.size(); ++k) {
    if (entries_[k].present)
      dropped->push_back(std::move(entries_[k].parcel));
  }
  ReleaseStorage();
}

void ParcelQueue::Reset(SequenceNumber base) {
  ReleaseStorage();
  far_.clear();
  final_length_set_ = false;
  final_length_ = 0;
  base_ = base;
}

void ParcelQueue::ReleaseStorage() {
  // Swapping with an empty vector frees the capacity, which clear() would keep.
  std::vector<Entry>().swap(entries_);
  head_ = 0;
}

}  // namespace pexa
