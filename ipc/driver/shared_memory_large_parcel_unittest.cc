// Parcels at the size limit between two nodes of this process over the shared-memory driver:
// the largest parcel a node message carries arrives whole, one byte more is refused by the put
// and the route carries on; a reader that stops reading costs the sender its link, not its
// memory.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/driver/peer_backlog.h"
#include "ipc/driver/shared_memory_driver.h"
#include "ipc/node/message.h"
#include "ipc/node/node.h"
// winuser's DispatchMessage macro would rename the node listener's method of that name.
#undef DispatchMessage
#include "ipc/node/node_link.h"
#include "ipc/node/router.h"
#include "ipc/node/testing/loopback_nodes.h"

namespace pexa {
namespace {

// The message less its header, the ParcelTransfer parameters and the data array's header.
constexpr size_t kLargestCarried =
    kMaxMessageSize - kMessageHeaderSize - sizeof(ParcelTransferParams) - 8;

// The node library's limit is what this driver carries in one transmission.
TEST(SharedMemoryLargeParcelTest, TheDriverCarriesTheLargestNodeMessage) {
  EXPECT_EQ(SharedMemoryDriverMaxMessageSize(), kMaxMessageSize);
}

// Waits (a minute at most: a safety net, not a measure) until `portal` has a parcel to read.
bool WaitForParcel(Router& portal) {
  const ULONGLONG deadline = ::GetTickCount64() + 60000;
  while (true) {
    PortalStatus status{sizeof(status)};
    portal.QueryStatus(&status);
    if (status.num_local_parcels > 0)
      return true;
    if (::GetTickCount64() > deadline)
      return false;
    ::Sleep(2);
  }
}

// A broker and a client node joined by a shared-memory transport, with the broker's portal
// (the reader) and the client's (the sender).
struct ConnectedPair {
  Ref<Node> broker;
  Ref<Node> client;
  Ref<Router> reader;
  Ref<Router> sender;
};

void ConnectOverSharedMemory(ConnectedPair* pair) {
  Result result = kResultUnknown;
  pair->broker = Node::Create(NodeType::kBroker, &SharedMemoryDriver(), nullptr, &result);
  ASSERT_EQ(result, kResultOk);
  pair->client = Node::Create(NodeType::kNonBroker, &SharedMemoryDriver(), nullptr, &result);
  ASSERT_EQ(result, kResultOk);
  DriverHandle ta = 0, tb = 0;
  ASSERT_EQ(SharedMemoryDriver().CreateTransports(0, 0, 0, nullptr, &ta, &tb), kResultOk);
  uint64_t broker_portal = 0, client_portal = 0;
  ASSERT_EQ(pair->broker->ConnectNode(ta, 0, &broker_portal, 1), kResultOk);
  ASSERT_EQ(pair->client->ConnectNode(tb, Node::kToBroker, &client_portal, 1), kResultOk);
  pair->reader = testing::AdoptPortal(broker_portal);
  pair->sender = testing::AdoptPortal(client_portal);
}

TEST(SharedMemoryLargeParcelTest, TheLargestParcelArrivesWholeAndOneByteMoreIsRefused) {
  ConnectedPair pair;
  ASSERT_NO_FATAL_FAILURE(ConnectOverSharedMemory(&pair));
  Ref<Node>& broker = pair.broker;
  Ref<Node>& client = pair.client;
  Ref<Router>& reader = pair.reader;
  Ref<Router>& sender = pair.sender;

  std::vector<uint8_t> data(kLargestCarried + 1);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7 + (i >> 20));

  EXPECT_EQ(sender->Put(data.data(), kLargestCarried + 1, nullptr, 0), kResultResourceExhausted);
  ASSERT_EQ(sender->Put(data.data(), kLargestCarried, nullptr, 0), kResultOk);
  ASSERT_TRUE(WaitForParcel(*reader));
  std::vector<uint8_t> out(kLargestCarried);
  size_t size = out.size();
  ASSERT_EQ(reader->Get(0, out.data(), &size, nullptr, nullptr, nullptr), kResultOk);
  ASSERT_EQ(size, kLargestCarried);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << "not carried whole";
  out = {};

  // Nothing of the refused parcel was queued ahead of the next one, and the route is up.
  ASSERT_EQ(sender->Put("after", 5, nullptr, 0), kResultOk);
  ASSERT_TRUE(WaitForParcel(*reader));
  char text[8] = {};
  size = sizeof(text);
  ASSERT_EQ(reader->Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_EQ(std::string(text, size), "after");
  EXPECT_FALSE(reader->IsPeerClosed());

  sender->Close();
  reader->Close();
  client->Close();
  broker->Close();
}

// Blocks the reader's delivery thread on the event (the context) when a parcel arrives: the
// reader stops reading its ring. A minute at most: a safety net, not a measure.
void BlockDelivery(const TrapEvent* event) {
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(event->context), 60000);
}

// A reader that does not read costs the sender its link: puts go on past the transport's bound
// for the stall time (a burst may pass it), then the link drops, the transport lets go of what
// it queued, the route's parcels go nowhere (the sender's portal sees its peer gone), and the
// reader's link drops once it reads again and finds its peer closed.
TEST(SharedMemoryLargeParcelTest, AReaderThatStopsReadingCostsTheSenderItsLink) {
  ConnectedPair pair;
  ASSERT_NO_FATAL_FAILURE(ConnectOverSharedMemory(&pair));
  Ref<Node>& broker = pair.broker;
  Ref<Node>& client = pair.client;
  Ref<Router>& reader = pair.reader;
  Ref<Router>& sender = pair.sender;
  ASSERT_EQ(sender->Put("up", 2, nullptr, 0), kResultOk);
  ASSERT_TRUE(WaitForParcel(*reader));
  char text[8];
  size_t size = sizeof(text);
  ASSERT_EQ(reader->Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
  const NodeName broker_name = broker->GetAssignedName();
  ASSERT_TRUE(client->GetLink(broker_name));

  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TrapConditions on_parcel{sizeof(TrapConditions), kTrapNewLocalParcel, 0, 0, 0};
  ASSERT_EQ(reader->AddTrap(on_parcel, BlockDelivery, reinterpret_cast<uint64_t>(release), nullptr,
                            nullptr),
            kResultOk);
  // Parcels of 1 MiB travel in their messages; more than the transport's bound, all taken.
  const DriverHandle transport =
      client->GetLink(broker_name)->transport()->driver_object().handle();
  const auto start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(transport, start);
  const std::vector<uint8_t> data(1 << 20, 0x4d);
  const size_t over = SharedMemoryDriverMaxQueuedBytes() / data.size() + 8;
  for (size_t put = 0; put < over; ++put)
    ASSERT_EQ(sender->Put(data.data(), data.size(), nullptr, 0), kResultOk) << put;
  EXPECT_GT(SharedMemoryDriverBytesQueued(transport), SharedMemoryDriverMaxQueuedBytes());
  EXPECT_TRUE(client->GetLink(broker_name)) << "a burst past the bound drops nothing";
  EXPECT_FALSE(sender->IsPeerClosed());
  SharedMemoryDriverSetClockForTesting(transport, start + kPeerStallTimeout);
  const ULONGLONG deadline = ::GetTickCount64() + 60000;
  while ((client->GetLink(broker_name) || !sender->IsPeerClosed()) &&
         ::GetTickCount64() < deadline) {
    ::Sleep(5);
  }
  EXPECT_FALSE(client->GetLink(broker_name)) << "the sender's link stayed";
  EXPECT_TRUE(sender->IsPeerClosed());
  ::SetEvent(release);
  const NodeName client_name = client->GetAssignedName();
  while (broker->GetLink(client_name) && ::GetTickCount64() < deadline)
    ::Sleep(5);
  EXPECT_FALSE(broker->GetLink(client_name)) << "the reader's link stayed";

  sender->Close();
  reader->Close();
  client->Close();
  broker->Close();
  ::CloseHandle(release);
}

// The end of the transport of `node`'s link to `peer` that `node` reads; 0 without a link.
DriverHandle ReadEndOf(Node& node, Node& peer) {
  Ref<NodeLink> link = node.GetLink(peer.GetAssignedName());
  return link ? link->transport()->driver_object().handle() : 0;
}

// Connects `pair`, carries one parcel across so that the link is up, and stops both ends' stall
// clocks at `*start`: however slowly a loaded machine moves a burst, neither queue counts as
// stalled until the test moves the clock. `*read_end` is the broker's end, which reads.
void ConnectWithStoppedClocks(ConnectedPair* pair, DriverHandle* read_end,
                              std::chrono::steady_clock::time_point* start) {
  ASSERT_NO_FATAL_FAILURE(ConnectOverSharedMemory(pair));
  ASSERT_EQ(pair->sender->Put("up", 2, nullptr, 0), kResultOk);
  ASSERT_TRUE(WaitForParcel(*pair->reader));
  char text[8];
  size_t size = sizeof(text);
  ASSERT_EQ(pair->reader->Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
  *read_end = ReadEndOf(*pair->broker, *pair->client);
  ASSERT_NE(*read_end, 0u);
  *start = std::chrono::steady_clock::now();
  SharedMemoryDriverSetClockForTesting(*read_end, *start);
  SharedMemoryDriverSetClockForTesting(ReadEndOf(*pair->client, *pair->broker), *start);
}

// Waits (a minute at most) until `done` holds.
template <typename F>
bool WaitUntil(F done) {
  const ULONGLONG deadline = ::GetTickCount64() + 60000;
  while (!done()) {
    if (::GetTickCount64() > deadline)
      return false;
    ::Sleep(2);
  }
  return true;
}

// Three of the largest parcels to an application that takes none until the third is sent (as
// a reader thread a loaded machine deschedules): two of them take the reader's link over its
// bound in bytes, so it stops reading its transport (the third waits in the ring and the
// sender's queue) instead of dropping the link, and goes on as the application reads: all three
// arrive whole and in order, and the link stays.
TEST(SharedMemoryLargeParcelTest, LargestParcelsPastTheLinkBoundReachAReaderThatTakesThemLate) {
  ConnectedPair pair;
  DriverHandle read_end = 0;
  std::chrono::steady_clock::time_point start;
  // The sender's queue is over its bound until the reader has taken two parcels.
  ASSERT_NO_FATAL_FAILURE(ConnectWithStoppedClocks(&pair, &read_end, &start));
  Ref<Node>& broker = pair.broker;
  Ref<Node>& client = pair.client;
  Ref<Router>& reader = pair.reader;
  Ref<Router>& sender = pair.sender;
  const NodeName client_name = client->GetAssignedName();
  char text[8];
  size_t size = 0;

  constexpr int kParcels = 3;
  auto fill = [](std::vector<uint8_t>& data, int n) {
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<uint8_t>(i * 7 + (i >> 20) + n * 13);
  };
  {
    std::vector<uint8_t> data(kLargestCarried);
    for (int n = 0; n < kParcels; ++n) {
      fill(data, n);
      ASSERT_EQ(sender->Put(data.data(), data.size(), nullptr, 0), kResultOk) << n;
    }
  }
  ASSERT_TRUE(WaitUntil(
      [&] { return SharedMemoryDriverReadingPaused(read_end) || !broker->GetLink(client_name); }));
  ASSERT_TRUE(broker->GetLink(client_name)) << "the reader's link was dropped at its bound";
  EXPECT_TRUE(SharedMemoryDriverReadingPaused(read_end));
  Ref<NodeLink> at_broker = broker->GetLink(client_name);
  EXPECT_EQ(at_broker->holdings().parcels(), 2u);
  EXPECT_GT(at_broker->holdings().bytes(), kLinkHoldingBounds.bytes);

  std::vector<uint8_t> out(kLargestCarried), expected(kLargestCarried);
  for (int n = 0; n < kParcels; ++n) {
    ASSERT_TRUE(WaitForParcel(*reader)) << n;
    size = out.size();
    ASSERT_EQ(reader->Get(0, out.data(), &size, nullptr, nullptr, nullptr), kResultOk) << n;
    ASSERT_EQ(size, kLargestCarried);
    fill(expected, n);
    EXPECT_TRUE(out == expected) << "parcel " << n << " not carried whole";
  }
  ASSERT_EQ(sender->Put("after", 5, nullptr, 0), kResultOk);
  ASSERT_TRUE(WaitForParcel(*reader));
  size = sizeof(text);
  ASSERT_EQ(reader->Get(0, text, &size, nullptr, nullptr, nullptr), kResultOk);
  EXPECT_EQ(std::string(text, size), "after");
  EXPECT_TRUE(broker->GetLink(client_name));
  EXPECT_FALSE(SharedMemoryDriverReadingPaused(read_end));
  EXPECT_EQ(at_broker->holdings().parcels(), 0u);
  EXPECT_FALSE(reader->IsPeerClosed());
  at_broker.reset();

  sender->Close();
  reader->Close();
  client->Close();
  broker->Close();
}

// An application that never reads: its link takes parcels until it is over its bound (in
// number here), then reads no more, so the node holds the bound and one message, not what the
// peer goes on sending (that waits in the ring and the sender's queue). Held over the bound for
// the stall time by the reader's end's clock, the link fails and the route breaks.
TEST(SharedMemoryLargeParcelTest, AReaderThatNeverReadsLosesItsLinkAfterTheStallTime) {
  ConnectedPair pair;
  DriverHandle read_end = 0;
  std::chrono::steady_clock::time_point start;
  // The sender's queue is over its bound in messages while the burst goes.
  ASSERT_NO_FATAL_FAILURE(ConnectWithStoppedClocks(&pair, &read_end, &start));
  Ref<Node>& broker = pair.broker;
  Ref<Node>& client = pair.client;
  Ref<Router>& reader = pair.reader;
  Ref<Router>& sender = pair.sender;
  const NodeName client_name = client->GetAssignedName();

  const size_t count = kLinkHoldingBounds.parcels + 2000;
  const std::vector<uint8_t> data(100, 0x6e);
  for (size_t i = 0; i < count; ++i)
    ASSERT_EQ(sender->Put(data.data(), data.size(), nullptr, 0), kResultOk) << i;
  ASSERT_TRUE(WaitUntil(
      [&] { return SharedMemoryDriverReadingPaused(read_end) || !broker->GetLink(client_name); }));
  ASSERT_TRUE(broker->GetLink(client_name)) << "the reader's link was dropped at its bound";
  EXPECT_EQ(broker->holdings().parcels(), kLinkHoldingBounds.parcels + 1);
  EXPECT_LE(broker->holdings().bytes(), kLinkHoldingBounds.bytes);

  SharedMemoryDriverSetClockForTesting(read_end,
                                       start + kPeerStallTimeout - std::chrono::milliseconds(1));
  ::Sleep(200);
  EXPECT_TRUE(broker->GetLink(client_name)) << "dropped within the stall time";
  EXPECT_EQ(broker->holdings().parcels(), kLinkHoldingBounds.parcels + 1) << "read on";
  SharedMemoryDriverSetClockForTesting(read_end, start + kPeerStallTimeout);
  EXPECT_TRUE(WaitUntil([&] { return !broker->GetLink(client_name); }))
      << "kept past the stall time";
  EXPECT_TRUE(WaitUntil([&] { return sender->IsPeerClosed(); }));
  EXPECT_TRUE(reader->IsPeerClosed());

  // The parcels that were never read go with their portal.
  sender->Close();
  reader->Close();
  reader.reset();
  EXPECT_EQ(broker->holdings().parcels(), 0u);
  EXPECT_EQ(broker->holdings().bytes(), 0u);
  client->Close();
  broker->Close();
}

}  // namespace
}  // namespace pexa
