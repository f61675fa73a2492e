// File: message_params.h
// The parameter block of every node message, declared once: one struct per message type in
// wire order (the 8-byte ParamsHeader, version 0's fields, then version 1's), with its size
// and each field's offset checked at compile time. A sender fills one and writes it with
// Message::SetParams; a handler reads one with Message::GetParams; the message table in
// message.cc takes each field's offset, size and receive check from these declarations.
// Field types name the receive check: ObjectField (a driver object), ObjectsField (a range of
// driver objects), ArrayField (an array behind the parameters), ByteEnumField (a bounded byte);
// every other field is plain data. All fields start zero; FragmentDescriptor fields start null.
// Plain values; thread-compatible. Included by message.h, which also has the helpers that
// fill and read the object and array fields.
#ifndef IPC_NODE_MESSAGE_PARAMS_H_
#define IPC_NODE_MESSAGE_PARAMS_H_

#include <cstddef>
#include <cstdint>

#include "ipc/node/api_object.h"
#include "ipc/node/fragment.h"
#include "ipc/node/link_types.h"
#include "ipc/node/message_ids.h"

namespace pexa {

// Leads every params struct, so each struct's own fields start at offset 8. `size` tells the
// receiver how much of the struct was sent. A block of 16 bytes for ConnectToBroker carries
// version 0 only, and the version 1 fields behind it read as zero even when array bytes follow the
// block.
struct ParamsHeader {
  // Must be a multiple of 8 and cover at least version 0: for ConnectToBroker, 8, 20 and 32 (the
  // last past the message) are rejected, and 16 is accepted.
  uint32_t size = 0;  // the whole parameter block, these 8 bytes included
  uint32_t version = 0;
};

// The index of one of the message's driver objects; kNoDriverObject (message.h) for none.
struct ObjectField {
  // 0 names the first object, not "none". A struct left at its defaults therefore claims object 0,
  // and a sender with no object writes kNoDriverObject here.
  uint32_t index = 0;
};
// A range of the message's driver objects.
struct ObjectsField {
  // The range is [first, first + count) over the message's driver objects. A range running past
  // the objects sent (first 1, count 2 of two) or wrapping (first 0xffffffff) fails the receive
  // check.
  uint32_t first = 0;
  uint32_t count = 0;
};
// The offset of an array of `kElementSize`-byte elements, counted from the message start; 0
// for none.
template <uint32_t kElementSize>
struct ArrayField {
  // Counted from the message start rather than the params block, so the offset stays right when a
  // later header version moves the block. The array is 8-aligned, has an 8-byte prefix before its
  // elements, and is padded to a multiple of 8: one 1-byte element takes 16 bytes.
  uint32_t offset = 0;
};
// A byte whose value must not exceed `kMax`.
template <uint8_t kMax>
struct ByteEnumField {
  // Checked as value <= kMax on receipt: ByteEnumField<1> accepts 0 and 1 and rejects 2.
  uint8_t value = 0;
};
// A feature array: u64 elements, the first holding the sender's Features.
using FeaturesField = ArrayField<8>;

// Version 0 ends at 56, after `reserved`; version 1's features and reserved1 bring the block to
// 64.
struct ConnectFromBrokerParams {
  static constexpr uint8_t kId = kConnectFromBroker;
  ParamsHeader header;
  NodeName broker_name;
  NodeName receiver_name;
  uint32_t protocol_version = 0;
  uint32_t num_initial_portals = 0;
  ObjectField buffer;
  // Explicit padding, so version 0 ends at 56, a multiple of 8.
  uint32_t reserved = 0;
  // Version 1.
  FeaturesField features;
  // Pads the 4-byte features offset out to the 8-byte multiple 64.
  uint32_t reserved1 = 0;
};

// Version 0 is the header plus two u32s, 16 bytes; version 1 reaches 24.
struct ConnectToBrokerParams {
  static constexpr uint8_t kId = kConnectToBroker;
  ParamsHeader header;
  uint32_t protocol_version = 0;
  uint32_t num_initial_portals = 0;
  // Version 1.
  FeaturesField features;
  uint32_t reserved1 = 0;
};

// Has a single version: referral_id at 8 and two u32s at 16 and 20 fill it to exactly 24, so no
// reserved field is needed.
struct ReferNodeParams {
  static constexpr uint8_t kId = kReferNode;
  ParamsHeader header;
  uint64_t referral_id = 0;
  uint32_t num_initial_portals = 0;
  ObjectField transport;
};

// Reuses ConnectToBroker's layout unchanged and redeclares only kId, which hides the base's kId. A
// field added here would change the checked size of 24.
struct ConnectAsReferredNodeParams : ConnectToBrokerParams {
  static constexpr uint8_t kId = kConnectAsReferredNode;
};

// The six u32s from 56 to 76 end version 0 at 80. The two 4-byte feature offsets at 80 and 84 fill
// version 1 to 88, so unlike the other featured messages it needs no reserved1.
struct WelcomeReferredNodeParams {
  static constexpr uint8_t kId = kWelcomeReferredNode;
  ParamsHeader header;
  NodeName receiver_name;
  NodeName broker_name;
  NodeName referrer_name;
  uint32_t broker_protocol_version = 0;
  uint32_t referrer_protocol_version = 0;
  uint32_t num_initial_portals = 0;
  ObjectField broker_link_buffer;
  ObjectField referrer_transport;
  ObjectField referrer_link_buffer;
  // Version 1.
  FeaturesField broker_features;
  FeaturesField referrer_features;
};

// referral_id (8) plus two u32s places referred_name at the 8-aligned offset 24. Version 0 ends at
// 48, and features plus reserved1 make 56.
struct ReferralAcceptedParams {
  static constexpr uint8_t kId = kReferralAccepted;
  ParamsHeader header;
  uint64_t referral_id = 0;
  uint32_t protocol_version = 0;
  uint32_t num_initial_portals = 0;
  NodeName referred_name;
  ObjectField transport;
  ObjectField buffer;
  // Version 1.
  FeaturesField features;
  uint32_t reserved1 = 0;
};

struct ReferralRejectedParams {
  static constexpr uint8_t kId = kReferralRejected;
  ParamsHeader header;
  uint64_t referral_id = 0;
};

// Has the same shape as ConnectFromBroker with a single name, so each offset is 16 lower and the
// size is 48.
struct ConnectBrokersParams {
  static constexpr uint8_t kId = kConnectBrokers;
  ParamsHeader header;
  NodeName sender_name;
  uint32_t protocol_version = 0;
  uint32_t num_initial_portals = 0;
  ObjectField buffer;
  uint32_t reserved = 0;
  // Version 1.
  FeaturesField features;
  uint32_t reserved1 = 0;
};

// Only the name: 8 + 16 = 24.
struct IntroductionRequestParams {
  static constexpr uint8_t kId = kIntroductionRequest;
  ParamsHeader header;
  NodeName name;
};

// The two single-byte enums sit at 24 and 25. `reserved` fills 26 and 27, so protocol_version
// lands 4-aligned at 28.
struct IntroductionParams {
  static constexpr uint8_t kId = kIntroduction;
  ParamsHeader header;
  NodeName name;
  ByteEnumField<1> link_side;  // LinkSide of the receiver on the new link
  ByteEnumField<1> node_type;  // NodeType of the introduced node
  uint16_t reserved = 0;
  uint32_t protocol_version = 0;
  ObjectField transport;
  ObjectField buffer;
  // Version 1.
  FeaturesField features;
  uint32_t reserved1 = 0;
};

struct IntroductionRefusedParams {
  static constexpr uint8_t kId = kIntroductionRefused;
  ParamsHeader header;
  NodeName name;
};

struct IndirectIntroductionRequestParams {
  static constexpr uint8_t kId = kIndirectIntroductionRequest;
  ParamsHeader header;
  NodeName source_name;
  NodeName target_name;
};

// block_size at 16 follows an 8-byte buffer_id, and memory at 20 ends the block at 24.
struct ShareBlockBufferParams {
  static constexpr uint8_t kId = kShareBlockBuffer;
  ParamsHeader header;
  BufferId buffer_id = 0;
  uint32_t block_size = 0;
  ObjectField memory;
};

// The three arrays hold 1-byte data, 4-byte handle types and 96-byte router descriptors. On a
// built message, data_fragment reads back non-zero in its first 8 bytes and zero in the u32 after
// them, as the null descriptor it starts as.
struct ParcelTransferParams {
  static constexpr uint8_t kId = kParcelTransfer;
  ParamsHeader header;
  SublinkId sublink = 0;
  SequenceNumber sequence_number = 0;
  uint32_t subparcel_index = 0;
  uint32_t num_subparcels = 0;
  FragmentDescriptor data_fragment;
  ArrayField<1> data;
  ArrayField<4> handle_types;
  ArrayField<96> router_descriptors;
  // Without this padding, driver_objects would sit at 60 and the block would be 68 bytes, not a
  // multiple of 8.
  uint32_t reserved = 0;
  ObjectsField driver_objects;
};

// The sublink and sequence number take 8 bytes each, ending at 24; the object range fills 24 to
// 32.
struct ParcelDriverObjectsParams {
  static constexpr uint8_t kId = kParcelDriverObjects;
  ParamsHeader header;
  SublinkId sublink = 0;
  SequenceNumber sequence_number = 0;
  ObjectsField driver_objects;
};

// Carries a sequence length rather than a number; the layout is the same as ProxyStopNotice's.
struct RouteClosureParams {
  static constexpr uint8_t kId = kRouteClosure;
  ParamsHeader header;
  SublinkId sublink = 0;
  SequenceNumber sequence_length = 0;
};

struct RouteDisconnectionParams {
  static constexpr uint8_t kId = kRouteDisconnection;
  ParamsHeader header;
  SublinkId sublink = 0;
};

// The u64 `reserved` at 16 moves target_node to 24, and target_sublink then ends the block at 48.
struct PeerBypassRequestParams {
  static constexpr uint8_t kId = kPeerBypassRequest;
  ParamsHeader header;
  SublinkId sublink = 0;
  uint64_t reserved = 0;
  NodeName target_node;
  SublinkId target_sublink = 0;
};

// new_link_state lands at 48, so the 16-byte descriptor ends the block at 64.
struct BypassLinkOfferParams {
  static constexpr uint8_t kId = kBypassLinkOffer;
  ParamsHeader header;
  NodeName bypassed_node;
  SublinkId bypassed_sublink = 0;
  SequenceNumber inbound_length = 0;
  SublinkId new_sublink = 0;
  FragmentDescriptor new_link_state;
};

struct ProxyingEndParams {
  static constexpr uint8_t kId = kProxyingEnd;
  ParamsHeader header;
  SublinkId sublink = 0;
  SequenceNumber inbound_length = 0;
  SequenceNumber outbound_length = 0;
};

struct ProxyStopNoticeParams {
  static constexpr uint8_t kId = kProxyStopNotice;
  ParamsHeader header;
  SublinkId sublink = 0;
  SequenceNumber inbound_length = 0;
};

// new_link_state comes before inbound_length here, at 24, unlike BypassLinkOffer's ordering.
struct PeerBypassWithLinkParams {
  static constexpr uint8_t kId = kPeerBypassWithLink;
  ParamsHeader header;
  SublinkId sublink = 0;
  SublinkId new_sublink = 0;
  FragmentDescriptor new_link_state;
  SequenceNumber inbound_length = 0;
};

struct LocalPeerProxyingEndParams {
  static constexpr uint8_t kId = kLocalPeerProxyingEnd;
  ParamsHeader header;
  SublinkId sublink = 0;
  SequenceNumber outbound_length = 0;
};

struct RouterFlushParams {
  static constexpr uint8_t kId = kRouterFlush;
  ParamsHeader header;
  SublinkId sublink = 0;
};

// `reserved` pads the single u32 out to 16 bytes.
struct MemoryRequestParams {
  static constexpr uint8_t kId = kMemoryRequest;
  ParamsHeader header;
  uint32_t size = 0;
  uint32_t reserved = 0;
};

// The memory object at 12 fills the block to 16 without padding.
struct MemoryGrantParams {
  static constexpr uint8_t kId = kMemoryGrant;
  ParamsHeader header;
  uint32_t size = 0;
  ObjectField memory;
};

// `message` is a byte array, and `reserved` places driver_objects at the 8-aligned 32, for 40
// bytes in all.
struct RelayRequestParams {
  static constexpr uint8_t kId = kRelayRequest;
  ParamsHeader header;
  NodeName node;  // the destination
  ArrayField<1> message;
  uint32_t reserved = 0;
  ObjectsField driver_objects;
};

struct RelayedDeliveryParams : RelayRequestParams {  // `node`: the relay request's sender
  static constexpr uint8_t kId = kRelayedDelivery;
};

// Where each field lies: these are the wire layout and must never change.
#define PEXA_AT(P, member, offset) static_assert(offsetof(P, member) == (offset), #P "." #member)
// Each check fails the build with the struct, and for offsets the member, in the message. A field
// moved, resized or reordered by padding therefore cannot reach the wire unnoticed.
#define PEXA_SIZE(P, size) static_assert(sizeof(P) == (size), #P " size")
// These three sizes come first because every offset below depends on them. For example, NodeName
// at 16 bytes puts ConnectFromBrokerParams.receiver_name at 8 + 16 = 24.
PEXA_SIZE(ParamsHeader, 8);
PEXA_SIZE(NodeName, 16);
PEXA_SIZE(FragmentDescriptor, 16);
PEXA_SIZE(ConnectFromBrokerParams, 64);
PEXA_AT(ConnectFromBrokerParams, broker_name, 8);
PEXA_AT(ConnectFromBrokerParams, receiver_name, 24);
PEXA_AT(ConnectFromBrokerParams, protocol_version, 40);
PEXA_AT(ConnectFromBrokerParams, num_initial_portals, 44);
PEXA_AT(ConnectFromBrokerParams, buffer, 48);
PEXA_AT(ConnectFromBrokerParams, reserved, 52);
// The features offset at 56 is where version 1 starts, so a block whose size is 56 carries version
// 0 only.
PEXA_AT(ConnectFromBrokerParams, features, 56);
PEXA_SIZE(ConnectToBrokerParams, 24);
PEXA_AT(ConnectToBrokerParams, protocol_version, 8);
PEXA_AT(ConnectToBrokerParams, num_initial_portals, 12);
PEXA_AT(ConnectToBrokerParams, features, 16);
// A derived struct keeps its base's layout only while it adds no member; this check catches one.
PEXA_SIZE(ConnectAsReferredNodeParams, 24);
PEXA_SIZE(ReferNodeParams, 24);
PEXA_AT(ReferNodeParams, referral_id, 8);
PEXA_AT(ReferNodeParams, num_initial_portals, 16);
PEXA_AT(ReferNodeParams, transport, 20);
PEXA_SIZE(WelcomeReferredNodeParams, 88);
PEXA_AT(WelcomeReferredNodeParams, receiver_name, 8);
PEXA_AT(WelcomeReferredNodeParams, broker_name, 24);
PEXA_AT(WelcomeReferredNodeParams, referrer_name, 40);
PEXA_AT(WelcomeReferredNodeParams, broker_protocol_version, 56);
PEXA_AT(WelcomeReferredNodeParams, referrer_protocol_version, 60);
PEXA_AT(WelcomeReferredNodeParams, num_initial_portals, 64);
PEXA_AT(WelcomeReferredNodeParams, broker_link_buffer, 68);
PEXA_AT(WelcomeReferredNodeParams, referrer_transport, 72);
PEXA_AT(WelcomeReferredNodeParams, referrer_link_buffer, 76);
PEXA_AT(WelcomeReferredNodeParams, broker_features, 80);
PEXA_AT(WelcomeReferredNodeParams, referrer_features, 84);
PEXA_SIZE(ReferralAcceptedParams, 56);
PEXA_AT(ReferralAcceptedParams, referral_id, 8);
PEXA_AT(ReferralAcceptedParams, protocol_version, 16);
PEXA_AT(ReferralAcceptedParams, num_initial_portals, 20);
PEXA_AT(ReferralAcceptedParams, referred_name, 24);
PEXA_AT(ReferralAcceptedParams, transport, 40);
PEXA_AT(ReferralAcceptedParams, buffer, 44);
PEXA_AT(ReferralAcceptedParams, features, 48);
PEXA_SIZE(ReferralRejectedParams, 16);
PEXA_AT(ReferralRejectedParams, referral_id, 8);
PEXA_SIZE(ConnectBrokersParams, 48);
PEXA_AT(ConnectBrokersParams, sender_name, 8);
PEXA_AT(ConnectBrokersParams, protocol_version, 24);
PEXA_AT(ConnectBrokersParams, num_initial_portals, 28);
PEXA_AT(ConnectBrokersParams, buffer, 32);
PEXA_AT(ConnectBrokersParams, reserved, 36);
PEXA_AT(ConnectBrokersParams, features, 40);
PEXA_SIZE(IntroductionRequestParams, 24);
PEXA_AT(IntroductionRequestParams, name, 8);
PEXA_SIZE(IntroductionParams, 48);
PEXA_AT(IntroductionParams, name, 8);
PEXA_AT(IntroductionParams, link_side, 24);
PEXA_AT(IntroductionParams, node_type, 25);
PEXA_AT(IntroductionParams, reserved, 26);
PEXA_AT(IntroductionParams, protocol_version, 28);
PEXA_AT(IntroductionParams, transport, 32);
PEXA_AT(IntroductionParams, buffer, 36);
PEXA_AT(IntroductionParams, features, 40);
PEXA_SIZE(IntroductionRefusedParams, 24);
PEXA_AT(IntroductionRefusedParams, name, 8);
PEXA_SIZE(IndirectIntroductionRequestParams, 40);
PEXA_AT(IndirectIntroductionRequestParams, source_name, 8);
PEXA_AT(IndirectIntroductionRequestParams, target_name, 24);
PEXA_SIZE(ShareBlockBufferParams, 24);
PEXA_AT(ShareBlockBufferParams, buffer_id, 8);
PEXA_AT(ShareBlockBufferParams, block_size, 16);
PEXA_AT(ShareBlockBufferParams, memory, 20);
PEXA_SIZE(ParcelTransferParams, 72);
PEXA_AT(ParcelTransferParams, sublink, 8);
PEXA_AT(ParcelTransferParams, sequence_number, 16);
PEXA_AT(ParcelTransferParams, subparcel_index, 24);
PEXA_AT(ParcelTransferParams, num_subparcels, 28);
PEXA_AT(ParcelTransferParams, data_fragment, 32);
PEXA_AT(ParcelTransferParams, data, 48);
PEXA_AT(ParcelTransferParams, handle_types, 52);
PEXA_AT(ParcelTransferParams, router_descriptors, 56);
PEXA_AT(ParcelTransferParams, reserved, 60);
// driver_objects at 64 follows the explicit reserved field at 60; this is the padding that keeps
// the size at 72.
PEXA_AT(ParcelTransferParams, driver_objects, 64);
PEXA_SIZE(ParcelDriverObjectsParams, 32);
PEXA_AT(ParcelDriverObjectsParams, sublink, 8);
PEXA_AT(ParcelDriverObjectsParams, sequence_number, 16);
PEXA_AT(ParcelDriverObjectsParams, driver_objects, 24);
PEXA_SIZE(RouteClosureParams, 24);
PEXA_AT(RouteClosureParams, sublink, 8);
PEXA_AT(RouteClosureParams, sequence_length, 16);
PEXA_SIZE(RouteDisconnectionParams, 16);
PEXA_AT(RouteDisconnectionParams, sublink, 8);
PEXA_SIZE(PeerBypassRequestParams, 48);
PEXA_AT(PeerBypassRequestParams, sublink, 8);
PEXA_AT(PeerBypassRequestParams, reserved, 16);
PEXA_AT(PeerBypassRequestParams, target_node, 24);
PEXA_AT(PeerBypassRequestParams, target_sublink, 40);
PEXA_SIZE(BypassLinkOfferParams, 64);
PEXA_AT(BypassLinkOfferParams, bypassed_node, 8);
PEXA_AT(BypassLinkOfferParams, bypassed_sublink, 24);
PEXA_AT(BypassLinkOfferParams, inbound_length, 32);
PEXA_AT(BypassLinkOfferParams, new_sublink, 40);
PEXA_AT(BypassLinkOfferParams, new_link_state, 48);
PEXA_SIZE(ProxyingEndParams, 32);
PEXA_AT(ProxyingEndParams, sublink, 8);
PEXA_AT(ProxyingEndParams, inbound_length, 16);
PEXA_AT(ProxyingEndParams, outbound_length, 24);
PEXA_SIZE(ProxyStopNoticeParams, 24);
PEXA_AT(ProxyStopNoticeParams, sublink, 8);
PEXA_AT(ProxyStopNoticeParams, inbound_length, 16);
PEXA_SIZE(PeerBypassWithLinkParams, 48);
PEXA_AT(PeerBypassWithLinkParams, sublink, 8);
PEXA_AT(PeerBypassWithLinkParams, new_sublink, 16);
PEXA_AT(PeerBypassWithLinkParams, new_link_state, 24);
PEXA_AT(PeerBypassWithLinkParams, inbound_length, 40);
PEXA_SIZE(LocalPeerProxyingEndParams, 24);
PEXA_AT(LocalPeerProxyingEndParams, sublink, 8);
PEXA_AT(LocalPeerProxyingEndParams, outbound_length, 16);
PEXA_SIZE(RouterFlushParams, 16);
PEXA_AT(RouterFlushParams, sublink, 8);
PEXA_SIZE(MemoryRequestParams, 16);
PEXA_AT(MemoryRequestParams, size, 8);
PEXA_AT(MemoryRequestParams, reserved, 12);
PEXA_SIZE(MemoryGrantParams, 16);
PEXA_AT(MemoryGrantParams, size, 8);
PEXA_AT(MemoryGrantParams, memory, 12);
PEXA_SIZE(RelayRequestParams, 40);
PEXA_AT(RelayRequestParams, node, 8);
PEXA_AT(RelayRequestParams, message, 24);
PEXA_AT(RelayRequestParams, reserved, 28);
PEXA_AT(RelayRequestParams, driver_objects, 32);
// Repeats RelayRequest's 40 bytes, since the struct only redeclares kId.
PEXA_SIZE(RelayedDeliveryParams, 40);
#undef PEXA_AT
#undef PEXA_SIZE

}  // namespace pexa

#endif  // IPC_NODE_MESSAGE_PARAMS_H_
