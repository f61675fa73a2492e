/*
 * Keeps an edge's two links: the primary and an optional decay record. A link moved into that
 * record keeps its place, and the router fills in its two lengths, until it is released or both
 * lengths are passed.
 */
#include "ipc/node/link_edge.h"

#include <utility>

#include "ipc/node/router.h"

namespace pexa {

LinkEdge::~LinkEdge() {
  decay_.reset();
  primary_.reset();
}

void LinkEdge::SetPrimaryLink(Ref<RouterLink> link) {
  // A decay started with no primary link leaves its link slot null. The first link set afterwards
  // fills that slot instead of becoming primary, so the primary stays null.
  if (decay_ && !decay_->link) {
    decay_->link = std::move(link);
    return;
  }
  primary_ = std::move(link);
}

Ref<RouterLink> LinkEdge::ReleasePrimaryLink() {
  return std::move(primary_);
}

Ref<RouterLink> LinkEdge::ReleaseDecayingLink() {
  if (!decay_)
    return nullptr;
  Ref<RouterLink> link = std::move(decay_->link);
  decay_.reset();
  return link;
}

Ref<Router> LinkEdge::GetLocalPeer() const {
  return primary_ ? primary_->GetLocalPeerRouter() : nullptr;
}

Ref<Router> LinkEdge::GetDecayingLocalPeer() const {
  return decay_ && decay_->link ? decay_->link->GetLocalPeerRouter() : nullptr;
}

bool LinkEdge::StartDecay() {
  if (decay_)
    return false;
  decay_ = std::make_unique<LinkDecay>();
  decay_->link = std::move(primary_);
  return true;
}

bool LinkEdge::UseDecayingLinkFor(SequenceNumber n) const {
  // While length_to is unknown, every sequence number uses the decaying link. For example, with
  // length_to 10, parcel 9 goes over the decaying link and parcel 10 over the primary.
  return decay_ && (!decay_->length_to || n < *decay_->length_to);
}

bool LinkEdge::FinishDecayIfDone(SequenceNumber sent, SequenceNumber received) {
  // A decay whose link slot was never filled cannot finish, even when both lengths are known and
  // passed.
  if (!decay_ || !decay_->link || !decay_->length_to || !decay_->length_from)
    return false;
  if (sent < *decay_->length_to || received < *decay_->length_from)
    return false;
  decay_.reset();
  return true;
}

}  // namespace pexa
