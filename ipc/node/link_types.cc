/*
 * Gives text forms of link sides, link types and ids that carry a side bit.
 */
#include "ipc/node/link_types.h"

namespace pexa {

const char* LinkSideText(LinkSide side) {
  return side == LinkSide::kA ? "A" : "B";
}

const char* LinkTypeText(LinkType type) {
  switch (type) {
    case LinkType::kPeripheralInward:
      return "peripheral-inward";
    case LinkType::kPeripheralOutward:
      return "peripheral-outward";
    case LinkType::kBridge:
      return "bridge";
    default:
      return "central";
  }
}

// For example, an id with bit 63 set and low bits 5 reads "5.B", and 5 alone reads "5.A".
std::string IdText(uint64_t id) {
  return std::to_string(id & ~kSideBIdBit) + ((id & kSideBIdBit) ? ".B" : ".A");
}

}  // namespace pexa
