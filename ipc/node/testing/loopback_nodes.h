// File: testing/loopback_nodes.h
// Test helpers: nodes on the in-memory loopback driver, connected in one process, and portal
// handles wrapped as routers. Header-only; for tests of the node library.
#ifndef IPC_NODE_TESTING_LOOPBACK_NODES_H_
#define IPC_NODE_TESTING_LOOPBACK_NODES_H_

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

#include "ipc/node/loopback_driver.h"
#include "ipc/node/node.h"
#include "ipc/node/router.h"

namespace pexa {
namespace testing {

inline Ref<Node> MakeNode(NodeType type, const NodeOptions* options = nullptr) {
  Result result;
  Ref<Node> node = Node::Create(type, &LoopbackDriver(), options, &result);
  EXPECT_EQ(result, kResultOk);
  return node;
}

inline Ref<Router> AdoptPortal(uint64_t handle) {
  return Ref<Router>::Adopt(static_cast<Router*>(reinterpret_cast<APIObject*>(handle)));
}

// Moves `portal` in a parcel put on `in`, one end of a connected pair, and takes it from the
// parcel that `out`, the other end, gets: the moved portal, or null when it did not arrive.
inline Ref<Router> SendPortal(Ref<Router> portal, Router& in, Router& out) {
  uint64_t handle = reinterpret_cast<uint64_t>(static_cast<APIObject*>(portal.release()));
  EXPECT_EQ(in.Put("move", 4, &handle, 1), kResultOk);
  char text[8];
  size_t size = sizeof(text), num_handles = 1;
  uint64_t received = 0;
  EXPECT_EQ(out.Get(0, text, &size, &received, &num_handles, nullptr), kResultOk);
  EXPECT_EQ(num_handles, 1u);
  return received ? AdoptPortal(received) : nullptr;
}

// One end of a connection: the result of ConnectNode and the portals it made.
struct End {
  Result result = -1;
  std::vector<Ref<Router>> portals;
};

inline End ConnectEnd(Node& node, DriverHandle transport, uint32_t flags, size_t num_portals) {
  End end;
  uint64_t handles[12] = {};
  end.result = node.ConnectNode(transport, flags, handles, num_portals);
  if (end.result == kResultOk) {
    for (size_t i = 0; i < num_portals; ++i)
      end.portals.push_back(AdoptPortal(handles[i]));
  }
  return end;
}

inline void MakeTransports(DriverHandle* a, DriverHandle* b) {
  ASSERT_EQ(LoopbackDriver().CreateTransports(0, 0, 0, nullptr, a, b), kResultOk);
}

// Connects `a` and `b` over a new transport pair with the given flags and portal counts.
inline std::pair<End, End> Connect(Node& a, uint32_t flags_a, size_t portals_a, Node& b,
                                   uint32_t flags_b, size_t portals_b) {
  DriverHandle ta = 0, tb = 0;
  MakeTransports(&ta, &tb);
  End end_a = ConnectEnd(a, ta, flags_a, portals_a);
  End end_b = ConnectEnd(b, tb, flags_b, portals_b);
  return {std::move(end_a), std::move(end_b)};
}

}  // namespace testing
}  // namespace pexa

#endif  // IPC_NODE_TESTING_LOOPBACK_NODES_H_
