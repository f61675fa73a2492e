// Parcel delivery on a node link: parcels that arrived in ParcelTransfer wait here for their
// shared-memory data, their relayed driver objects, their sublink and their sibling
// subparcels, and are then handed to the router bound to their sublink.
#include <utility>
#include <vector>

#include "ipc/node/node_link.h"
#include "ipc/node/parcel_wrapper.h"
#include "ipc/node/remote_router_link.h"
#include "ipc/node/router.h"

namespace pexa {

void NodeLink::WaitForParcelFragmentToResolve(SublinkId sublink, std::unique_ptr<Parcel> parcel,
                                              const FragmentDescriptor& descriptor,
                                              bool awaits_driver_objects) {
  auto wrapper = Ref<ParcelWrapper>::Adopt(new ParcelWrapper(std::move(parcel)));
  memory_->WaitForBuffer(descriptor.buffer_id, [self = Ref<NodeLink>(this), sublink,
                                                awaits_driver_objects, wrapper, descriptor] {
    Fragment fragment = self->memory_->GetFragment(descriptor);
    std::unique_ptr<Parcel> parcel = wrapper->TakeParcel();
    if (!parcel)
      return;
    if (!fragment.is_addressable() ||
        !parcel->AdoptDataFragment(Ref<NodeLinkMemory>(self->memory_), fragment)) {
      self->TearDown();
      return;
    }
    if (awaits_driver_objects) {
      self->PairParcelWithDriverObjects(sublink, std::move(parcel));
    } else {
      self->DeliverParcel(sublink, std::move(parcel));
    }
  });
}

bool NodeLink::PairParcelWithDriverObjects(SublinkId sublink, std::unique_ptr<Parcel> parcel) {
  std::unique_ptr<Parcel> objects;
  {
    absl::MutexLock lock(&mutex_);
    PairingKey key{sublink, parcel->sequence_number()};
    auto it = relay_pairings_.find(key);
    if (it == relay_pairings_.end()) {
      if (relay_pairings_.size() >= kMaxRelayPairings)
        return false;
      relay_pairings_.emplace(key, std::move(parcel));
      return true;
    }
    objects = std::move(it->second);
    relay_pairings_.erase(it);
  }
  return MergeRelayedDriverObjects(sublink, std::move(parcel), std::move(objects));
}

bool NodeLink::PairDriverObjectsWithParcel(SublinkId sublink, std::unique_ptr<Parcel> objects) {
  std::unique_ptr<Parcel> parcel;
  {
    absl::MutexLock lock(&mutex_);
    PairingKey key{sublink, objects->sequence_number()};
    auto it = relay_pairings_.find(key);
    if (it == relay_pairings_.end()) {
      if (relay_pairings_.size() >= kMaxRelayPairings)
        return false;
      relay_pairings_.emplace(key, std::move(objects));
      return true;
    }
    parcel = std::move(it->second);
    relay_pairings_.erase(it);
  }
  return MergeRelayedDriverObjects(sublink, std::move(parcel), std::move(objects));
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
    held_parcels_[sublink].push_back(std::move(parcel));
    ++num_held_parcels_;
    return true;
  }

  const uint64_t n = parcel->num_subparcels();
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
      box->subparcel()->SetParcel(slots[next++]->TakeParcel());
    }
    if (next != slots.size())
      return false;
  }

  parcel->set_remote_source(Ref<NodeLink>(this));
  switch (entry->router_link->GetLinkType()) {
    case LinkType::kCentral:
    case LinkType::kPeripheralOutward:
      return entry->receiver->ReceiveInboundParcel(std::move(parcel));
    default:
      return entry->receiver->ReceiveOutboundParcel(std::move(parcel));
  }
}

void NodeLink::ReleaseHeldParcels(SublinkId sublink) {
  std::vector<std::unique_ptr<Parcel>> parcels;
  {
    absl::MutexLock lock(&mutex_);
    auto it = held_parcels_.find(sublink);
    if (it == held_parcels_.end())
      return;
    parcels = std::move(it->second);
    num_held_parcels_ -= parcels.size();
    held_parcels_.erase(it);
  }
  for (auto& parcel : parcels)
    DeliverParcel(sublink, std::move(parcel));
}

}  // namespace pexa
