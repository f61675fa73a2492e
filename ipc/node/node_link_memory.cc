/*
 * Manages the shared memory of one node link over a BufferPool. CreatePrimaryBuffer lays out a
 * fresh primary buffer, and Create wraps a mapped one and registers it as buffer 0. Allocation
 * picks a power-of-two block size, and parcel data blocks are recorded in held_data_blocks_,
 * through which adopting and freeing them go. When a size runs out, RequestBlockCapacity queues
 * callbacks per size, and the first one asks the node for memory. OnCapacityMemory lays that
 * memory out, sends it to the peer, adds it here and answers every queued callback.
 */
#include "ipc/node/node_link_memory.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "ipc/node/node.h"
#include "ipc/node/node_link.h"

namespace pexa {
namespace {

// Byte offsets in the primary buffer: two 8-byte atomic counters at 0 and 8, and 12 link states of
// 64 bytes from 256, ending at 256 + 12 × 64 = 1024, where the first block region starts.
constexpr size_t kNextBufferIdOffset = 0;
constexpr size_t kNextSublinkIdOffset = 8;
constexpr size_t kInitialStatesOffset = 256;
constexpr size_t kLinkStateSize = 64;
// Growth for a block size stops once 2097151 bytes, just under 2 MiB, of that size exist.
constexpr size_t kMaxCapacityForGrowth = 2097151;

// Each region runs from offset to offset + size: 1024 + 94976 = 96000 is the next offset, and so
// on up to 114688 + 16384 = 131072; the first holds 1484 blocks of 64 bytes, the last four of
// 4096.
struct Region {
  size_t offset;
  size_t size;
  uint32_t block_size;
};
// The six block regions of the primary buffer; together they fill it up to 131072.
constexpr Region kPrimaryRegions[] = {
    {1024, 94976, 64},    {96000, 2304, 256},   {98304, 4096, 512},
    {102400, 4096, 1024}, {106496, 8192, 2048}, {114688, 16384, 4096},
};

// The counter is used in place in the shared buffer, so both nodes update the same value; offsets
// 0 and 8 keep it 8-byte aligned.
std::atomic<uint64_t>* Counter(uint8_t* primary, size_t offset) {
  return reinterpret_cast<std::atomic<uint64_t>*>(primary + offset);
}

// Smallest power of two not below n: 100 gives 128, 128 gives 128, and 0 or 1 gives 1.
uint64_t NextPowerOfTwo(uint64_t n) {
  uint64_t p = 1;
  while (p < n)
    p <<= 1;
  return p;
}

// One allocator per region, in table order; used both to lay out a new primary buffer and to
// register a mapped one with the pool.
std::vector<BlockAllocator> PrimaryAllocators(uint8_t* primary) {
  std::vector<BlockAllocator> allocators;
  for (const Region& r : kPrimaryRegions)
    allocators.emplace_back(primary + r.offset, r.size, r.block_size);
  return allocators;
}

}  // namespace

// FragmentRef lives here: freeing its record needs the link memory.
GenericFragmentRef::GenericFragmentRef() = default;
GenericFragmentRef::GenericFragmentRef(Ref<NodeLinkMemory> memory, const Fragment& fragment)
    : memory_(std::move(memory)), fragment_(fragment) {}
GenericFragmentRef::GenericFragmentRef(GenericFragmentRef&& other) noexcept
    : memory_(std::move(other.memory_)), fragment_(std::exchange(other.fragment_, Fragment())) {}
GenericFragmentRef& GenericFragmentRef::operator=(GenericFragmentRef&& other) noexcept {
  if (this != &other) {
    reset();
    memory_ = std::move(other.memory_);
    fragment_ = std::exchange(other.fragment_, Fragment());
  }
  return *this;
}
GenericFragmentRef::~GenericFragmentRef() {
  reset();
}

// The fragment and memory are cleared first, so the object is empty whatever follows. The first
// four bytes of the fragment are its reference count; only the release that takes it from 1 to 0
// frees the block, and only when a memory is held, which initial link states never have.
void GenericFragmentRef::reset() {
  Fragment fragment = std::exchange(fragment_, Fragment());
  Ref<NodeLinkMemory> memory = std::move(memory_);
  if (!fragment.is_addressable())
    return;
  auto* count = static_cast<std::atomic<uint32_t>*>(fragment.address());
  if (count->fetch_sub(1, std::memory_order_acq_rel) == 1 && memory)
    memory->FreeFragment(fragment);
}

// Hands the fragment out without touching its count; the caller now owns that reference.
Fragment GenericFragmentRef::release() {
  memory_.reset();
  return std::exchange(fragment_, Fragment());
}

DriverMemoryWithMapping NodeLinkMemory::CreatePrimaryBuffer(const DriverTable* driver) {
  DriverMemoryWithMapping result;
  result.memory = DriverMemory::Allocate(driver, kPrimaryBufferSize);
  if (!result.memory.is_valid())
    return DriverMemoryWithMapping();
  result.mapping = result.memory.Map();
  if (!result.mapping.is_valid() || result.mapping.size() < kPrimaryBufferSize)
    return DriverMemoryWithMapping();
  auto* primary = static_cast<uint8_t*>(result.mapping.address());
  // Buffer id 0 is the primary buffer itself, so new ids start at 1; sublink ids start at 12, past
  // the initial link state indexes 0 to 11. Every region is laid out before the buffer is
  // returned.
  Counter(primary, kNextBufferIdOffset)->store(1);
  Counter(primary, kNextSublinkIdOffset)->store(kMaxInitialPortals);
  for (const BlockAllocator& a : PrimaryAllocators(primary))
    a.InitializeRegion();
  return result;
}

Ref<NodeLinkMemory> NodeLinkMemory::Create(Ref<Node> node, LinkSide side, Features remote_features,
                                           DriverMemoryMapping primary) {
  if (!node || !primary.is_valid() || primary.size() < kPrimaryBufferSize)
    return nullptr;
  // The link uses only features both nodes have; growth is off when the node asks for a fixed
  // parcel capacity.
  bool allow_growth = !(node->options().memory_flags & Node::kMemoryFlagFixedParcelCapacity);
  Features available = node->features() & remote_features;
  auto* address = static_cast<uint8_t*>(primary.address());
  size_t size = primary.size();
  Ref<NodeLinkMemory> memory = Ref<NodeLinkMemory>::Adopt(
      new NodeLinkMemory(std::move(node), side, available, allow_growth, address, size));
  // The mapping moves into the pool as buffer 0; address and size were read from it before the
  // move.
  memory->pool_.AddBlockBuffer(0, std::move(primary), PrimaryAllocators(address));
  return memory;
}

NodeLinkMemory::NodeLinkMemory(Ref<Node> node, LinkSide side, Features available_features,
                               bool allow_growth, void* primary, size_t primary_size)
    : node_(std::move(node)),
      side_(side),
      available_features_(available_features),
      allow_capacity_expansion_(allow_growth),
      primary_(static_cast<uint8_t*>(primary)),
      primary_size_(primary_size) {}

NodeLinkMemory::~NodeLinkMemory() = default;

size_t NodeLinkMemory::BlockBufferSize(uint32_t block_size) {
  uint64_t size = uint64_t{8} * block_size;
  // Example: block size 64 gives 512 bytes, rounded up to 65536; 16384 gives 131072, already a
  // multiple.
  return static_cast<size_t>((size + 65535) / 65536 * 65536);
}

SublinkId NodeLinkMemory::ReserveSublinkIds(size_t count) {
  // With kFeatureLocalIds each side counts in its own atomic and side B sets kSideBIdBit on its
  // ids; without it both sides draw from the shared counter in the primary buffer.
  if (available_features_ & kFeatureLocalIds) {
    uint64_t id = local_next_sublink_id_.fetch_add(count);
    return side_ == LinkSide::kB ? (id | kSideBIdBit) : id;
  }
  return Counter(primary_, kNextSublinkIdOffset)->fetch_add(count);
}

BufferId NodeLinkMemory::AllocateBufferId() {
  if (available_features_ & kFeatureLocalIds) {
    uint64_t id = local_next_buffer_id_.fetch_add(1);
    return side_ == LinkSide::kB ? (id | kSideBIdBit) : id;
  }
  return Counter(primary_, kNextBufferIdOffset)->fetch_add(1);
}

FragmentRef<RouterLinkState> NodeLinkMemory::GetInitialRouterLinkState(size_t index) {
  if (index >= kMaxInitialPortals)
    std::abort();
  // Index 3 gives offset 256 + 64 × 3 = 448 in buffer 0; the null memory keeps reset from ever
  // freeing it.
  FragmentDescriptor d{0, static_cast<uint32_t>(kInitialStatesOffset + kLinkStateSize * index),
                       static_cast<uint32_t>(kLinkStateSize)};
  return FragmentRef<RouterLinkState>(nullptr, Fragment(d, primary_ + d.offset));
}

Fragment NodeLinkMemory::GetFragment(const FragmentDescriptor& descriptor) {
  return pool_.GetFragment(descriptor);
}

bool NodeLinkMemory::AddBlockBuffer(BufferId id, uint32_t block_size, DriverMemoryMapping mapping) {
  if (id == kInvalidBufferId || block_size < 64 || block_size % 8 != 0)
    return false;
  // Example: block size 64 on 65536 bytes gives 1024 blocks; 256 bytes would give 4 and is
  // refused.
  if (!mapping.is_valid() || mapping.size() / block_size < 8)
    return false;
  if (!BlockAllocator::IsValidLayout(mapping.size(), block_size))
    return false;
  BlockAllocator allocator(mapping.address(), mapping.size(), block_size);
  return pool_.AddBlockBuffer(id, std::move(mapping), {allocator});
}

Fragment NodeLinkMemory::AllocateBlockOfSize(uint32_t block_size) {
  Fragment fragment = pool_.AllocateBlock(block_size);
  if (!fragment.is_null()) {
    absl::MutexLock lock(&ledger_mutex_);
    // A block already in the ledger is never handed out a second time.
    if (held_data_blocks_.insert(KeyOf(fragment)).second)
      return fragment;
    // The shared free list handed out a block this process still holds (only a peer that
    // wrote into it can make it do so): it stays with its holder, the caller gets none.
    return Fragment();
  }
  // Nothing free: more capacity is asked for in the background, its result ignored, while growth
  // is allowed and this size is within kMaxCapacityForGrowth; this call returns null either way.
  if (allow_capacity_expansion_ &&
      pool_.GetTotalBlockCapacity(block_size) <= kMaxCapacityForGrowth) {
    RequestBlockCapacity(block_size, [](bool) {});
  }
  return Fragment();
}

Fragment NodeLinkMemory::AllocateFragment(size_t num_bytes) {
  if (num_bytes == 0 || num_bytes > kMaxFragmentSize)
    return Fragment();
  // Example: 100 bytes gives 128, 10 gives 64, and 1048576 gives 1048576.
  uint32_t block_size = static_cast<uint32_t>(std::max<uint64_t>(64, NextPowerOfTwo(num_bytes)));
  return AllocateBlockOfSize(block_size);
}

Fragment NodeLinkMemory::AllocatePartialFragment(size_t num_bytes) {
  if (num_bytes <= 2048)
    return Fragment();
  // Tries the largest size first and halves on failure: 16384 bytes tries 16384, then 8192, then
  // 4096, then gives null.
  uint64_t s = std::min<uint64_t>(NextPowerOfTwo(num_bytes), kMaxFragmentSize);
  for (;;) {
    Fragment fragment = AllocateBlockOfSize(static_cast<uint32_t>(s));
    if (!fragment.is_null())
      return fragment;
    if (s <= 8191)
      return Fragment();
    s /= 2;
  }
}

bool NodeLinkMemory::FreeFragment(const Fragment& fragment) {
  if (fragment.is_null() || fragment.size() > kMaxFragmentSize)
    return false;
  {
    // A record the peer named may be a data block held here: that one is not freed.
    absl::MutexLock lock(&ledger_mutex_);
    // Blocks in the ledger are freed only through FreeDataFragment.
    if (held_data_blocks_.contains(KeyOf(fragment)))
      return false;
  }
  return pool_.FreeBlock(fragment);
}

bool NodeLinkMemory::AdoptDataFragment(const Fragment& fragment) {
  // IsBlock requires a whole block of a buffer the pool knows.
  if (fragment.is_null() || !pool_.IsBlock(fragment))
    return false;
  absl::MutexLock lock(&ledger_mutex_);
  return held_data_blocks_.insert(KeyOf(fragment)).second;
}

void NodeLinkMemory::ForgetDataFragment(const Fragment& fragment) {
  absl::MutexLock lock(&ledger_mutex_);
  held_data_blocks_.erase(KeyOf(fragment));
}

bool NodeLinkMemory::FreeDataFragment(const Fragment& fragment) {
  {
    absl::MutexLock lock(&ledger_mutex_);
    // The erase both tests membership and removes the entry in one step under the lock.
    if (held_data_blocks_.erase(KeyOf(fragment)) == 0)
      return false;
  }
  return pool_.FreeBlock(fragment);
}

size_t NodeLinkMemory::NumHeldDataFragmentsForTesting() {
  absl::MutexLock lock(&ledger_mutex_);
  return held_data_blocks_.size();
}

FragmentRef<RouterLinkState> NodeLinkMemory::TryAllocateRouterLinkState() {
  Fragment fragment = pool_.AllocateBlock(kLinkStateSize);
  if (fragment.is_null()) {
    // Does not wait: capacity is requested for later callers, and this one gets a null reference
    // now.
    RequestBlockCapacity(kLinkStateSize, [](bool) {});
    return FragmentRef<RouterLinkState>();
  }
  RouterLinkState::Initialize(fragment.address());
  return FragmentRef<RouterLinkState>(Ref<NodeLinkMemory>(this), fragment);
}

void NodeLinkMemory::AllocateRouterLinkState(
    absl::AnyInvocable<void(FragmentRef<RouterLinkState>)> callback) {
  Fragment fragment = pool_.AllocateBlock(kLinkStateSize);
  if (!fragment.is_null()) {
    RouterLinkState::Initialize(fragment.address());
    callback(FragmentRef<RouterLinkState>(Ref<NodeLinkMemory>(this), fragment));
    return;
  }
  // Once capacity is answered, allocation is tried again with the same callback; a failed request
  // gives the callback a null reference. The lambda holds a reference so this memory outlives the
  // wait.
  RequestBlockCapacity(kLinkStateSize, [self = Ref<NodeLinkMemory>(this),
                                        callback = std::move(callback)](bool ok) mutable {
    if (ok) {
      self->AllocateRouterLinkState(std::move(callback));
    } else {
      callback(FragmentRef<RouterLinkState>());
    }
  });
}

void NodeLinkMemory::WaitForBuffer(BufferId id, absl::AnyInvocable<void()> callback) {
  pool_.WaitForBufferAsync(id, std::move(callback));
}

void NodeLinkMemory::CancelBufferWaits() {
  pool_.CancelWaits();
}

void NodeLinkMemory::SetNodeLink(Ref<NodeLink> link) {
  // Sizes are copied under the lock and requests issued after it is released; the previous link is
  // dropped at the end of the function, also outside the lock. Detaching with null issues nothing.
  std::vector<uint32_t> sizes;
  Ref<NodeLink> previous;
  {
    absl::MutexLock lock(&mutex_);
    previous = std::exchange(link_, link);
    if (link) {
      for (const auto& [size, callbacks] : capacity_requests_)
        sizes.push_back(size);
    }
  }
  for (uint32_t size : sizes)
    IssueCapacityRequest(link, size);
}

void NodeLinkMemory::RequestBlockCapacity(uint32_t block_size,
                                          absl::AnyInvocable<void(bool)> callback) {
  Ref<NodeLink> link;
  {
    absl::MutexLock lock(&mutex_);
    // Only the first request for a size, with a link attached, asks for memory; later ones of that
    // size join its list and get the same answer. Without a link the request waits for
    // SetNodeLink.
    auto [it, inserted] = capacity_requests_.try_emplace(block_size);
    it->second.push_back(std::move(callback));
    if (!inserted || !link_)
      return;
    link = link_;
  }
  IssueCapacityRequest(std::move(link), block_size);
}

void NodeLinkMemory::IssueCapacityRequest(Ref<NodeLink> link, uint32_t block_size) {
  // The lambda keeps this memory, the link and the size until the node's allocation answers.
  node_->AllocateSharedMemory(
      BlockBufferSize(block_size),
      [self = Ref<NodeLinkMemory>(this), link, block_size](DriverMemory memory) mutable {
        self->OnCapacityMemory(std::move(link), block_size, std::move(memory));
      });
}

void NodeLinkMemory::OnCapacityMemory(Ref<NodeLink> link, uint32_t block_size,
                                      DriverMemory memory) {
  DriverMemoryMapping mapping = memory.Map();
  // Memory that cannot be mapped or laid out fails every waiting request of this size.
  if (!mapping.is_valid() || !BlockAllocator::IsValidLayout(mapping.size(), block_size)) {
    CompleteCapacityRequest(block_size, false);
    return;
  }
  // Blocks are laid out before the buffer is sent, and the buffer is announced to the peer before
  // it is added here; whether it was added decides the answer.
  BlockAllocator(mapping.address(), mapping.size(), block_size).InitializeRegion();
  BufferId id = AllocateBufferId();
  link->SendShareBlockBuffer(id, block_size, std::move(memory));
  bool added = AddBlockBuffer(id, block_size, std::move(mapping));
  CompleteCapacityRequest(block_size, added);
}

void NodeLinkMemory::CompleteCapacityRequest(uint32_t block_size, bool success) {
  std::vector<absl::AnyInvocable<void(bool)>> callbacks;
  {
    absl::MutexLock lock(&mutex_);
    auto it = capacity_requests_.find(block_size);
    if (it == capacity_requests_.end())
      return;
    // Callbacks are moved out and the entry erased under the lock, then run outside it, so a
    // callback that asks again starts a fresh request.
    callbacks = std::move(it->second);
    capacity_requests_.erase(it);
  }
  for (auto& callback : callbacks)
    callback(success);
}

}  // namespace pexa
