/*
 * Manages where a parcel's bytes live and who owns them. AllocateData either takes a shared-memory
 * fragment that starts with an 8-byte header or falls back to heap bytes from LargeBufferCache.
 * AdoptDataFragment and SetDataFromMessage take over storage that was received, and ReleaseStorage
 * is the one place that gives any of these back. CommitData fixes the final size and, for a
 * fragment, writes the header that AdoptDataFragment reads on the receiving side, so a fragment is
 * committed before ReleaseDataFragment hands it on. Attached objects are consumed from the front
 * through objects_begin_, and PendingTransactionSet keys the parcels of two-phase operations by
 * their address.
 */
#include "ipc/node/parcel.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "ipc/node/large_buffer_cache.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"

namespace pexa {

Parcel::Parcel() = default;
Parcel::Parcel(SequenceNumber sequence_number) : sequence_number_(sequence_number) {}

Parcel::~Parcel() {
  // Starts at objects_begin_ because slots before it were released by ConsumeHandles, whose
  // handles now carry those references; released slots are null, hence the check.
  for (size_t i = objects_begin_; i < objects_.size(); ++i) {
    if (objects_[i])
      objects_[i]->Close();
  }
  envelope_.reset();
  objects_.clear();
  ReleaseStorage();
  // The holding is given back before the remote source is dropped, since it counts against that
  // link's bounds.
  peer_holding_.Reset();
  remote_source_.reset();
}

void Parcel::set_remote_source(Ref<NodeLink> link) {
  // Any holding counted against the previous source is given back before the source changes.
  peer_holding_.Reset();
  remote_source_ = std::move(link);
}

void Parcel::ReleaseStorage() {
  // Only fragment storage is freed here; after ReleaseDataFragment the storage is kNone, so a
  // fragment that was handed off is not freed twice.
  if (storage_ == Storage::kFragment && fragment_memory_) {
    fragment_memory_->FreeDataFragment(fragment_);
  }
  fragment_memory_.reset();
  fragment_ = Fragment();
  // Heap and message buffers both go back to the cache with their full capacity, not data_size_.
  LargeBufferCache::Give({std::move(buffer_), buffer_capacity_});
  buffer_capacity_ = 0;
  data_ = nullptr;
  data_size_ = 0;
  storage_ = Storage::kNone;
}

void Parcel::AllocateData(size_t num_bytes, bool allow_partial, NodeLinkMemory* memory) {
  ReleaseStorage();
  if (num_bytes != 0 && memory != nullptr) {
    // Room for the header is requested too: 100 data bytes ask for 108.
    size_t wanted = num_bytes + kFragmentHeaderSize;
    Fragment fragment =
        allow_partial ? memory->AllocatePartialFragment(wanted) : memory->AllocateFragment(wanted);
    // A partial fragment no longer than the header holds no data and is not used.
    if (!fragment.is_null() && fragment.is_addressable() && fragment.size() > kFragmentHeaderSize) {
      storage_ = Storage::kFragment;
      fragment_memory_ = Ref<NodeLinkMemory>(memory);
      fragment_ = fragment;
      data_ = static_cast<uint8_t*>(fragment.address()) + kFragmentHeaderSize;
      // A partial fragment may be short: asking for 100 and getting 64 leaves data_size_ at 56,
      // and the caller sees the smaller size.
      data_size_ = std::min<size_t>(fragment.size() - kFragmentHeaderSize, num_bytes);
      return;
    }
    // An unusable fragment is returned to the memory before the heap fallback, so it is not
    // leaked.
    if (!fragment.is_null())
      memory->FreeDataFragment(fragment);
  }
  storage_ = Storage::kHeap;
  LargeBuffer heap = LargeBufferCache::Take(num_bytes);
  // Only num_bytes are zeroed, not the rest of a reused buffer's capacity.
  if (!caller_writes_all_data_)
    std::memset(heap.bytes.get(), 0, num_bytes);
  buffer_ = std::move(heap.bytes);
  buffer_capacity_ = heap.capacity;
  data_ = buffer_.get();
  data_size_ = num_bytes;
}

bool Parcel::AdoptDataFragment(Ref<NodeLinkMemory> memory, const Fragment& fragment) {
  // All checks come before ReleaseStorage, so a refused fragment leaves the parcel's current data
  // untouched.
  if (!fragment.is_addressable() || fragment.size() <= kFragmentHeaderSize ||
      fragment.offset() % 8 != 0) {
    return false;
  }
  uint32_t length;
  // This is the committed length that CommitData wrote on the sending side; for a 64-byte fragment
  // at most 56 is accepted.
  std::memcpy(&length, fragment.address(), 4);
  if (length > fragment.size() - kFragmentHeaderSize)
    return false;
  // A block the peer does not hold (one this process holds, or no block at all) is refused.
  if (!memory || !memory->AdoptDataFragment(fragment))
    return false;
  ReleaseStorage();
  storage_ = Storage::kFragment;
  fragment_memory_ = std::move(memory);
  fragment_ = fragment;
  data_ = static_cast<uint8_t*>(fragment.address()) + kFragmentHeaderSize;
  data_size_ = length;
  return true;
}

void Parcel::SetDataFromMessage(std::unique_ptr<uint8_t[]> buffer, size_t capacity,
                                const uint8_t* view, size_t size) {
  ReleaseStorage();
  storage_ = Storage::kMessage;
  buffer_ = std::move(buffer);
  buffer_capacity_ = capacity;
  // The view points inside the buffer now owned by buffer_, so it stays valid until
  // ReleaseStorage.
  data_ = const_cast<uint8_t*>(view);
  data_size_ = size;
}

void Parcel::CommitData(size_t num_bytes) {
  if (num_bytes > data_size_)
    std::abort();
  data_size_ = num_bytes;
  if (storage_ == Storage::kFragment) {
    // Header layout is the committed length, then a zero word, matching what AdoptDataFragment
    // reads.
    uint32_t header[2] = {static_cast<uint32_t>(num_bytes), 0};
    std::memcpy(fragment_.address(), header, sizeof(header));
  }
}

bool Parcel::has_data_fragment_in(const NodeLinkMemory* memory) const {
  return storage_ == Storage::kFragment && fragment_memory_.get() == memory;
}

Fragment Parcel::ReleaseDataFragment() {
  if (storage_ != Storage::kFragment)
    std::abort();
  // The fragment is not freed: ownership moves to the caller, and clearing the state keeps
  // ReleaseStorage from freeing it later.
  Fragment fragment = std::exchange(fragment_, Fragment());
  fragment_memory_.reset();
  storage_ = Storage::kNone;
  data_ = nullptr;
  data_size_ = 0;
  return fragment;
}

void Parcel::SetObjects(std::vector<Ref<APIObject>> objects) {
  objects_ = std::move(objects);
  // A new object list starts fully in view.
  objects_begin_ = 0;
}

void Parcel::ConsumeHandles(uint64_t* handles, size_t n) {
  if (n > num_objects())
    std::abort();
  for (size_t i = 0; i < n; ++i) {
    // release() hands the reference to the handle and leaves a null slot, which the destructor
    // then skips.
    handles[i] = reinterpret_cast<uint64_t>(objects_[objects_begin_ + i].release());
  }
  objects_begin_ += n;
}

uintptr_t PendingTransactionSet::Add(std::unique_ptr<Parcel> parcel) {
  // The parcel's address is the key, unique among parcels alive in the set at the same time.
  auto key = reinterpret_cast<uintptr_t>(parcel.get());
  parcels_[key] = std::move(parcel);
  return key;
}

std::unique_ptr<Parcel> PendingTransactionSet::Take(uintptr_t transaction) {
  auto it = parcels_.find(transaction);
  if (it == parcels_.end())
    return nullptr;
  std::unique_ptr<Parcel> parcel = std::move(it->second);
  parcels_.erase(it);
  return parcel;
}

std::unique_ptr<Parcel> PendingTransactionSet::TakeIfCapacity(uintptr_t transaction,
                                                              size_t num_bytes) {
  auto it = parcels_.find(transaction);
  // A parcel whose data is too small stays in the set for a later Take.
  if (it == parcels_.end() || it->second->data_size() < num_bytes)
    return nullptr;
  return Take(transaction);
}

}  // namespace pexa
