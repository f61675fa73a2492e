// File: message_ids.h
// The ids of the 28 node message types, as named in the message table (message.cc).
#ifndef IPC_NODE_MESSAGE_IDS_H_
#define IPC_NODE_MESSAGE_IDS_H_

#include <cstdint>

namespace pexa {

enum MessageId : uint8_t {
  kConnectFromBroker = 0,
  kConnectToBroker = 1,
  kReferNode = 2,
  kConnectAsReferredNode = 3,
  kWelcomeReferredNode = 4,
  kReferralAccepted = 5,
  kReferralRejected = 6,
  kConnectBrokers = 7,
  kIntroductionRequest = 10,
  kIntroduction = 11,
  kIntroductionRefused = 12,
  kIndirectIntroductionRequest = 13,
  kShareBlockBuffer = 14,
  kParcelTransfer = 20,
  kParcelDriverObjects = 21,
  kRouteClosure = 22,
  kRouteDisconnection = 23,
  kPeerBypassRequest = 30,
  kBypassLinkOffer = 31,
  kProxyingEnd = 32,
  kProxyStopNotice = 33,
  kPeerBypassWithLink = 34,
  kLocalPeerProxyingEnd = 35,
  kRouterFlush = 36,
  kMemoryRequest = 64,
  kMemoryGrant = 65,
  kRelayRequest = 66,
  kRelayedDelivery = 67,
};

}  // namespace pexa

#endif  // IPC_NODE_MESSAGE_IDS_H_
