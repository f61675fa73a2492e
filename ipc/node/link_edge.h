// File: link_edge.h
// LinkEdge: the links of one direction of a router (outward, inward or bridge). An edge has one
// primary link; while a proxy on the route is being bypassed its old link decays: it is set
// aside as the decaying link and keeps carrying the parcels already promised to it (sequence
// numbers below the agreed lengths) while newer parcels take the new primary link. The decay
// ends once the parcels in both directions have passed those lengths.
// Not thread-safe: an edge belongs to its router and is used under the router's lock.
#ifndef IPC_NODE_LINK_EDGE_H_
#define IPC_NODE_LINK_EDGE_H_

#include <memory>
#include <optional>

#include "ipc/node/api_object.h"
#include "ipc/node/link_types.h"
#include "ipc/node/router_link.h"

namespace pexa {

class Router;

struct LinkDecay {
  // Null when the decay began while the edge had no primary link: the next link set fills it.
  Ref<RouterLink> link;
  // Parcels below this length are sent over the decaying link.
  std::optional<SequenceNumber> length_to;
  // Parcels below this length still arrive over the decaying link.
  std::optional<SequenceNumber> length_from;
};

class LinkEdge {
 public:
  LinkEdge() = default;
  LinkEdge(const LinkEdge&) = delete;
  LinkEdge& operator=(const LinkEdge&) = delete;
  // Releases the decaying link first, then the primary link.
  ~LinkEdge();

  const Ref<RouterLink>& primary_link() const { return primary_; }
  // The decaying link, or null without a decay (or a decay that has no link yet).
  RouterLink* decaying_link() const { return decay_ ? decay_->link.get() : nullptr; }
  bool is_decaying() const { return decay_ != nullptr; }
  // The decay record, null without a decay; the router sets its lengths.
  LinkDecay* decay() { return decay_.get(); }
  const LinkDecay* decay() const { return decay_.get(); }

  // Takes `link` as the primary link, or as the decaying link when a decay began without one.
  void SetPrimaryLink(Ref<RouterLink> link);
  Ref<RouterLink> ReleasePrimaryLink();
  // The decaying link, with the decay ended; null and no change without a decay.
  Ref<RouterLink> ReleaseDecayingLink();

  // The router at the other end of the primary (decaying) link when it lives on this node.
  Ref<Router> GetLocalPeer() const;
  Ref<Router> GetDecayingLocalPeer() const;

  // Moves the primary link aside as the decaying link, both lengths unknown; false when a
  // decay is already in progress.
  bool StartDecay();
  // Whether parcel `n` still goes over the decaying link.
  bool UseDecayingLinkFor(SequenceNumber n) const;
  // Ends the decay (dropping its link) once both lengths are known and passed: `sent` parcels
  // have left over this edge and `received` have arrived. True when it ended.
  bool FinishDecayIfDone(SequenceNumber sent, SequenceNumber received);

 private:
  Ref<RouterLink> primary_;
  std::unique_ptr<LinkDecay> decay_;
};

}  // namespace pexa

#endif  // IPC_NODE_LINK_EDGE_H_
