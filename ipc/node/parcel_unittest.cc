/*
 * Checks Parcel's storage choices: reused heap buffers, shared-memory fragments with their header,
 * and refusal of bad or locally held blocks. It also covers closing objects on destruction,
 * PendingTransactionSet, and some behaviour of ParcelWrapper, LocalRouterLink and Router built on
 * parcels. The fixture makes a broker node and a NodeLinkMemory over a primary buffer from the
 * loopback driver, so fragments can be allocated in-process.
 */
#include "ipc/node/parcel.h"

#include <cstring>

#include "gtest/gtest.h"

#include "ipc/node/large_buffer_cache.h"
#include "ipc/node/local_router_link.h"
#include "ipc/node/loopback_driver.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/router.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

class ParcelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::MakeNode(NodeType::kBroker);
    DriverMemoryWithMapping buffer = NodeLinkMemory::CreatePrimaryBuffer(&LoopbackDriver());
    memory_ = NodeLinkMemory::Create(node_, LinkSide::kA, 0, std::move(buffer.mapping));
  }
  Ref<Node> node_;
  Ref<NodeLinkMemory> memory_;
};

// Heap data may be a buffer another parcel used (LargeBufferCache): a two-step put hands it to
// the application, so it is zeroed unless the caller writes every byte itself at once.
TEST_F(ParcelTest, ReusedHeapDataIsZeroedUnlessTheCallerWritesItAll) {
  constexpr size_t kSize = 256 * 1024;
  for (bool caller_writes_all : {false, true}) {
    SCOPED_TRACE(caller_writes_all);
    // Starts from an empty cache so the parcel's allocation gets only the buffer given back below.
    LargeBufferCache::Clear();
    LargeBuffer used = LargeBufferCache::Take(kSize);
    // Fills the whole capacity with a nonzero pattern so leftover bytes are visible.
    std::memset(used.bytes.get(), 0xa5, used.capacity);
    const uint8_t* address = used.bytes.get();
    LargeBufferCache::Give(std::move(used));
    Parcel parcel;
    parcel.set_caller_writes_all_data(caller_writes_all);
    // No memory is given, so AllocateData takes the heap path and the cached buffer.
    parcel.AllocateData(kSize, false, nullptr);
    ASSERT_EQ(parcel.data(), address);  // The used buffer came back.
    ASSERT_EQ(parcel.data_size(), kSize);
    size_t zeros = 0;
    for (size_t i = 0; i < kSize; ++i)
      zeros += parcel.data()[i] == 0;
    // The fill value is nonzero, so either every byte was zeroed or none was.
    EXPECT_EQ(zeros, caller_writes_all ? 0u : kSize);
  }
  LargeBufferCache::Clear();
}

TEST_F(ParcelTest, DataGoesIntoTheLinksSharedMemoryWithItsHeader) {
  Parcel parcel;
  // Asks the shared memory for 108 bytes: 100 of data plus the header.
  parcel.AllocateData(100, false, memory_.get());
  ASSERT_TRUE(parcel.has_data_fragment_in(memory_.get()));
  EXPECT_EQ(parcel.data_size(), 100u);
  // Writes the header {100, 0} into the fragment's first 8 bytes.
  parcel.CommitData(100);
  Fragment fragment = parcel.ReleaseDataFragment();
  uint32_t header[2];
  std::memcpy(header, fragment.address(), 8);
  EXPECT_EQ(header[0], 100u);
  EXPECT_EQ(header[1], 0u);
  EXPECT_EQ(parcel.data_size(), 0u);

  memory_->ForgetDataFragment(fragment);  // the message that carried it went out
  Parcel received;
  // The length comes from the header that CommitData wrote.
  EXPECT_TRUE(received.AdoptDataFragment(memory_, fragment));
  EXPECT_EQ(received.data_size(), 100u);
}

TEST_F(ParcelTest, EmptyDataStaysOnTheHeap) {
  Parcel parcel;
  // Zero bytes never use a fragment, even when memory is given.
  parcel.AllocateData(0, false, memory_.get());
  EXPECT_FALSE(parcel.has_data_fragment_in(memory_.get()));
  EXPECT_EQ(parcel.data_size(), 0u);
}

TEST_F(ParcelTest, AdoptDataFragmentRefusesBadFragments) {
  Fragment block = memory_->AllocateFragment(64);
  ASSERT_TRUE(block.is_addressable());
  memory_->ForgetDataFragment(block);  // handed to the peer, which hands it back below
  auto* bytes = static_cast<uint8_t*>(block.address());
  struct Case {
    const char* what;
    uint32_t offset_shift, size, length;
    bool accepted;
  } cases[] = {{"fits", 0, 64, 56, true},
               {"header only", 0, 8, 0, false},
               {"unaligned", 4, 32, 0, false},
               {"length beyond the block", 0, 64, 57, false}};
  // "fits" uses 56, exactly 64 minus the header; "header only" has size 8, which holds no data;
  // "unaligned" shifts the offset by 4; 57 overruns by one byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FragmentDescriptor d{block.buffer_id(), block.offset() + c.offset_shift, c.size};
    // The length word is written at the shifted start, where AdoptDataFragment reads it.
    std::memcpy(bytes + c.offset_shift, &c.length, 4);
    Parcel parcel;
    EXPECT_EQ(parcel.AdoptDataFragment(memory_, Fragment(d, bytes + c.offset_shift)), c.accepted);
    // An accepted block is released and forgotten again so the next case and the final
    // FreeFragment can use it.
    if (c.accepted)
      memory_->ForgetDataFragment(parcel.ReleaseDataFragment());
  }
  memory_->FreeFragment(block);
}

// The peer names blocks by descriptor: only a block it holds may become a parcel's data, and
// a block is freed once, by the process that holds it.
TEST_F(ParcelTest, ABlockThisProcessHoldsIsNeverAdoptedNorFreedTwice) {
  Parcel pending;  // a two-phase put's parcel: its block is ours until the put ends
  // The block is allocated locally and stays held by this process while the put is pending.
  pending.AllocateData(200, false, memory_.get());
  ASSERT_TRUE(pending.has_data_fragment_in(memory_.get()));
  // The fragment starts with the header, 8 bytes before data().
  const auto* block = pending.data() - Parcel::kFragmentHeaderSize;
  // The same block, as a peer's descriptor names it (offset within the primary buffer).
  const auto* primary = static_cast<const uint8_t*>(memory_->GetFragment({0, 0, 64}).address());
  // A descriptor the peer could send, naming the same block with size 256.
  Fragment named = memory_->GetFragment({0, static_cast<uint32_t>(block - primary), 256});
  ASSERT_EQ(named.address(), block);
  {
    Parcel from_peer;
    // NodeLinkMemory refuses a block this process holds, so the parcel ends up with nothing to
    // free.
    EXPECT_FALSE(from_peer.AdoptDataFragment(memory_, named));
  }  // a parcel that had taken it would free it here
  EXPECT_EQ(pending.data_size(), 200u);
  // While the put holds the block, fresh allocations of the same size never return it.
  for (int i = 0; i < 8; ++i) {
    Fragment f = memory_->AllocateFragment(200);
    EXPECT_NE(f.address(), named.address()) << "the pending put's block was handed out " << i;
  }

  // Handed over and back once: a second adoption of the same block is refused, and the block
  // is freed once, by the parcel that holds it.
  Fragment handed = pending.ReleaseDataFragment();
  memory_->ForgetDataFragment(handed);
  {
    Parcel first, second;
    EXPECT_TRUE(first.AdoptDataFragment(memory_, handed));
    // The first adoption already holds the block, so a second is refused.
    EXPECT_FALSE(second.AdoptDataFragment(memory_, handed));
  }
  // first freed the block when its scope ended, so freeing it again fails.
  EXPECT_FALSE(memory_->FreeDataFragment(handed)) << "freed twice";
}

TEST_F(ParcelTest, DestroyingAParcelClosesItsObjectsOnce) {
  int destroyed = 0;
  // Static so the captureless lambda, which converts to a plain function pointer, can reach the
  // counter.
  static int* counter;
  counter = &destroyed;
  ApplicationObject object;
  object.value = 1;
  object.destructor = [](uint64_t, uint32_t, const void*) { ++*counter; };
  {
    Parcel parcel;
    std::vector<Ref<APIObject>> objects;
    objects.push_back(Ref<APIObject>::Adopt(new Box(object)));
    objects.push_back(Ref<APIObject>::Adopt(new Box(object)));
    // Both objects stay in view, so the destructor closes each one once.
    parcel.SetObjects(std::move(objects));
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(PendingTransactionSetTest, TakeIfCapacityKeepsATooSmallParcel) {
  PendingTransactionSet set;
  auto parcel = std::make_unique<Parcel>();
  parcel->AllocateData(10, false, nullptr);
  uintptr_t transaction = set.Add(std::move(parcel));
  // 11 bytes exceed the 10 allocated, so the parcel stays in the set.
  EXPECT_FALSE(set.TakeIfCapacity(transaction, 11));
  EXPECT_TRUE(set.TakeIfCapacity(transaction, 10));
  // The successful TakeIfCapacity already removed it.
  EXPECT_FALSE(set.Take(transaction));
}

TEST(ParcelWrapperTest, GetReportsSizesAndHonoursPartialGets) {
  auto parcel = std::make_unique<Parcel>();
  parcel->AllocateData(10, false, nullptr);
  auto wrapper = Ref<ParcelWrapper>::Adopt(new ParcelWrapper(std::move(parcel)));
  size_t bytes = 0, handles = 0;
  // With no buffer the call reports the sizes (10 bytes, no handles) and fails for lack of room.
  EXPECT_EQ(wrapper->Get(0, nullptr, &bytes, nullptr, &handles, nullptr), kResultResourceExhausted);
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(handles, 0u);
  bytes = 0;
  // With flags 1 the same call succeeds and takes no bytes.
  EXPECT_EQ(wrapper->Get(1, nullptr, &bytes, nullptr, &handles, nullptr), kResultOk);
  EXPECT_EQ(bytes, 0u);
  uint8_t data[4];
  bytes = 4;
  // A nonzero byte count with a null buffer is refused.
  EXPECT_EQ(wrapper->Get(0, nullptr, &bytes, nullptr, nullptr, nullptr), kResultInvalidArgument);
  EXPECT_EQ(wrapper->Get(1, data, &bytes, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_EQ(bytes, 4u);
}

TEST(ParcelWrapperTest, TwoPhaseGetNeedsItsOwnTransaction) {
  auto wrapper = Ref<ParcelWrapper>::Adopt(new ParcelWrapper(std::make_unique<Parcel>()));
  const void* data;
  size_t bytes = 0;
  uintptr_t transaction = 0;
  // The first BeginGet holds the parcel for its transaction.
  ASSERT_EQ(wrapper->BeginGet(0, &data, &bytes, nullptr, nullptr, &transaction), kResultOk);
  EXPECT_EQ(wrapper->BeginGet(0, &data, &bytes, nullptr, nullptr, &transaction),
            kResultAlreadyExists);
  // A plain Get is also refused while a two-phase get is open.
  EXPECT_EQ(wrapper->Get(0, nullptr, nullptr, nullptr, nullptr, nullptr), kResultAlreadyExists);
  // Only the exact transaction value ends it, and only once.
  EXPECT_EQ(wrapper->EndGet(transaction + 1, 0, nullptr), kResultInvalidArgument);
  EXPECT_EQ(wrapper->EndGet(transaction, 0, nullptr), kResultOk);
  EXPECT_EQ(wrapper->EndGet(transaction, 0, nullptr), kResultInvalidArgument);
}

TEST(ParcelWrapperTest, RejectNeedsARemoteSource) {
  auto wrapper = Ref<ParcelWrapper>::Adopt(new ParcelWrapper(std::make_unique<Parcel>()));
  // A parcel made here has no remote source.
  EXPECT_EQ(wrapper->Reject(0), kResultFailedPrecondition);
}

TEST(LocalRouterLinkTest, StablePairLocksAndNamesItsBypassSource) {
  auto a = Ref<Router>::Adopt(new Router);
  auto b = Ref<Router>::Adopt(new Router);
  auto [link_a, link_b] =
      LocalRouterLink::CreatePair(LinkType::kCentral, a, b, LocalRouterLink::InitialState::kStable);
  EXPECT_EQ(link_a->GetRouterLinkState()->status.load(), RouterLinkState::kStable);
  // After side A takes a bypass lock for node {1, 2}, side B grants a bypass request only from
  // that node, and A does not accept its own lock.
  EXPECT_TRUE(link_a->TryBypassLock(NodeName{1, 2}));
  EXPECT_TRUE(link_b->MayNodeRequestBypass(NodeName{1, 2}));
  EXPECT_FALSE(link_b->MayNodeRequestBypass(NodeName{1, 3}));
  EXPECT_FALSE(link_a->MayNodeRequestBypass(NodeName{1, 2})) << "own lock";
  // Describe names the peer by its router's address.
  std::ostringstream peer;
  peer << static_cast<const void*>(b.get());
  EXPECT_EQ(link_a->Describe(), "A-side link to local peer " + peer.str() + " on B side");
  // Once side B is deactivated, A no longer reaches a local peer and refuses to transmit.
  link_b->Deactivate();
  EXPECT_FALSE(link_a->GetLocalPeerRouter());
  auto parcel = std::make_unique<Parcel>();
  EXPECT_FALSE(link_a->TransmitParcel(std::move(parcel)));
  link_a->Deactivate();
}

TEST(LocalRouterLinkTest, PortalPairCarriesParcelsAndClosure) {
  auto [a, b] = Router::MakePair();
  EXPECT_FALSE(a->CanSendFrom(b.get()));
  EXPECT_FALSE(a->CanSendFrom(a.get()));
  const char text[] = "hello";
  // sizeof includes the terminating zero, so 6 bytes are sent and EXPECT_STREQ can compare them.
  ASSERT_EQ(a->Put(text, sizeof(text), nullptr, 0), kResultOk);
  a->Close();
  char out[8] = {};
  size_t size = sizeof(out);
  // The parcel sent before the closure is still delivered.
  EXPECT_EQ(b->Get(0, out, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_STREQ(out, text);
  // After taking the parcel, b reports the route as dead since its peer has closed.
  EXPECT_TRUE(b->IsRouteDead());
  b->Close();
}

}  // namespace
}  // namespace pexa
