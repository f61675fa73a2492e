// File: node_connector.h
// NodeConnector: runs the first exchange of node messages on a fresh transport (who each side
// is, names, link sides, the primary buffer of the link memory), then creates the NodeLink
// that takes the transport over, registers it with the node and joins the node's initial
// portals to the remote node's. One connector class per role (broker to non-broker, broker to
// broker, non-broker to broker, referred non-broker, referrer) and one for the broker's half
// of a referral. A connector lives only for its handshake, registered with its node so that
// the node's shutdown can end a handshake still waiting for its peer; a small lock orders that
// against the handler of the peer's message.
#ifndef IPC_NODE_NODE_CONNECTOR_H_
#define IPC_NODE_NODE_CONNECTOR_H_

#include <cstdint>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#include "ipc/node/api_object.h"
#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/node_link_memory.h"
#include "ipc/node/transport.h"

namespace pexa {

class Router;

class NodeConnector : public TransportListener {
 public:
  using ConnectCallback = absl::AnyInvocable<void(Ref<NodeLink>)>;

  // Validates `flags` for the node's type, makes the connector of the role and starts it.
  // 3 for a flag combination not allowed, 8 when a broker cannot allocate link memory, 2 when
  // the transport cannot be activated or the first message cannot be sent.
  static Result ConnectNode(Ref<Node> node, Ref<DriverTransport> transport, uint32_t flags,
                            std::vector<Ref<Router>> waiting_portals, ConnectCallback callback);
  // The broker's half of a referral; false when the transport cannot be activated. The
  // connector keeps `holding` (the referral's share of the referrer's bounds) while it lives.
  static bool HandleReferral(Ref<Node> node, uint64_t referral_id, uint32_t num_referrer_portals,
                             Ref<NodeLink> referrer, Ref<DriverTransport> transport,
                             DriverMemoryWithMapping link_memory_with_broker,
                             DriverMemoryWithMapping link_memory_with_referrer,
                             NodeLink::Holding holding);

  void OnTransportError() override;
  // Ends a handshake still waiting for its peer's first message as a transport error would
  // (the node is shutting down); nothing for one whose message is being handled, or that
  // has ended.
  void Cancel();

 protected:
  NodeConnector(Ref<Node> node, Ref<DriverTransport> transport, uint32_t flags,
                std::vector<Ref<Router>> waiting_portals, ConnectCallback callback);
  ~NodeConnector() override;

  virtual bool Connect() = 0;
  bool ActivateTransport();
  // The failure steps, once: the connect callback with no link, waiting portals closed, the
  // transport deactivated.
  void Fail();
  // What failing does beyond the steps of Fail (the broker's referral tells the referrer).
  virtual void OnFailing() {}
  // Claims the handshake for the handler of the peer's message; false once it has ended
  // (cancelled by the node's shutdown), and the message is then refused.
  bool BeginLinking();
  // Registers `connection` with the node; false, the link deactivated, on a closed node.
  bool Register(Node::Connection connection);
  // Ends the handshake with `connection`: registered, the connect callback run with its link,
  // the waiting portals joined to the remote node's. False when the handshake failed instead
  // (the node was closed meanwhile).
  bool AcceptConnection(Node::Connection connection, uint32_t num_remote_portals);
  void EstablishWaitingPortals(NodeLink* link, uint32_t num_remote_portals);
  // Fixed at construction: the peer's message may arrive, and join the portals, before this
  // connector sends its own.
  uint32_t num_portals() const { return num_portals_; }

  const Ref<Node> node_;
  Ref<DriverTransport> transport_;
  const uint32_t flags_;
  std::vector<Ref<Router>> waiting_portals_;
  const uint32_t num_portals_;
  ConnectCallback callback_;

 private:
  enum class State { kWaiting, kLinking, kEnded };
  // Marks the handshake ended and lets the node forget it; false when it had ended already,
  // or, for `only_waiting`, when it is past waiting.
  bool End(bool only_waiting);
  void RunFailureSteps();

  absl::Mutex state_mutex_;
  State state_ ABSL_GUARDED_BY(state_mutex_) = State::kWaiting;
};

}  // namespace pexa

#endif  // IPC_NODE_NODE_CONNECTOR_H_
