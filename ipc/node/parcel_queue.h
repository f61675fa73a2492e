// File: parcel_queue.h
// ParcelQueue: the parcels of one direction of a router, placed by sequence number. Parcels
// may arrive out of order (while a route is being shortened some still travel the old path);
// the queue hands them out strictly in order, knows in O(1) how many consecutive parcels and
// bytes are ready at its front, and may be given a final length beyond which no parcel exists.
// A sequence number more than kMaxDistance past the front is refused. Slots are kept densely
// within kDenseWindow of the front, and beyond it one at a time as parcels come right after the
// last slot (a router numbering its own parcels while no link takes them); parcels further
// ahead wait in an ordered map until the slots come near, so what a queue stores grows with the
// parcels it holds, never with how far ahead a peer numbers one. Not thread-safe: used under its
// router's lock.
#ifndef IPC_NODE_PARCEL_QUEUE_H_
#define IPC_NODE_PARCEL_QUEUE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ipc/node/link_types.h"
#include "ipc/node/parcel.h"

namespace pexa {

class ParcelQueue {
 public:
  static constexpr uint64_t kMaxDistance = 1000000;
  static constexpr uint64_t kDenseWindow = 4096;

  ParcelQueue() = default;
  ParcelQueue(const ParcelQueue&) = delete;
  ParcelQueue& operator=(const ParcelQueue&) = delete;

  // Places `parcel` at `n`; false (the parcel destroyed) below the base, at or past the final
  // length, too far ahead, or for a number already present.
  bool Push(SequenceNumber n, std::unique_ptr<Parcel> parcel);
  // Moves the front parcel out; false when it has not arrived.
  bool Pop(std::unique_ptr<Parcel>* out);
  // Consumes `n` without a parcel (it was sent straight on); false unless `n` is the base, its
  // slot is empty and the final length is not reached.
  bool SkipNext(SequenceNumber n);
  // False when already set, too far ahead, or below a parcel already placed.
  bool SetFinalLength(SequenceNumber length);
  // Makes the queue final at its current length; parcels after a gap go into `dropped`.
  void Terminate(std::vector<std::unique_ptr<Parcel>>* dropped);
  // Empties the queue and restarts it at `base`, open.
  void Reset(SequenceNumber base);

  bool HasNext() const { return head_ < entries_.size() && entries_[head_].present; }
  uint64_t available_count() const { return HasNext() ? entries_[head_].run_count : 0; }
  uint64_t available_bytes() const { return HasNext() ? entries_[head_].run_bytes : 0; }
  SequenceNumber base_sequence_number() const { return base_; }
  SequenceNumber current_length() const { return base_ + available_count(); }
  bool final_length_set() const { return final_length_set_; }
  // Only meaningful when final_length_set().
  SequenceNumber final_length() const { return final_length_; }
  bool IsComplete() const { return final_length_set_ && current_length() >= final_length(); }
  bool IsFullyConsumed() const { return final_length_set_ && base_ >= final_length_; }
  // The parcel at the front (null when absent); the two-phase get may move it out and back.
  std::unique_ptr<Parcel>* front_slot() { return HasNext() ? &entries_[head_].parcel : nullptr; }
  // Number of slots from the front up to the last parcel held, present or not.
  size_t num_slots() const {
    return far_.empty() ? entries_.size() - head_ : far_.rbegin()->first - base_ + 1;
  }
  // Bytes of slot storage (not counting the parcels), for tests of the bound.
  size_t storage_bytes_for_testing() const {
    return entries_.capacity() * sizeof(Entry) + far_.size() * (sizeof(SequenceNumber) + 64);
  }

 private:
  struct Entry {
    std::unique_ptr<Parcel> parcel;
    uint64_t run_count = 0;
    uint64_t run_bytes = 0;
    SequenceNumber run_first = 0;
    SequenceNumber run_last = 0;
    bool present = false;
  };

  // How far past the front a parcel is placed in the dense slots: within kDenseWindow, or right
  // after the last slot.
  uint64_t DenseLimit() const;
  // Places a parcel within DenseLimit() of the front.
  void PushDense(SequenceNumber n, std::unique_ptr<Parcel> parcel);
  void Place(size_t i, SequenceNumber n, std::unique_ptr<Parcel> parcel);
  void AdvanceHead();
  // Moves parcels that the dense slots have come near into them.
  void MigrateFar();
  void ReleaseStorage();

  std::vector<Entry> entries_;
  size_t head_ = 0;
  std::map<SequenceNumber, std::unique_ptr<Parcel>> far_;
  bool final_length_set_ = false;
  SequenceNumber final_length_ = 0;
  SequenceNumber base_ = 0;
};

}  // namespace pexa

#endif  // IPC_NODE_PARCEL_QUEUE_H_
