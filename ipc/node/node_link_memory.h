// File: node_link_memory.h
// NodeLinkMemory: the shared memory of one node link. Both nodes map the same buffers: the
// 128 KiB primary buffer (id counters, 12 initial router link states, six block regions) and
// any block buffers added later, each of one block size. This object applies the link's
// policy over a BufferPool: fragment size classes, buffer and sublink ids, and the protocol by
// which one side adds a buffer (allocated through its node) and announces it to the peer.
// Thread-safe: the capacity lock is never held while calling the node, the link or a callback.
#ifndef IPC_NODE_NODE_LINK_MEMORY_H_
#define IPC_NODE_NODE_LINK_MEMORY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/any_invocable.h"
#include "absl/synchronization/mutex.h"

#include "ipc/node/api_object.h"
#include "ipc/node/buffer_pool.h"
#include "ipc/node/driver.h"
#include "ipc/node/fragment_ref.h"
#include "ipc/node/link_types.h"
#include "ipc/node/router_link_state.h"

namespace pexa {

class Node;
class NodeLink;

struct DriverMemoryWithMapping {
  DriverMemory memory;
  DriverMemoryMapping mapping;
  bool is_valid() const { return memory.is_valid() && mapping.is_valid(); }
};

class NodeLinkMemory : public RefCounted {
 public:
  static constexpr size_t kPrimaryBufferSize = 131072;
  static constexpr size_t kMaxInitialPortals = 12;
  static constexpr size_t kMaxFragmentSize = 1048576;

  // A new primary buffer, mapped and laid out; invalid when the driver fails.
  static DriverMemoryWithMapping CreatePrimaryBuffer(const DriverTable* driver);
  // The memory of a link over a mapped primary buffer; null when the mapping holds fewer than
  // kPrimaryBufferSize bytes (a peer's buffer too small for the layout is refused).
  static Ref<NodeLinkMemory> Create(Ref<Node> node, LinkSide side, Features remote_features,
                                    DriverMemoryMapping primary);

  LinkSide side() const { return side_; }
  Features available_features() const { return available_features_; }

  // The first of `count` consecutive new sublink ids.
  SublinkId ReserveSublinkIds(size_t count);
  // Initial link state `index` (0 to 11; fatal above) in the primary buffer; never freed.
  FragmentRef<RouterLinkState> GetInitialRouterLinkState(size_t index);
  Fragment GetFragment(const FragmentDescriptor& descriptor);
  // Adds a buffer of `block_size` blocks announced by the peer; false for id all ones, a block
  // size below 64 or not a multiple of 8, fewer than 8 blocks, or a known id.
  bool AddBlockBuffer(BufferId id, uint32_t block_size, DriverMemoryMapping mapping);
  // A block of the smallest power of two at least `num_bytes` and 64; null for 0 or more than
  // 1 MiB. Asks for more capacity when none is left and less than 2 MiB of that size exists.
  Fragment AllocateFragment(size_t num_bytes);
  // At most `num_bytes`, possibly less (down to 4096); null up to 2048 bytes.
  Fragment AllocatePartialFragment(size_t num_bytes);
  // Frees a block that is not parcel data (a router link state whose last reference went).
  bool FreeFragment(const Fragment& fragment);

  // Parcel data blocks this process holds: those it allocated and has not handed to the peer,
  // and those the peer handed over that it has not freed yet. The ledger is what keeps a peer
  // from making this process free (or take twice) a block that is still in use here.
  //
  // Takes a block the peer handed over in a ParcelTransfer; false (the block untouched) for a
  // fragment that is not a whole block of a known buffer or one this process already holds.
  bool AdoptDataFragment(const Fragment& fragment);
  // The peer holds `fragment` now (its ParcelTransfer went out).
  void ForgetDataFragment(const Fragment& fragment);
  // Frees a data block this process holds; false, with nothing freed, for any other.
  bool FreeDataFragment(const Fragment& fragment);
  size_t NumHeldDataFragmentsForTesting();
  FragmentRef<RouterLinkState> TryAllocateRouterLinkState();
  void AllocateRouterLinkState(absl::AnyInvocable<void(FragmentRef<RouterLinkState>)> callback);
  // Runs `callback` once buffer `id` is here (at once when it is).
  void WaitForBuffer(BufferId id, absl::AnyInvocable<void()> callback);
  void CancelBufferWaits();
  // Attaches (or with null detaches) the node link that announces new buffers; issues the
  // capacity requests made while none was attached.
  void SetNodeLink(Ref<NodeLink> link);
  // Asks for one more buffer of `block_size` blocks; `callback` learns whether it was added.
  void RequestBlockCapacity(uint32_t block_size, absl::AnyInvocable<void(bool)> callback);
  void CompleteCapacityRequest(uint32_t block_size, bool success);

  // 8 blocks, rounded up to a multiple of 64 KiB.
  static size_t BlockBufferSize(uint32_t block_size);

 private:
  NodeLinkMemory(Ref<Node> node, LinkSide side, Features available_features, bool allow_growth,
                 void* primary, size_t primary_size);
  ~NodeLinkMemory() override;

  BufferId AllocateBufferId();
  void IssueCapacityRequest(Ref<NodeLink> link, uint32_t block_size);
  void OnCapacityMemory(Ref<NodeLink> link, uint32_t block_size, DriverMemory memory);
  Fragment AllocateBlockOfSize(uint32_t block_size);
  using BlockKey = std::pair<BufferId, uint32_t>;
  static BlockKey KeyOf(const Fragment& fragment) {
    return {fragment.buffer_id(), fragment.offset()};
  }

  const Ref<Node> node_;
  const LinkSide side_;
  const Features available_features_;
  const bool allow_capacity_expansion_;
  std::atomic<uint64_t> local_next_buffer_id_{1};
  std::atomic<uint64_t> local_next_sublink_id_{kMaxInitialPortals};
  BufferPool pool_;
  uint8_t* const primary_;
  const size_t primary_size_;
  absl::Mutex mutex_;
  Ref<NodeLink> link_ ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<uint32_t, std::vector<absl::AnyInvocable<void(bool)>>> capacity_requests_
      ABSL_GUARDED_BY(mutex_);
  absl::Mutex ledger_mutex_;
  absl::flat_hash_set<BlockKey> held_data_blocks_ ABSL_GUARDED_BY(ledger_mutex_);
};

}  // namespace pexa

#endif  // IPC_NODE_NODE_LINK_MEMORY_H_
