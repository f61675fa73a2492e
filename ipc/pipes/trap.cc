/*
 * Implements DoviTrap. Triggers live in a map keyed by context, and the map holds one reference to
 * each. Arm first reads every trigger's portal status and reports triggers whose signals are
 * already met or can never be met, instead of arming; otherwise it installs one node-library trap
 * for each inactive trigger. A fired node-library trap comes back through OnPortalTrapEvent into
 * HandlePortalEvent. Firing, removal and closing all end in DispatchOrQueueEvent, which lets one
 * thread at a time call the handler and queues events raised on that thread until the current call
 * returns.
 */
#include "ipc/pipes/trap.h"

#include <utility>
#include <vector>

#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_restrictions.h"

namespace dovi {

namespace {

// Only these bits are accepted by AddTrigger, and they are what a live portal can still satisfy.
constexpr uint32_t kKnownSignals = kDoviSignalReadable | kDoviSignalPeerClosed;

// Readable means at least one parcel waits locally; peer closed is copied from the status flag.
uint32_t SatisfiedSignals(const pexa::PortalStatus& status) {
  uint32_t signals = 0;
  if (status.num_local_parcels > 0)
    signals |= kDoviSignalReadable;
  if (status.flags & pexa::kPortalStatusPeerClosed)
    signals |= kDoviSignalPeerClosed;
  return signals;
}

// On a dead portal, only what is satisfied now plus peer closed remains possible. For example, a
// dead portal with no parcels yields peer closed alone, so a readable trigger becomes unmeetable.
uint32_t SatisfiableSignals(const pexa::PortalStatus& status) {
  // Nothing more can arrive on a dead portal.
  return (status.flags & pexa::kPortalStatusDead)
             ? (SatisfiedSignals(status) | kDoviSignalPeerClosed)
             : kKnownSignals;
}

// The event a trigger watching `signals` gets for `status`: met (0), never again possible (9),
// or nothing to report (nullopt).
std::optional<DoviTrapEvent> EventForStatus(const DoviTrapTrigger& trigger,
                                            const pexa::PortalStatus& status, uint32_t flags) {
  const uint32_t satisfied = SatisfiedSignals(status);
  const uint32_t satisfiable = SatisfiableSignals(status);
  DoviTrapEvent event = {sizeof(DoviTrapEvent), flags, trigger.context(), kDoviResultOk, satisfied,
                         satisfiable,           0};
  // Met takes priority: a readable trigger on a dead portal that still holds parcels reports Ok,
  // not 9.
  if (satisfied & trigger.signals())
    return event;
  // Example: trigger Readable, satisfied PeerClosed, satisfiable PeerClosed gives 0x1 & 0x4 == 0,
  // so the result is 9.
  if (!(satisfiable & trigger.signals())) {
    event.result = kDoviResultFailedPrecondition;
    return event;
  }
  return std::nullopt;
}

// Maps the trap's signals to node-library trap conditions; anything not listed stays zero.
pexa::TrapConditions ConditionsFor(uint32_t signals) {
  pexa::TrapConditions conditions = {sizeof(pexa::TrapConditions), 0, 0, 0, 0};
  // Readable also wakes on a dead portal, so a reader learns when readable can no longer be met.
  if (signals & kDoviSignalReadable)
    conditions.flags |= pexa::kTrapAboveMinLocalParcels | pexa::kTrapDead;
  if (signals & kDoviSignalPeerClosed)
    conditions.flags |= pexa::kTrapPeerClosed;
  return conditions;
}

}  // namespace

void DoviTrapTrigger::AddRef() {
  const uint32_t before = ref_count_.fetch_add(1, std::memory_order_relaxed);
  // A count of 0 before the increment means the trigger is already being deleted. 0xFFFFFFFF would
  // wrap to 0. Both stop the process.
  if (before == 0 || before == 0xFFFFFFFFu)
    base::ImmediateCrash();
}

// The last reference deletes the trigger; acq_rel makes earlier writes visible to the deleting
// thread.
void DoviTrapTrigger::Release() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete this;
}

// A null handler is refused, so handler_ can be called without a check.
DoviRef<DoviTrap> DoviTrap::Create(DoviTrapEventHandler handler) {
  if (handler == nullptr)
    return nullptr;
  return AdoptDoviObject(new DoviTrap(handler));
}

DoviTrap::DoviTrap(DoviTrapEventHandler handler) : DoviObject(kTrap), handler_(handler) {}

// Drops the references still held by queued events and by the trigger map; after Close the map is
// empty.
DoviTrap::~DoviTrap() {
  for (PendingEvent& pending : pending_events_)
    pending.trigger->Release();
  for (auto& [context, trigger] : triggers_)
    trigger->Release();
}

size_t DoviTrap::trigger_count_for_testing() {
  base::AutoLock hold(lock_);
  return triggers_.size();
}

// The signals must include at least one known bit and no unknown bit; for example, 0x100 is
// refused. Portal 0 is refused as well.
pexa::Result DoviTrap::AddTrigger(uint64_t portal, uint32_t signals, uint64_t context) {
  if (portal == 0 || (signals & kKnownSignals) == 0 || (signals & ~kKnownSignals) != 0)
    return pexa::kResultInvalidArgument;
  base::AutoLock hold(lock_);
  if (closed_)
    return pexa::kResultInvalidArgument;
  if (triggers_.count(context))
    return pexa::kResultAlreadyExists;
  // The new trigger's initial reference belongs to the map. The trigger stays inactive until the
  // next Arm.
  triggers_.emplace(context, new DoviTrapTrigger(this, portal, signals, context));
  // Any change to the map resets the round-robin cursor, because erasing could invalidate it.
  next_trigger_ = triggers_.begin();
  return pexa::kResultOk;
}

pexa::Result DoviTrap::RemoveTrigger(uint64_t context) {
  base::AutoLock hold(lock_);
  auto it = triggers_.find(context);
  if (it == triggers_.end())
    return pexa::kResultNotFound;
  DoviTrapTrigger* trigger = it->second;
  triggers_.erase(it);
  next_trigger_ = triggers_.begin();
  // Clearing active makes a later firing of its node-library trap return early in
  // HandlePortalEvent.
  trigger->active = false;
  trigger->removed = true;
  const DoviTrapEvent cancelled = {sizeof(DoviTrapEvent),
                                   kDoviTrapEventFlagWithinApiCall,
                                   context,
                                   kDoviResultCancelled,
                                   0,
                                   0,
                                   0};
  // The cancellation is delivered even though removed is set; DispatchOrQueueEvent filters only
  // other results.
  DispatchOrQueueEvent(trigger, cancelled);
  // Drops the map's reference. A queued event or an armed node-library trap may still hold others.
  trigger->Release();
  return pexa::kResultOk;
}

// A room of zero with a null array is allowed: the caller then learns only the count.
pexa::Result DoviTrap::Arm(uint32_t* num_blocking_events, DoviTrapEvent* blocking_events) {
  if (num_blocking_events != nullptr && *num_blocking_events > 0 && blocking_events == nullptr)
    return pexa::kResultInvalidArgument;
  // Every record the caller offers must be at least 32 bytes before any of it is written.
  const uint32_t room = num_blocking_events ? *num_blocking_events : 0;
  for (uint32_t i = 0; i < room; ++i) {
    if (blocking_events[i].size < sizeof(DoviTrapEvent))
      return pexa::kResultInvalidArgument;
  }
  const pexa::PexaAPI& api = GetPexaAPI();
  std::vector<DoviTrapTrigger*> to_install;
  {
    base::AutoLock hold(lock_);
    if (triggers_.empty())
      return pexa::kResultNotFound;
    // Blocking events are reported from the cursor on, so that a trigger that is always
    // ready does not hide the others.
    std::vector<DoviTrapEvent> blocking;
    // Starts at the cursor and wraps once around the map, so each trigger is checked exactly once.
    auto it = next_trigger_ == triggers_.end() ? triggers_.begin() : next_trigger_;
    for (size_t n = 0; n < triggers_.size(); ++n, ++it) {
      if (it == triggers_.end())
        it = triggers_.begin();
      DoviTrapTrigger* trigger = it->second;
      pexa::PortalStatus status = {sizeof(pexa::PortalStatus)};
      // A trigger whose status cannot be read is not reported as blocking here and may still be
      // armed below.
      if (api.QueryPortalStatus(trigger->portal(), 0, nullptr, &status) != pexa::kResultOk)
        continue;
      if (std::optional<DoviTrapEvent> event = EventForStatus(*trigger, status, 0))
        blocking.push_back(*event);
    }
    if (!blocking.empty()) {
      // The next Arm starts after the first reported trigger. For example, with contexts 1 and 2
      // both ready, the next call lists 2 first.
      next_trigger_ = triggers_.upper_bound(blocking.front().trigger_context);
      for (uint32_t i = 0; i < room && i < blocking.size(); ++i)
        blocking_events[i] = blocking[i];
      // The count is the number of blocking triggers, which may exceed the room copied into the
      // array.
      if (num_blocking_events)
        *num_blocking_events = static_cast<uint32_t>(blocking.size());
      return pexa::kResultFailedPrecondition;
    }
    // Triggers that are still armed from an earlier Arm are left alone, so each has at most one
    // node-library trap.
    for (auto& [context, trigger] : triggers_) {
      if (trigger->active)
        continue;
      trigger->active = true;
      // The node library's trap holds the trigger and the trap until it fires.
      trigger->AddRef();
      // These two references are released in OnPortalTrapEvent, or just below if the install
      // fails.
      AddRef();
      to_install.push_back(trigger);
    }
  }
  // The node library is called without the lock: its trap may fire at once.
  for (DoviTrapTrigger* trigger : to_install) {
    const pexa::TrapConditions conditions = ConditionsFor(trigger->signals());
    uint32_t met = 0;
    pexa::PortalStatus status = {sizeof(pexa::PortalStatus)};
    // The trigger pointer itself is the node library's context, which OnPortalTrapEvent casts
    // back.
    const pexa::Result result =
        api.Trap(trigger->portal(), &conditions, &DoviTrap::OnPortalTrapEvent,
                 reinterpret_cast<uintptr_t>(trigger), 0, nullptr, &met, &status);
    // Installed: the references now belong to the node-library trap.
    if (result == pexa::kResultOk)
      continue;
    // Met meanwhile (or the portal is gone): deliver what the node library reported.
    if (result == pexa::kResultFailedPrecondition)
      HandlePortalEvent(trigger, 0, status);
    else
      HandlePortalEvent(trigger, pexa::kTrapRemoved, status);
    // The install failed, so no callback will come; the references taken above are dropped here.
    trigger->Release();
    Release();
  }
  return pexa::kResultOk;
}

// Runs on whatever thread the node library fires on, possibly within one of its calls.
void DoviTrap::OnPortalTrapEvent(const pexa::TrapEvent* event) {
  // The trap is reached through the trigger, and both are kept alive by the references taken at
  // Arm.
  auto* trigger = reinterpret_cast<DoviTrapTrigger*>(event->context);
  DoviTrap* trap = trigger->trap();
  trap->HandlePortalEvent(trigger, event->flags, *event->status);
  trigger->Release();
  trap->Release();
}

void DoviTrap::HandlePortalEvent(DoviTrapTrigger* trigger, uint32_t flags,
                                 const pexa::PortalStatus& status) {
  const uint32_t event_flags =
      (flags & pexa::kTrapWithinApiCall) ? kDoviTrapEventFlagWithinApiCall : 0;
  base::AutoLock hold(lock_);
  // A trigger already disarmed by removal, closing or an earlier event yields nothing, so each
  // arming gives at most one event.
  if (!trigger->active)
    return;
  trigger->active = false;
  if (flags & pexa::kTrapRemoved) {
    // The portal was closed: the trigger goes, with its cancellation.
    auto it = triggers_.find(trigger->context());
    // The pointer is compared as well, because the context may meanwhile name a different trigger
    // added after a removal.
    if (it != triggers_.end() && it->second == trigger) {
      triggers_.erase(it);
      next_trigger_ = triggers_.begin();
      trigger->removed = true;
      const DoviTrapEvent cancelled = {
          sizeof(DoviTrapEvent), event_flags, trigger->context(), kDoviResultCancelled, 0, 0, 0};
      DispatchOrQueueEvent(trigger, cancelled);
      // Drops the map's reference; the caller still holds the node-library trap's reference.
      trigger->Release();
    }
    return;
  }
  // Flags such as within-api-call pass through as the trap's own flag.
  std::optional<DoviTrapEvent> event = EventForStatus(*trigger, status, event_flags);
  if (!event) {
    // Woken for something this trigger does not watch (the node library's conditions are
    // wider): it stays armed on the next Arm.
    return;
  }
  DispatchOrQueueEvent(trigger, *event);
}

void DoviTrap::DispatchOrQueueEvent(DoviTrapTrigger* trigger, const DoviTrapEvent& event) {
  const uint32_t self = base::PlatformThread::CurrentId();
  // Re-entry from the handler on this thread: the event is queued with its own reference and
  // delivered by the running dispatch.
  if (dispatching_thread_ == self) {
    trigger->AddRef();
    pending_events_.push_back({trigger, event});
    return;
  }
  // Another thread is dispatching. Wait releases the lock, so that thread can keep queuing and
  // finish.
  while (dispatching_thread_.has_value()) {
    base::ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
    ++waiters_;
    condition_.Wait();
    --waiters_;
  }
  dispatching_thread_ = self;
  // The handler runs unlocked, so it may call back into the trap. Any such call on this thread
  // only queues.
  if (!trigger->removed || event.result == kDoviResultCancelled) {
    base::AutoUnlock unlock(lock_);
    handler_(&event);
  }
  // The loop uses an index and copies each entry, because handler calls may append to the vector
  // and reallocate it.
  for (size_t i = 0; i < pending_events_.size(); ++i) {
    const PendingEvent pending = pending_events_[i];
    if (!pending.trigger->removed || pending.event.result == kDoviResultCancelled) {
      base::AutoUnlock unlock(lock_);
      handler_(&pending.event);
    }
  }
  // The queue's references are released only after every queued event has been delivered.
  for (PendingEvent& pending : pending_events_)
    pending.trigger->Release();
  pending_events_.clear();
  dispatching_thread_.reset();
  // One waiter is woken; it rechecks dispatching_thread_ and then dispatches its own event.
  if (waiters_ > 0)
    condition_.Signal();
}

// A second Close finds an empty map and raises nothing. closed_ makes later AddTrigger calls fail.
void DoviTrap::Close() {
  base::AutoLock hold(lock_);
  closed_ = true;
  std::map<uint64_t, DoviTrapTrigger*> triggers;
  // The triggers are moved out first, so the map is already empty while the handler runs unlocked.
  triggers.swap(triggers_);
  // The cursor points into the emptied member map, not the local copy.
  next_trigger_ = triggers_.end();
  for (auto& [context, trigger] : triggers) {
    trigger->active = false;
    // A trigger already marked removed has had its cancellation and gets no second one.
    if (!trigger->removed) {
      trigger->removed = true;
      const DoviTrapEvent cancelled = {sizeof(DoviTrapEvent),
                                       kDoviTrapEventFlagWithinApiCall,
                                       context,
                                       kDoviResultCancelled,
                                       0,
                                       0,
                                       0};
      DispatchOrQueueEvent(trigger, cancelled);
    }
  }
  // The map's references are released after all cancellations are delivered, keeping each trigger
  // alive during dispatch.
  for (auto& [context, trigger] : triggers)
    trigger->Release();
}

}  // namespace dovi
