// File: ipc/pipes/trap.h
// DoviTrap: tells a client when the signals of watched portals change. The client adds
// triggers (a portal, the signals it waits for and a context value), arms the trap, and its
// handler receives a DoviTrapEvent when a trigger's signals are met, when they can no longer
// be met, or when the trigger is removed (its portal closed, or the trap closed).
//
// Delivery is the delicate part. Events may be raised on any thread, but for one trap the
// handler never runs on two threads at once, is never re-entered from inside itself, and sees
// the events that arise while it runs, in order, right after it returns: one thread at a time
// dispatches, events raised on that thread are queued and delivered by the same dispatch, and
// other threads wait their turn on a condition variable.
//
//   auto trap = DoviTrap::Create(&OnEvent);
//   trap->AddTrigger(portal, kDoviSignalReadable, /*context=*/1);
//   uint32_t count = 1; DoviTrapEvent blocking[1] = {{sizeof(DoviTrapEvent)}};
//   trap->Arm(&count, blocking);  // 0: armed; 9: already met (see `blocking`)
//
// Thread-safety: every operation may be called from any thread; the trap's lock guards its
// triggers, pending events and dispatch state, and the handler always runs without it.
#ifndef IPC_PIPES_TRAP_H_
#define IPC_PIPES_TRAP_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

#include "absl/container/inlined_vector.h"

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "ipc/pipes/object.h"

namespace dovi {

// Signals of a watched portal.
inline constexpr uint32_t kDoviSignalReadable = 0x1;
inline constexpr uint32_t kDoviSignalPeerClosed = 0x4;

// Results carried by trap events (the node library's codes, plus 1).
inline constexpr uint32_t kDoviResultOk = 0;
inline constexpr uint32_t kDoviResultCancelled = 1;
inline constexpr uint32_t kDoviResultFailedPrecondition = 9;

// Raised from within an entry-point call on the raising thread.
inline constexpr uint32_t kDoviTrapEventFlagWithinApiCall = 0x1;

struct DoviTrapEvent {
  uint32_t size;
  uint32_t flags;
  uint64_t trigger_context;
  uint32_t result;
  uint32_t satisfied_signals;
  uint32_t satisfiable_signals;
  uint32_t reserved;
};
static_assert(sizeof(DoviTrapEvent) == 32, "the record handlers read");

using DoviTrapEventHandler = void (*)(const DoviTrapEvent* event);

class DoviTrap;

// One watched portal of a trap.
class DoviTrapTrigger {
 public:
  DoviTrapTrigger(DoviTrap* trap, uint64_t portal, uint32_t signals, uint64_t context)
      : trap_(trap), portal_(portal), signals_(signals), context_(context) {}
  DoviTrapTrigger(const DoviTrapTrigger&) = delete;
  DoviTrapTrigger& operator=(const DoviTrapTrigger&) = delete;

  // A count that would overflow stops the process.
  void AddRef();
  void Release();

  DoviTrap* trap() const { return trap_; }
  uint64_t context() const { return context_; }
  uint64_t portal() const { return portal_; }
  uint32_t signals() const { return signals_; }
  // Set while the trigger is armed (guarded by the trap's lock).
  bool active = false;
  // Set once the trigger is gone: only its cancellation is still delivered.
  bool removed = false;

 private:
  std::atomic<uint32_t> ref_count_{1};
  // The trap the trigger belongs to (an armed trigger's node-library trap holds a reference to
  // it), and the watched portal (a node-library handle the trigger does not own).
  DoviTrap* const trap_;
  const uint64_t portal_;
  const uint32_t signals_;
  const uint64_t context_;
};

class DoviTrap final : public DoviObject {
 public:
  struct PendingEvent {
    DoviTrapTrigger* trigger;  // One reference held.
    DoviTrapEvent event;
  };
  using PendingEvents = absl::InlinedVector<PendingEvent, 4>;

  static DoviRef<DoviTrap> Create(DoviTrapEventHandler handler);

  // Watches `portal` (a node-library portal) for `signals` (readable, peer closed) under
  // `context`. 6 when the context is taken, 3 for no known signal or a closed trap.
  pexa::Result AddTrigger(uint64_t portal, uint32_t signals, uint64_t context);
  // Removes the trigger of `context` with a cancellation event; 5 when there is none.
  pexa::Result RemoveTrigger(uint64_t context);
  // Arms every trigger. 0 when armed; 5 without triggers; 9 when some trigger's signals are
  // met or can no longer be met: up to `*num_blocking_events` of those events go to
  // `blocking_events` (each record's size must be 32) and the count becomes their number.
  pexa::Result Arm(uint32_t* num_blocking_events, DoviTrapEvent* blocking_events);

  // Delivers `event` of `trigger`; called with the lock held, returns with it held. From
  // within a dispatch on this thread the event is queued for that dispatch; otherwise this
  // thread waits for any other dispatch to end, then dispatches itself.
  void DispatchOrQueueEvent(DoviTrapTrigger* trigger, const DoviTrapEvent& event);

  // Cancels every trigger, in context order, once each.
  void Close() override;

  base::Lock& lock_for_testing() { return lock_; }
  const PendingEvents& pending_events_for_testing() const { return pending_events_; }
  size_t trigger_count_for_testing();

 private:
  explicit DoviTrap(DoviTrapEventHandler handler);
  ~DoviTrap() override;

  // The node library's trap handler: turns its event into this trap's event.
  static void OnPortalTrapEvent(const pexa::TrapEvent* event);
  void HandlePortalEvent(DoviTrapTrigger* trigger, uint32_t flags,
                         const pexa::PortalStatus& status);

  const DoviTrapEventHandler handler_;
  base::Lock lock_;
  base::ConditionVariable condition_{&lock_};
  int32_t waiters_ = 0;
  std::optional<uint32_t> dispatching_thread_;
  std::map<uint64_t, DoviTrapTrigger*> triggers_;  // One reference each.
  std::map<uint64_t, DoviTrapTrigger*>::iterator next_trigger_ = triggers_.end();
  PendingEvents pending_events_;
  bool closed_ = false;
};

}  // namespace dovi

#endif  // IPC_PIPES_TRAP_H_
