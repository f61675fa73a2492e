// File: link_types.h
// Small value types shared by the node, its links and routers: the two sides of a link, the
// four kinds of router link, node types, sublink ids, sequence numbers and feature bits, with
// their texts. Plain values; thread-compatible.
#ifndef IPC_NODE_LINK_TYPES_H_
#define IPC_NODE_LINK_TYPES_H_

#include <cstdint>
#include <string>

namespace pexa {

using SublinkId = uint64_t;
using SequenceNumber = uint64_t;
using Features = uint64_t;

// Bit 0 of Features: each side of a link draws buffer and sublink ids from counters of its own.
inline constexpr uint32_t kFeatureIdLocalIds = 0xA110C002u;
inline constexpr Features kFeatureLocalIds = 1;

// Ids either side of a link may draw carry bit 63 for side B.
inline constexpr uint64_t kSideBIdBit = uint64_t{1} << 63;

enum class LinkSide : uint8_t { kA = 0, kB = 1 };
inline LinkSide Opposite(LinkSide side) {
  return side == LinkSide::kA ? LinkSide::kB : LinkSide::kA;
}
// "A" for side A, "B" for any other value.
const char* LinkSideText(LinkSide side);

enum class LinkType : uint32_t {
  kCentral = 0,
  kPeripheralInward = 1,
  kPeripheralOutward = 2,
  kBridge = 3,
};
// "central", "peripheral-inward", "peripheral-outward", "bridge"; unknown values read
// "central".
const char* LinkTypeText(LinkType type);

enum class NodeType : uint8_t { kBroker = 0, kNonBroker = 1 };

// The low 63 bits in decimal, then ".B" when bit 63 is set and ".A" otherwise.
std::string IdText(uint64_t id);

}  // namespace pexa

#endif  // IPC_NODE_LINK_TYPES_H_
