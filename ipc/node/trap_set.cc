/*
 * Tests traps against a portal status, keeps a router's traps and queues their events.
 * TrapList::Add tests a new trap once before installing it. Update and RemoveAll take traps out of
 * the list and append their events to a caller's TrapEventBatch. The batch copies each status and
 * runs handlers only in Dispatch or its destructor, so events from several calls gather in one
 * batch.
 */
#include "ipc/node/trap_set.h"

#include <algorithm>
#include <utility>

#include "ipc/node/api_call.h"

namespace pexa {

uint32_t TestTrapConditions(const TrapConditions& conditions, const PortalStatus& status,
                            TrapUpdateReason reason) {
  const uint32_t wanted = conditions.flags;
  uint32_t met = 0;
  if ((wanted & kTrapPeerClosed) && (status.flags & kPortalStatusPeerClosed))
    met |= kTrapPeerClosed;
  if ((wanted & kTrapDead) && (status.flags & kPortalStatusDead))
    met |= kTrapDead;
  // Thresholds are strict: with min_local_parcels 0, one parcel meets the bit and zero parcels do
  // not.
  if ((wanted & kTrapAboveMinLocalParcels) &&
      status.num_local_parcels > conditions.min_local_parcels) {
    met |= kTrapAboveMinLocalParcels;
  }
  if ((wanted & kTrapAboveMinLocalBytes) && status.num_local_bytes > conditions.min_local_bytes)
    met |= kTrapAboveMinLocalBytes;
  // At installation the reason is kInstallation, so this bit is never met by TrapList::Add.
  if ((wanted & kTrapNewLocalParcel) && reason == TrapUpdateReason::kNewLocalParcel)
    met |= kTrapNewLocalParcel;
  return met;
}

TrapEventBatch::~TrapEventBatch() {
  Dispatch();
}

void TrapEventBatch::Add(TrapHandler handler, uint64_t context, uint32_t flags,
                         const PortalStatus& status) {
  Pending& event = events_.emplace_back(Pending{handler, context, flags, status});
  // The caller's size is overwritten: a status passed with size 64 reaches the handler with 32.
  event.status.size = sizeof(PortalStatus);
}

void TrapEventBatch::Dispatch() {
  // Taken out first: the batch is empty and reusable whatever the handlers do.
  absl::InlinedVector<Pending, 4> events;
  events.swap(events_);
  for (const Pending& pending : events) {
    TrapEvent event{};
    event.size = sizeof(TrapEvent);
    event.context = pending.context;
    event.flags = pending.flags;
    // Points into the local vector, so the status stays valid even when the handler adds events to
    // the batch; those events wait for the next Dispatch or the destructor.
    event.status = &pending.status;
    pending.handler(&event);
  }
}

Result TrapList::Add(const TrapConditions& conditions, TrapHandler handler, uint64_t context,
                     const PortalStatus& current, uint32_t* satisfied_flags, PortalStatus* status) {
  const uint32_t met = TestTrapConditions(conditions, current, TrapUpdateReason::kInstallation);
  if (met != 0) {
    if (satisfied_flags)
      *satisfied_flags = met;
    if (status) {
      status->size = std::min<uint64_t>(status->size, sizeof(PortalStatus));
      status->flags = current.flags;
      status->num_local_parcels = current.num_local_parcels;
      status->num_local_bytes = current.num_local_bytes;
    }
    return kResultFailedPrecondition;
  }
  traps_.push_back(Trap{conditions, handler, context});
  return kResultOk;
}

void TrapList::Update(const PortalStatus& current, TrapUpdateReason reason, TrapEventBatch& batch) {
  const uint32_t within_api_call = IsInsideApiCall() ? kTrapWithinApiCall : 0;
  // Fired traps leave; the others close up, keeping their order.
  size_t kept = 0;
  // Compacts in place: with traps A, B and C and only B met, A stays at 0, C moves to 1 and the
  // list ends with size 2.
  for (size_t i = 0; i < traps_.size(); ++i) {
    const Trap& trap = traps_[i];
    const uint32_t met = TestTrapConditions(trap.conditions, current, reason);
    if (met != 0) {
      batch.Add(trap.handler, trap.context, met | within_api_call, current);
      continue;
    }
    if (kept != i)
      traps_[kept] = trap;
    ++kept;
  }
  traps_.resize(kept);
}

void TrapList::RemoveAll(TrapEventBatch& batch) {
  const uint32_t flags = kTrapRemoved | (IsInsideApiCall() ? kTrapWithinApiCall : 0);
  PortalStatus none{};
  for (const Trap& trap : traps_)
    batch.Add(trap.handler, trap.context, flags, none);
  traps_.clear();
}

}  // namespace pexa
