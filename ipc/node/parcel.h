// File: parcel.h
// Parcel: the unit that travels along a route: a sequence number, data bytes and attached API
// objects. Its data lives where it avoids copies: in a fragment of the shared memory of the
// link it will cross, on the heap, or in the buffer of the node message it arrived in.
// PendingTransactionSet keeps the parcels of two-phase puts and gets, keyed by address.
// A parcel has one owner at a time and no lock; a transaction set is guarded by its router.
#ifndef IPC_NODE_PARCEL_H_
#define IPC_NODE_PARCEL_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ipc/node/api_object.h"
#include "ipc/node/driver.h"
#include "ipc/node/fragment.h"
#include "ipc/node/link_types.h"
#include "ipc/node/peer_holdings.h"

namespace pexa {

class NodeLink;
class NodeLinkMemory;

class Parcel {
 public:
  // Data in a fragment starts with this header: u32 committed length, u32 zero.
  static constexpr size_t kFragmentHeaderSize = 8;

  Parcel();
  explicit Parcel(SequenceNumber sequence_number);
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  // Closes every attached object still held, then releases the envelope and the storage.
  ~Parcel();

  SequenceNumber sequence_number() const { return sequence_number_; }
  void set_sequence_number(SequenceNumber n) { sequence_number_ = n; }
  NodeLink* remote_source() const { return remote_source_.get(); }
  void set_remote_source(Ref<NodeLink> link);
  // What the parcel counts against its remote source's bounds while this node holds it for the
  // peer (the remote source keeps those accounts alive). Given back when the application takes
  // the parcel, or when the parcel is sent on or destroyed.
  void set_peer_holding(PeerHolding holding) { peer_holding_ = std::move(holding); }
  bool has_peer_holding() const { return static_cast<bool>(peer_holding_); }
  void ReleasePeerHolding() { peer_holding_.Reset(); }
  uint64_t num_subparcels() const { return num_subparcels_; }
  uint64_t subparcel_index() const { return subparcel_index_; }
  void set_num_subparcels(uint64_t n) { num_subparcels_ = n; }
  void set_subparcel_index(uint64_t i) { subparcel_index_ = i; }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t data_size() const { return data_size_; }

  // Gives the parcel storage for `num_bytes`: a fragment of `memory` when one can be had (as
  // much as is available when `allow_partial`), else zeroed heap bytes (left as they are when
  // the caller said it writes them all).
  void AllocateData(size_t num_bytes, bool allow_partial, NodeLinkMemory* memory);
  // Set before AllocateData by a caller that writes every data byte at once (a one-step put):
  // heap bytes, which may be a reused buffer, then need no zeroing.
  void set_caller_writes_all_data(bool all) { caller_writes_all_data_ = all; }
  // Takes `fragment` (with its header) as the data; false, dropping `memory`, when the fragment
  // is not addressable, not longer than its header, not 8-aligned, or its header's length does
  // not fit.
  bool AdoptDataFragment(Ref<NodeLinkMemory> memory, const Fragment& fragment);
  // Takes over a received message buffer of `capacity` bytes and views `size` bytes at `view`
  // inside it.
  void SetDataFromMessage(std::unique_ptr<uint8_t[]> buffer, size_t capacity, const uint8_t* view,
                          size_t size);
  // Shrinks the view to `num_bytes` (fatal when larger) and writes a fragment's header.
  void CommitData(size_t num_bytes);
  // True when the data lives in a fragment of `memory`.
  bool has_data_fragment_in(const NodeLinkMemory* memory) const;
  // The data fragment, header included, with its ownership; fatal without one.
  Fragment ReleaseDataFragment();

  // Objects still in the view.
  size_t num_objects() const { return objects_.size() - objects_begin_; }
  std::vector<Ref<APIObject>>& objects() { return objects_; }
  size_t objects_begin() const { return objects_begin_; }
  void SetObjects(std::vector<Ref<APIObject>> objects);
  // Moves the first `n` objects of the view out as handles (each carries its reference).
  void ConsumeHandles(uint64_t* handles, size_t n);

  void SetEnvelope(DriverObject envelope) { envelope_ = std::move(envelope); }

 private:
  void ReleaseStorage();

  SequenceNumber sequence_number_ = 0;
  Ref<NodeLink> remote_source_;
  PeerHolding peer_holding_;  // after remote_source_: given back before the link may go
  enum class Storage { kNone, kFragment, kHeap, kMessage } storage_ = Storage::kNone;
  Ref<NodeLinkMemory> fragment_memory_;
  Fragment fragment_;
  std::unique_ptr<uint8_t[]> buffer_;  // Heap or message storage; back to LargeBufferCache.
  size_t buffer_capacity_ = 0;
  uint8_t* data_ = nullptr;
  size_t data_size_ = 0;
  bool caller_writes_all_data_ = false;
  std::vector<Ref<APIObject>> objects_;
  size_t objects_begin_ = 0;
  uint64_t num_subparcels_ = 1;
  uint64_t subparcel_index_ = 0;
  DriverObject envelope_;
};

// Parcels of two-phase operations, keyed by their address (the client's transaction value).
class PendingTransactionSet {
 public:
  uintptr_t Add(std::unique_ptr<Parcel> parcel);
  std::unique_ptr<Parcel> Take(uintptr_t transaction);
  // As Take, but only when the parcel's data holds at least `num_bytes`.
  std::unique_ptr<Parcel> TakeIfCapacity(uintptr_t transaction, size_t num_bytes);
  bool empty() const { return parcels_.empty(); }

 private:
  std::map<uintptr_t, std::unique_ptr<Parcel>> parcels_;
};

}  // namespace pexa

#endif  // IPC_NODE_PARCEL_H_
