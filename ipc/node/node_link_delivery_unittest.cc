/*
 * Tests for parcel delivery on a node link: they hand-build raw ParcelTransfer and
 * ParcelDriverObjects messages, inject them on the non-broker's link to the broker, and then check
 * either what the broker's portal reads or whether the broker dropped the link. Each case that
 * loops calls TearDown and SetUp itself to get a fresh pair of nodes. Every teardown checks that
 * the loopback driver's live-handle count is back to where it started, so a test must close every
 * driver object it creates or receives. The last two tests use the portals' Put path instead of
 * raw messages.
 */
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/message_ids.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

using testing::Connect;
using testing::MakeNode;

// The defaults describe one whole parcel: index 0 of a count of 1, on sublink 0 at sequence 0,
// with no data, types or objects. Tests use designated initializers to set only the fields that
// differ.
struct TransferFields {
  SublinkId sublink = 0;
  SequenceNumber sequence = 0;
  uint32_t index = 0, count = 1;
  std::string data;
  std::vector<uint32_t> types;
  FragmentDescriptor descriptor;  // null: the data travels inline
  std::vector<DriverObject> objects;
};

// Writes each field at its fixed byte offset: sublink at 8, sequence at 16, subparcel index and
// count at 24 and 28, fragment descriptor at 32, then array offsets for data at 48 and types at
// 52, and the driver-object field at 64. Offset 56 is left for the router-descriptor array that
// InvalidRouterDescriptorsAreRefused writes itself.
std::unique_ptr<Message> ParcelTransfer(TransferFields fields) {
  auto m = std::make_unique<Message>(kParcelTransfer);
  m->WriteParam(8, &fields.sublink, 8);
  m->WriteParam(16, &fields.sequence, 8);
  m->WriteParam(24, &fields.index, 4);
  m->WriteParam(28, &fields.count, 4);
  m->WriteParam(32, &fields.descriptor, 16);
  uint32_t unused;
  // An array is allocated only when its field is non-empty, so an empty string or type list writes
  // no offset at all.
  if (!fields.data.empty()) {
    uint32_t offset = m->AllocateArray(1, fields.data.size());
    std::memcpy(const_cast<uint8_t*>(m->GetArray(offset, &unused)), fields.data.data(),
                fields.data.size());
    m->WriteParam(48, &offset, 4);
  }
  if (!fields.types.empty()) {
    // The types array has 4-byte elements, so the copy length is 4 times the element count.
    uint32_t offset = m->AllocateArray(4, fields.types.size());
    std::memcpy(const_cast<uint8_t*>(m->GetArray(offset, &unused)), fields.types.data(),
                4 * fields.types.size());
    m->WriteParam(52, &offset, 4);
  }
  if (!fields.objects.empty()) {
    uint64_t field = m->AppendDriverObjects(fields.objects.data(), fields.objects.size());
    m->WriteParam(64, &field, 8);
  }
  return m;
}

// Carries only the relayed objects, keyed by the same sublink and sequence as their parcel, so the
// receiver can pair the two halves whichever arrives first.
std::unique_ptr<Message> DriverObjects(SublinkId sublink, SequenceNumber sequence,
                                       std::vector<DriverObject> objects) {
  auto m = std::make_unique<Message>(kParcelDriverObjects);
  m->WriteParam(8, &sublink, 8);
  m->WriteParam(16, &sequence, 8);
  uint64_t field = m->AppendDriverObjects(objects.data(), objects.size());
  m->WriteParam(24, &field, 8);
  return m;
}

// Each call creates one live loopback handle. Ownership moves into the DriverObject, and from
// there into whatever message it is appended to.
DriverObject NewMemoryObject() {
  return DriverObject(&LoopbackDriver(),
                      DriverMemory::Allocate(&LoopbackDriver(), 64).object().release());
}

// A broker and a non-broker joined by one portal pair on sublink 0; messages are injected on
// the non-broker's link and read at the broker's portal.
class DeliveryTest : public ::testing::Test {
 protected:
  // The handle count is sampled before any node exists, so TearDown compares against a baseline
  // that excludes both nodes. sender_ is the client's link to the broker, so anything it transmits
  // arrives at the broker's NodeLink.
  void SetUp() override {
    live_before_ = LoopbackDriverLiveHandles();
    broker_ = MakeNode(NodeType::kBroker);
    client_ = MakeNode(NodeType::kNonBroker);
    auto [b, c] = Connect(*broker_, 0, 1, *client_, Node::kToBroker, 1);
    ASSERT_EQ(c.result, kResultOk);
    portal_ = b.portals[0];
    peer_portal_ = c.portals[0];
    sender_ = client_->GetBrokerLink();
  }
  // gtest calls this again after a test that already ran TearDown and SetUp in a loop, so the
  // steps must tolerate a freshly built fixture. The handle check comes last, after every portal
  // and node has been closed.
  void TearDown() override {
    sender_.reset();
    portal_->Close();
    peer_portal_->Close();
    portal_.reset();
    peer_portal_.reset();
    broker_->Close();
    client_->Close();
    broker_.reset();
    client_.reset();
    EXPECT_EQ(LoopbackDriverLiveHandles(), live_before_) << "driver handles leaked";
  }
  void Send(std::unique_ptr<Message> m) { ASSERT_EQ(sender_->Transmit(*m), kResultOk); }
  // The broker looks up its link to the client by the client's assigned name. Tests read a false
  // result as the link having been dropped for refusing a message.
  bool LinkAlive() { return static_cast<bool>(broker_->GetLink(client_->GetAssignedName())); }
  std::string GetText(Router& from, uint64_t* handles = nullptr, size_t* num_handles = nullptr) {
    char text[64] = {};
    size_t size = sizeof(text);
    if (from.Get(0, text, &size, handles, num_handles, nullptr) != kResultOk)
      return "<none>";
    return std::string(text, size);
  }

  size_t live_before_ = 0;
  Ref<Node> broker_, client_;
  Ref<Router> portal_, peer_portal_;
  Ref<NodeLink> sender_;
};

// The peer names a parcel's data block by descriptor. A block it does not hold (one of this
// node's pending two-phase put, or one it already handed over) is refused and the link dropped,
// and this node never frees such a block: its allocations keep returning distinct blocks.
TEST_F(DeliveryTest, APeerCannotHandOverABlockItDoesNotHold) {
  for (bool pending_put : {true, false}) {
    SCOPED_TRACE(pending_put ? "the block of a pending put here" : "a block handed over twice");
    TearDown();
    SetUp();
    NodeLinkMemory* ours = broker_->GetLink(client_->GetAssignedName())->memory();
    const auto* primary = static_cast<const uint8_t*>(ours->GetFragment({0, 0, 64}).address());
    uint8_t* block = nullptr;
    uintptr_t ticket = 0;
    // BeginPut returns a pointer just past the fragment header, so stepping back by the header
    // size gives the start of the block that a descriptor would name.
    if (pending_put) {
      void* data = nullptr;
      size_t size = 200;
      ASSERT_EQ(portal_->BeginPut(0, &data, &size, &ticket), kResultOk);
      block = static_cast<uint8_t*>(data) - Parcel::kFragmentHeaderSize;
    } else {
      // The sender allocates a fragment and then forgets it, so the second send below names a
      // block it has already handed over once.
      block = static_cast<uint8_t*>(sender_->memory()->AllocateFragment(200).address());
      sender_->memory()->ForgetDataFragment(
          sender_->memory()->GetFragment({0, static_cast<uint32_t>(block - primary), 256}));
    }
    ASSERT_NE(block, nullptr);
    // The header claims 5 bytes of data, so the block looks like a well-formed fragment and the
    // refusal must come from ownership alone.
    const uint32_t header[2] = {5, 0};
    std::memcpy(block, header, sizeof(header));
    const FragmentDescriptor named{0, static_cast<uint32_t>(block - primary), 256};
    Send(ParcelTransfer({.sequence = 0, .descriptor = named}));
    if (!pending_put)
      Send(ParcelTransfer({.sequence = 1, .descriptor = named}));
    EXPECT_FALSE(LinkAlive());
    std::vector<Fragment> taken;
    // Eight allocations must avoid the named block and be distinct from one another. A block freed
    // wrongly would show up here as a reused address.
    for (int i = 0; i < 8; ++i) {
      taken.push_back(ours->AllocateFragment(200));
      EXPECT_NE(taken.back().address(), block) << i;
      for (int j = 0; j < i; ++j)
        EXPECT_NE(taken[j].address(), taken[i].address()) << j << " and " << i;
    }
    for (const Fragment& f : taken)
      ours->FreeDataFragment(f);
    // Completes the pending put so its block is released before the next iteration rebuilds the
    // nodes.
    if (pending_put)
      portal_->EndPut(ticket, 0, nullptr, 0, 1);
  }
}

// The main parcel at index 0 declares two object slots. Delivery fills its subparcel boxes with
// indices 1 and 2 in slot order, no matter which order the messages arrived in.
TEST_F(DeliveryTest, SubparcelsAreAssembledInWhateverOrderTheyArrive) {
  Send(ParcelTransfer({.index = 2, .count = 3, .data = "two"}));
  Send(ParcelTransfer({.index = 0, .count = 3, .data = "main", .types = {3, 3}}));
  // Each of the first two parts is parked in the assembly for sublink 0 and sequence 0, because
  // received stays below the count of 3.
  EXPECT_EQ(GetText(*portal_), "<none>") << "one subparcel is still missing";
  Send(ParcelTransfer({.index = 1, .count = 3, .data = "one"}));
  uint64_t boxes[2] = {};
  size_t num_boxes = 2;
  ASSERT_EQ(GetText(*portal_, boxes, &num_boxes), "main");
  ASSERT_EQ(num_boxes, 2u);
  std::vector<std::string> subparcels;
  for (uint64_t handle : boxes) {
    BoxContents contents{sizeof(BoxContents)};
    auto* box = static_cast<Box*>(reinterpret_cast<APIObject*>(handle));
    ASSERT_EQ(box->Unbox(&contents, false), kResultOk);
    box->Release();
    ASSERT_EQ(contents.type, 2u);
    auto* wrapper = static_cast<ParcelWrapper*>(reinterpret_cast<APIObject*>(contents.object));
    char text[8] = {};
    size_t size = sizeof(text);
    ASSERT_EQ(wrapper->Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
    subparcels.emplace_back(text, size);
    wrapper->Release();
  }
  // "one" lands in the first box even though it arrived last: boxes are filled by subparcel index,
  // not by arrival order.
  EXPECT_EQ(subparcels, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(LinkAlive());
}

TEST_F(DeliveryTest, InconsistentSubparcelsAreRefused) {
  // Both messages share sublink 0 and sequence 0, so the second finds slot 1 already filled and
  // the delivery fails.
  Send(ParcelTransfer({.index = 1, .count = 3, .data = "one"}));
  Send(ParcelTransfer({.index = 1, .count = 3, .data = "again"}));
  EXPECT_FALSE(LinkAlive()) << "an index already received";
}

TEST_F(DeliveryTest, SubparcelAnnouncingAnotherTotalIsRefused) {
  // The first message created an assembly sized for 3 parts, so a part announcing 4 does not match
  // and is refused.
  Send(ParcelTransfer({.index = 1, .count = 3, .data = "one"}));
  Send(ParcelTransfer({.index = 2, .count = 4, .data = "two"}));
  EXPECT_FALSE(LinkAlive());
}

TEST_F(DeliveryTest, RelayedDriverObjectsPairWithTheirParcelInEitherOrder) {
  for (bool objects_first : {false, true}) {
    SCOPED_TRACE(objects_first);
    // The first iteration consumes sequence 0 on the route, so the second uses sequence 1 to stay
    // in order.
    SequenceNumber n = objects_first ? 1 : 0;
    std::vector<DriverObject> objects;
    objects.push_back(NewMemoryObject());
    objects.push_back(NewMemoryObject());
    auto parcel = ParcelTransfer({.sequence = n, .data = "boxed", .types = {2, 2}});
    auto relayed = DriverObjects(0, n, std::move(objects));
    // Swapping the messages sends the objects-only message first; PairForRelay parks whichever
    // half comes first.
    if (objects_first)
      std::swap(parcel, relayed);
    Send(std::move(parcel));
    EXPECT_EQ(GetText(*portal_), "<none>");
    Send(std::move(relayed));
    uint64_t boxes[2] = {};
    size_t num_boxes = 2;
    ASSERT_EQ(GetText(*portal_, boxes, &num_boxes), "boxed");
    ASSERT_EQ(num_boxes, 2u);
    for (uint64_t handle : boxes) {
      auto* box = static_cast<Box*>(reinterpret_cast<APIObject*>(handle));
      EXPECT_EQ(box->holds(), Box::Holds::kDriverObject);
      // Closing each box releases its driver object, so the handle check in TearDown passes.
      box->Close();
      box->Release();
    }
  }
}

TEST_F(DeliveryTest, MoreRelayedObjectsThanSlotsAreRefused) {
  std::vector<DriverObject> objects;
  for (int i = 0; i < 3; ++i)
    objects.push_back(NewMemoryObject());
  // The parcel has two empty slots but three objects are relayed, so the slots.size() <
  // relayed.size() check refuses it.
  Send(ParcelTransfer({.data = "boxed", .types = {2, 2}}));
  Send(DriverObjects(0, 0, std::move(objects)));
  EXPECT_FALSE(LinkAlive());
}

TEST_F(DeliveryTest, ParcelsHeldForASublinkAreDeliveredInOrderOnceItIsBound) {
  // Nothing is bound to sublink 40, so both parcels are held on the link instead of being
  // delivered.
  const SublinkId sublink = 40;
  Send(ParcelTransfer({.sublink = sublink, .sequence = 0, .data = "first"}));
  Send(ParcelTransfer({.sublink = sublink, .sequence = 1, .data = "second"}));
  Ref<NodeLink> receiver = broker_->GetLink(client_->GetAssignedName());
  auto router = Ref<Router>::Adopt(new Router);
  ASSERT_TRUE(
      receiver->BindSublink(sublink, {}, LinkType::kPeripheralOutward, LinkSide::kA, router));
  // Binding alone delivers nothing; the held parcels come out only when ReleaseHeldParcels is
  // called for the sublink.
  EXPECT_EQ(GetText(*router), "<none>");
  receiver->ReleaseHeldParcels(sublink);
  // A peripheral-outward link takes the inbound path, so the router reads the parcels in the order
  // they arrived.
  EXPECT_EQ(GetText(*router), "first");
  EXPECT_EQ(GetText(*router), "second");
  receiver->UnbindSublink(sublink);
}

TEST_F(DeliveryTest, ParcelInABufferStillInFlightArrivesOnceTheBufferIsShared) {
  // Buffer 77 is unknown to the broker when the parcel arrives, so delivery waits on that buffer
  // while the link stays up.
  const BufferId id = 77;
  const uint32_t block = 8192;
  DriverMemory memory = DriverMemory::Allocate(&LoopbackDriver(), 65536);
  DriverMemoryMapping mapping = memory.Map();
  auto* bytes = static_cast<uint8_t*>(mapping.address());
  const char text[] = "in shared memory";
  // The header's size counts the trailing NUL, so the text read back includes it.
  uint32_t header[2] = {sizeof(text), 0};
  std::memcpy(bytes + block, header, 8);
  std::memcpy(bytes + block + 8, text, sizeof(text));
  Send(ParcelTransfer({.descriptor = {id, block, block}}));
  EXPECT_EQ(GetText(*portal_), "<none>");
  EXPECT_TRUE(LinkAlive());

  // Shares buffer 77 with block size 8192 and passes the memory object by its index. The wait
  // registered by the parcel then runs and delivers it.
  auto share = std::make_unique<Message>(kShareBlockBuffer);
  share->WriteParam(8, &id, 8);
  share->WriteParam(16, &block, 4);
  uint32_t index = share->AppendDriverObject(std::move(memory.Clone().object()));
  share->WriteParam(20, &index, 4);
  Send(std::move(share));
  EXPECT_EQ(GetText(*portal_), std::string(text, sizeof(text)));
}

TEST_F(DeliveryTest, PortalWithoutItsDescriptorIsRefused) {
  // The parcel declares one object slot but no router-descriptor array at offset 56, so there is
  // nothing to build the portal from.
  Send(ParcelTransfer({.data = "portal", .types = {0}}));
  EXPECT_FALSE(LinkAlive());
}

// Route messages whose fields do not fit the route they name are refused (the link drops);
// those naming a sublink nobody has bound are ignored.
TEST_F(DeliveryTest, RouteMessagesThatDoNotFitTheRouteAreRefused) {
  // Each case writes its u64 fields starting at offset 16. The cases on sublink 77 name a sublink
  // nobody bound, so they are ignored and the link stays up.
  struct Case {
    const char* what;
    uint8_t id;
    SublinkId sublink;
    std::vector<uint64_t> values;  // u64 fields from offset 16
    bool refused;
  } cases[] = {
      {"proxying end without a decay", kProxyingEnd, 0, {1, 1}, true},
      {"proxy stop notice without a decay", kProxyStopNotice, 0, {1}, true},
      {"local peer proxying end without a decay", kLocalPeerProxyingEnd, 0, {1}, true},
      {"closure far beyond the queue", kRouteClosure, 0, {5000000}, true},
      {"peer bypass with a null link state",
       kPeerBypassWithLink,
       0,
       {40, ~uint64_t{0}, 0, 3},
       true},
      {"proxying end on an unbound sublink", kProxyingEnd, 77, {1, 1}, false},
      {"closure on an unbound sublink", kRouteClosure, 77, {5000000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto m = std::make_unique<Message>(c.id);
    m->WriteParam(8, &c.sublink, 8);
    uint32_t offset = 16;
    for (uint64_t v : c.values) {
      m->WriteParam(offset, &v, 8);
      offset += 8;
    }
    Send(std::move(m));
    EXPECT_EQ(LinkAlive(), !c.refused);
  }
}

// A descriptor the receiving node cannot build a router from refuses the whole parcel.
TEST_F(DeliveryTest, InvalidRouterDescriptorsAreRefused) {
  struct Case {
    const char* what;
    SublinkId new_sublink;
    uint8_t flags;
    SublinkId decaying_sublink;
    bool with_state;
  } cases[] = {
      {"new sublink is the parcel's own route", 0, 0, 0, false},
      {"plain shape carries a link state", 40, 0, 0, true},
      {"bypass shape without a link state", 40, RouterTransferDescriptor::kBypassedToLocalPeer, 41,
       false},
      {"decaying sublink equals the new one", 40, RouterTransferDescriptor::kBypassedToLocalPeer,
       40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Each descriptor is appended as a one-element array with its offset at 56. A state of {0,
    // 4096, 64} only serves to make the link state non-null.
    RouterTransferDescriptor d{};
    d.new_sublink = c.new_sublink;
    d.flags = c.flags;
    d.decaying_sublink = c.decaying_sublink;
    d.new_link_state = c.with_state ? FragmentDescriptor{0, 4096, 64} : FragmentDescriptor();
    std::unique_ptr<Message> m = ParcelTransfer({.data = "portal", .types = {0}});
    uint32_t offset = m->AllocateArray(sizeof(d), 1);
    uint32_t unused;
    std::memcpy(const_cast<uint8_t*>(m->GetArray(offset, &unused)), &d, sizeof(d));
    m->WriteParam(56, &offset, 4);
    Send(std::move(m));
    EXPECT_FALSE(LinkAlive());
  }
}

}  // namespace
}  // namespace pexa

namespace pexa {
namespace {

// Treats value as a pointer to a NUL-terminated string and always reports the size it needs, NUL
// included, with no handles. A null buffer or one too small returns ResourceExhausted after
// setting that size, so a caller can ask for the size first and then call again.
Result SerializeText(uint64_t value, uint32_t, const void*, void* data, size_t* num_bytes,
                     DriverHandle*, size_t* num_handles) {
  const char* text = reinterpret_cast<const char*>(value);
  size_t size = std::strlen(text) + 1;
  size_t capacity = *num_bytes;
  *num_bytes = size;
  *num_handles = 0;
  if (data == nullptr || capacity < size)
    return kResultResourceExhausted;
  std::memcpy(data, text, size);
  return kResultOk;
}

TEST_F(DeliveryTest, ApplicationObjectTravelsAsASubparcel) {
  static const char kValue[] = "application value";
  ApplicationObject object;
  object.value = reinterpret_cast<uint64_t>(kValue);
  object.serializer = SerializeText;
  // The Box takes the application object, and Put hands the box handle over with the "main"
  // parcel.
  uint64_t box = reinterpret_cast<uint64_t>(static_cast<APIObject*>(new Box(object)));
  ASSERT_EQ(peer_portal_->Put("main", 5, &box, 1), kResultOk);

  uint64_t received = 0;
  size_t num_received = 1;
  ASSERT_EQ(GetText(*portal_, &received, &num_received), std::string("main", 5));
  ASSERT_EQ(num_received, 1u);
  BoxContents contents{sizeof(BoxContents)};
  auto* got = static_cast<Box*>(reinterpret_cast<APIObject*>(received));
  ASSERT_EQ(got->Unbox(&contents, false), kResultOk);
  got->Release();
  // On the receiving side the object arrives as a box holding a parcel wrapper whose data is the
  // serialized text.
  ASSERT_EQ(contents.type, 2u);
  auto* wrapper = static_cast<ParcelWrapper*>(reinterpret_cast<APIObject*>(contents.object));
  char text[32] = {};
  size_t size = sizeof(text);
  ASSERT_EQ(wrapper->Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_STREQ(text, kValue);
  wrapper->Release();
}

TEST_F(DeliveryTest, ApplicationObjectThatCannotCrossTheLinkFailsThePut) {
  ApplicationObject object;
  // This object has no serializer, so it cannot be turned into a subparcel to cross the link.
  object.value = 1;
  auto* box_object = new Box(object);
  uint64_t box = reinterpret_cast<uint64_t>(static_cast<APIObject*>(box_object));
  EXPECT_EQ(peer_portal_->Put("main", 5, &box, 1), kResultInvalidArgument);
  // The caller still owns the box, and the route has no gap: the next parcel arrives.
  ASSERT_EQ(peer_portal_->Put("next", 5, nullptr, 0), kResultOk);
  EXPECT_EQ(GetText(*portal_), std::string("next", 5));
  EXPECT_TRUE(LinkAlive());
  // Because the failed Put left the box with the caller, the test must close and release it
  // itself.
  box_object->Close();
  box_object->Release();
}

}  // namespace
}  // namespace pexa
