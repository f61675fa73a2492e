// Parcel delivery on a node link: parcels that arrived in ParcelTransfer wait here for their
// shared-memory data, their relayed driver objects, their sublink and their sibling
// subparcels, and are then handed to the router bound to their sublink.
#include <memory>
#include <utility>
#include <vector>

#include "ipc/node/node.h"
#include "ipc/node/node_link.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"

namespace pexa {

NodeLink::Holding NodeLink::Hold(uint64_t parcels, uint64_t bytes, uint64_t referrals) {
  return PeerHolding::Take(holdings_, node_->holdings(), parcels, bytes, referrals);
}

// The parcel itself, a slot per object and the data it carries in its own storage (data in
// this link's memory is already counted by the buffer it lies in).
uint64_t NodeLink::HeldBytes(const Parcel& parcel) const {
  uint64_t bytes = sizeof(Parcel) + 64 * uint64_t{parcel.num_objects()};
  if (!parcel.has_data_fragment_in(memory_.get()))
    bytes += parcel.data_size();
  return bytes;
}

NodeLink::Holding NodeLink::HoldParcel(const Parcel& parcel, uint64_t extra_bytes) {
  return Hold(1, HeldBytes(parcel) + extra_bytes, 0);
}

NodeLink::Holding NodeLink::HoldReferral() {
  return Hold(0, 0, 1);
}

bool NodeLink::WaitForParcelFragmentToResolve(SublinkId sublink, std::unique_ptr<Parcel> parcel,
                                              const FragmentDescriptor& descriptor,
                                              bool awaits_driver_objects) {
  // The wait keeps the link alive and gives its holding back before it lets go of the link.
  struct Wait {
    Ref<NodeLink> link;
    Holding holding;
  };
  auto wait = std::make_shared<Wait>();
  wait->holding = HoldParcel(*parcel);
  wait->link = Ref<NodeLink>(this);
  auto wrapper = Ref<ParcelWrapper>::Adopt(new ParcelWrapper(std::move(parcel)));
  memory_->WaitForBuffer(
      descriptor.buffer_id, [wait, sublink, awaits_driver_objects, wrapper, descriptor] {
        NodeLink* self = wait->link.get();
        wait->holding.Reset();
        Fragment fragment = self->memory_->GetFragment(descriptor);
        std::unique_ptr<Parcel> parcel = wrapper->TakeParcel();
        if (!parcel)
          return;
        bool ok = fragment.is_addressable() &&
                  parcel->AdoptDataFragment(Ref<NodeLinkMemory>(self->memory_), fragment);
        if (ok) {
          ok = awaits_driver_objects ? self->PairParcelWithDriverObjects(sublink, std::move(parcel))
                                     : self->DeliverParcel(sublink, std::move(parcel));
        }
        if (!ok) {
          // Refused as the message would have been, had its buffer been here: the link goes.
          self->DropForBadActivity();
        }
      });
  return true;
}

void NodeLink::DropForBadActivity() {
  const DriverObject& transport = transport_->driver_object();
  if (transport.is_valid())
    transport.driver()->ReportBadActivity(transport.handle(), 0, 0, nullptr);
  TearDown();
}

bool NodeLink::PairParcelWithDriverObjects(SublinkId sublink, std::unique_ptr<Parcel> parcel) {
  return PairForRelay(sublink, std::move(parcel), /*is_objects=*/false);
}

bool NodeLink::PairDriverObjectsWithParcel(SublinkId sublink, std::unique_ptr<Parcel> objects) {
  return PairForRelay(sublink, std::move(objects), /*is_objects=*/true);
}

bool NodeLink::PairForRelay(SublinkId sublink, std::unique_ptr<Parcel> half, bool is_objects) {
  HeldParcel other;
  {
    absl::MutexLock lock(&mutex_);
    PairingKey key{sublink, half->sequence_number()};
    auto it = relay_pairings_.find(key);
    if (it == relay_pairings_.end()) {
      if (relay_pairings_.size() >= kMaxRelayPairings)
        return false;
      Holding holding = HoldParcel(*half);
      relay_pairings_.emplace(key, HeldParcel{std::move(half), std::move(holding)});
      return true;
    }
    other = std::move(it->second);
    relay_pairings_.erase(it);
  }
  if (is_objects)
    return MergeRelayedDriverObjects(sublink, std::move(other.parcel), std::move(half));
  return MergeRelayedDriverObjects(sublink, std::move(half), std::move(other.parcel));
}

bool NodeLink::MergeRelayedDriverObjects(SublinkId sublink, std::unique_ptr<Parcel> parcel,
                                         std::unique_ptr<Parcel> objects) {
  std::vector<Ref<APIObject>>& slots = parcel->objects();
  std::vector<Ref<APIObject>>& relayed = objects->objects();
  if (slots.size() < relayed.size())
    return false;
  size_t next = 0;
  for (Ref<APIObject>& slot : slots) {
    if (slot)
      continue;
    if (next >= relayed.size())
      return false;
    slot = std::move(relayed[next++]);
  }
  if (next != relayed.size())
    return false;
  return DeliverParcel(sublink, std::move(parcel));
}

bool NodeLink::DeliverParcel(SublinkId sublink, std::unique_ptr<Parcel> parcel) {
  std::optional<Sublink> entry = FindSublink(sublink);
  if (!entry) {
    std::unique_ptr<Parcel> dropped;
    absl::MutexLock lock(&mutex_);
    if (retired_sublinks_.Contains(sublink)) {
      dropped = std::move(parcel);
      return true;
    }
    // A peer cannot make the link hold parcels without bound.
    if (num_held_parcels_ >= kMaxHeldParcels) {
      dropped = std::move(parcel);
      return false;
    }
    Holding holding = HoldParcel(*parcel);
    held_parcels_[sublink].push_back(HeldParcel{std::move(parcel), std::move(holding)});
    ++num_held_parcels_;
    return true;
  }

  const uint64_t n = parcel->num_subparcels();
  uint64_t subparcel_bytes = 0;
  if (n >= 2) {
    std::vector<Ref<ParcelWrapper>> slots;
    {
      absl::MutexLock lock(&mutex_);
      PairingKey key{sublink, parcel->sequence_number()};
      auto it = subparcel_assemblies_.find(key);
      if (it == subparcel_assemblies_.end()) {
        if (subparcel_assemblies_.size() >= kMaxSubparcelAssemblies)
          return false;
        it = subparcel_assemblies_.emplace(key, Assembly()).first;
        it->second.slots.resize(n);
      }
      Assembly& assembly = it->second;
      if (assembly.slots.size() != n)
        return false;
      const uint64_t index = parcel->subparcel_index();
      if (assembly.slots[index])
        return false;
      if (assembly.received + 1 < n) {
        // Parked until its siblings come: counted against the bounds. (The last one to
        // arrive completes the assembly and is never parked.)
        Holding holding = HoldParcel(*parcel);
        assembly.holdings.push_back(std::move(holding));
      }
      assembly.slots[index] = Ref<ParcelWrapper>::Adopt(new ParcelWrapper(std::move(parcel)));
      if (++assembly.received < n)
        return true;
      slots = std::move(assembly.slots);
      subparcel_assemblies_.erase(it);
    }
    parcel = slots[0]->TakeParcel();
    size_t next = 1;
    for (size_t i = parcel->objects_begin(); i < parcel->objects().size(); ++i) {
      APIObject* object = parcel->objects()[i].get();
      if (object == nullptr || object->kind() != APIObject::kBox)
        continue;
      auto* box = static_cast<Box*>(object);
      if (box->holds() != Box::Holds::kSubparcel || box->subparcel() == nullptr)
        continue;
      if (next >= slots.size())
        return false;
      std::unique_ptr<Parcel> subparcel = slots[next++]->TakeParcel();
      subparcel_bytes += HeldBytes(*subparcel);
      box->subparcel()->SetParcel(std::move(subparcel));
    }
    if (next != slots.size())
      return false;
  }

  // From here the parcel waits in a route for as long as its reader or the rest of its
  // sequence takes: what it holds counts against the bounds until it is read or sent on.
  Holding holding = HoldParcel(*parcel, subparcel_bytes);
  parcel->set_remote_source(Ref<NodeLink>(this));
  parcel->set_peer_holding(std::move(holding));
  switch (entry->router_link->GetLinkType()) {
    case LinkType::kCentral:
    case LinkType::kPeripheralOutward:
      return entry->receiver->ReceiveInboundParcel(std::move(parcel));
    default:
      return entry->receiver->ReceiveOutboundParcel(std::move(parcel));
  }
}

void NodeLink::ReleaseHeldParcels(SublinkId sublink) {
  std::vector<HeldParcel> parcels;
  {
    absl::MutexLock lock(&mutex_);
    auto it = held_parcels_.find(sublink);
    if (it == held_parcels_.end())
      return;
    parcels = std::move(it->second);
    num_held_parcels_ -= parcels.size();
    held_parcels_.erase(it);
  }
  bool refused = false;
  for (HeldParcel& held : parcels) {
    held.holding.Reset();
    if (!refused && !DeliverParcel(sublink, std::move(held.parcel)))
      refused = true;
  }
  // Refused as the parcel's own message would have been, had its sublink been bound then.
  if (refused)
    DropForBadActivity();
}

}  // namespace pexa
