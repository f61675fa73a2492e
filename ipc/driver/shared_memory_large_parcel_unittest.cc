// Parcels at the size limit between two nodes of this process over the shared-memory driver:
// the largest parcel a node message carries arrives whole, one byte more is refused by the put
// and the route carries on.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/driver/shared_memory_driver.h"
#include "ipc/node/message.h"
#include "ipc/node/node.h"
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

TEST(SharedMemoryLargeParcelTest, TheLargestParcelArrivesWholeAndOneByteMoreIsRefused) {
  Result result = kResultUnknown;
  Ref<Node> broker = Node::Create(NodeType::kBroker, &SharedMemoryDriver(), nullptr, &result);
  ASSERT_EQ(result, kResultOk);
  Ref<Node> client = Node::Create(NodeType::kNonBroker, &SharedMemoryDriver(), nullptr, &result);
  ASSERT_EQ(result, kResultOk);
  DriverHandle ta = 0, tb = 0;
  ASSERT_EQ(SharedMemoryDriver().CreateTransports(0, 0, 0, nullptr, &ta, &tb), kResultOk);
  uint64_t broker_portal = 0, client_portal = 0;
  ASSERT_EQ(broker->ConnectNode(ta, 0, &broker_portal, 1), kResultOk);
  ASSERT_EQ(client->ConnectNode(tb, Node::kToBroker, &client_portal, 1), kResultOk);
  Ref<Router> reader = testing::AdoptPortal(broker_portal);
  Ref<Router> sender = testing::AdoptPortal(client_portal);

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

}  // namespace
}  // namespace pexa
