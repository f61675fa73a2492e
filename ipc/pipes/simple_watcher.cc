/*
 * Turns the events of one trap on one portal into ready-callback tasks on the watcher's sequence.
 * Watch creates the trap and a ref-counted Context whose address is the trigger context. The trap
 * calls Context::OnTrapEvent, which posts OnHandleReady through a weak pointer, stamped with the
 * watch id current when the Context was made. OnHandleReady drops tasks whose id no longer
 * matches, runs the callback, and re-arms through ArmOrNotify under the automatic policy. Dispatch
 * trackers form a per-thread chain, which the nesting observer walks to re-arm watchers when a
 * nested run loop begins.
 */
#include "ipc/pipes/simple_watcher.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/task/common/task_annotator.h"
#include "base/trace_event/heap_profiler_allocation_context_tracker.h"
#include "ipc/pipes/entry_points.h"
#include "tracing/client/track_event.h"

namespace dovi {

// The record through which the trap's events reach the watcher: the trap's trigger holds one
// reference until its cancellation, so an event never finds it gone.
class SimpleWatcher::Context : public base::RefCountedThreadSafe<Context> {
 public:
  Context(base::WeakPtr<SimpleWatcher> watcher,
          base::ScopedRefPtr<base::SequencedTaskRunner> runner, int32_t watch_id,
          const char* handler_tag)
      : watcher_(std::move(watcher)),
        runner_(std::move(runner)),
        watch_id_(watch_id),
        handler_tag_(handler_tag) {}

  // This only posts a task; it never touches the watcher directly. On cancellation it drops the
  // reference Watch took for the trigger, after Notify has finished using the context.
  static void OnTrapEvent(const DoviTrapEvent* event) {
    auto* context = reinterpret_cast<Context*>(event->trigger_context);
    context->Notify(event->result, {event->satisfied_signals, event->satisfiable_signals});
    if (event->result == kDoviResultCancelled)
      context->Release();  // The trigger's reference.
  }

  void Notify(uint32_t result, DoviSignalsState state) {
    base::IpcHashScope ipc_context(handler_tag_);
    // The weak pointer turns the task into a no-op once the watcher is destroyed. The watch id
    // lets OnHandleReady drop events of an earlier watch.
    runner_->PostTask(FROM_HERE, base::BindOnce(&SimpleWatcher::OnHandleReady, watcher_, watch_id_,
                                                result, state));
  }

 private:
  friend class base::RefCountedThreadSafe<Context>;
  ~Context() = default;

  const base::WeakPtr<SimpleWatcher> watcher_;
  const base::ScopedRefPtr<base::SequencedTaskRunner> runner_;
  const int32_t watch_id_;
  const char* const handler_tag_;
};

// Without a runner, the current default sequenced runner is taken, so notifications run on the
// constructing sequence.
SimpleWatcher::SimpleWatcher(const char* handler_tag, ArmingPolicy policy,
                             base::ScopedRefPtr<base::SequencedTaskRunner> runner)
    : arming_policy_(policy),
      task_runner_(runner ? std::move(runner) : base::SequencedTaskRunner::GetCurrentDefault()),
      handler_tag_(handler_tag) {}

SimpleWatcher::~SimpleWatcher() {
  Cancel();
}

pexa::Result SimpleWatcher::Watch(uint64_t portal, uint32_t signals, ReadyCallback callback) {
  if (IsWatching())
    return pexa::kResultFailedPrecondition;
  // The id is bumped before anything can fail, so even a failed Watch leaves earlier watches'
  // tasks mismatched.
  ++watch_id_;
  uint64_t trap = 0;
  // The trap gets no context of its own; each event finds its Context through the trigger context
  // instead.
  pexa::Result result = DoviCreateTrap(&Context::OnTrapEvent, nullptr, &trap);
  if (result != pexa::kResultOk)
    return result;
  auto context = base::MakeRefCounted<Context>(weak_factory_.GetWeakPtr(), task_runner_, watch_id_,
                                               handler_tag_);
  // The trigger context is the Context's address as a 64-bit integer, which OnTrapEvent casts
  // back.
  result =
      DoviAddTrigger(trap, portal, signals, reinterpret_cast<uint64_t>(context.get()), nullptr);
  if (result != pexa::kResultOk) {
    // No trigger holds the Context on this path, so the local reference frees it on return.
    DoviClose(trap);
    return result;
  }
  context->AddRef();  // Held by the trigger until its cancellation.
  trap_ = trap;
  context_ = std::move(context);
  portal_ = portal;
  callback_ = std::move(callback);
  // Arming at once means a condition that is already met gets posted rather than waited for.
  if (arming_policy_ == ArmingPolicy::kAutomatic)
    ArmOrNotify();
  return pexa::kResultOk;
}

void SimpleWatcher::Cancel() {
  if (trap_ == 0)
    return;
  // Clearing context_ drops only the watcher's reference. The trigger's reference lives until its
  // cancellation event reaches OnTrapEvent.
  const uint64_t trap = std::exchange(trap_, 0);
  context_ = nullptr;
  portal_ = 0;
  callback_ = ReadyCallback();
  // Whatever the old watch still posts (its cancellation among it) finds another id.
  ++watch_id_;
  DoviClose(trap);
}

void SimpleWatcher::ArmOrNotify() {
  if (!IsWatching())
    return;
  // Room for a single blocking event, which is enough to report why arming failed.
  uint32_t num_blocking_events = 1;
  DoviTrapEvent blocking_event = {sizeof(DoviTrapEvent)};
  const pexa::Result result = DoviArmTrap(trap_, nullptr, &num_blocking_events, &blocking_event);
  // Armed, or the portal is gone and a cancellation is already on its way.
  if (result == pexa::kResultOk || result == pexa::kResultNotFound)
    return;
  uint32_t ready_result = 0;
  DoviSignalsState state;
  // Only failed precondition fills blocking_event. Any other error posts result 0 with zero
  // signals.
  if (result == pexa::kResultFailedPrecondition) {
    ready_result = blocking_event.result;
    state = {blocking_event.satisfied_signals, blocking_event.satisfiable_signals};
  }
  base::IpcHashScope ipc_context(handler_tag_);
  // The notification is posted rather than run here, so the callback never runs inside
  // ArmOrNotify's caller. It is stamped with the current watch id.
  task_runner_->PostTask(FROM_HERE,
                         base::BindOnce(&SimpleWatcher::OnHandleReady, weak_factory_.GetWeakPtr(),
                                        watch_id_, ready_result, state));
}

void SimpleWatcher::OnHandleReady(int32_t watch_id, uint32_t result, DoviSignalsState state) {
  // Drops tasks of a cancelled or replaced watch. For example, a task posted with id 1 that
  // arrives after Cancel has made the id 2 is dropped.
  if (watch_id != watch_id_)
    return;
  // Copied because clearing callback_ below, or the callback itself calling Cancel or Watch, would
  // otherwise destroy it while it runs.
  ReadyCallback callback = callback_;
  if (result == kDoviResultCancelled) {
    // The watched portal was closed: the watch is over.
    if (trap_ != 0)
      DoviClose(std::exchange(trap_, 0));
    context_ = nullptr;
    portal_ = 0;
    callback_ = ReadyCallback();
  }
  if (!callback)
    return;
  const bool push_context = base::AllocationContextTracker::capture_mode() !=
                            base::AllocationContextTracker::kCaptureModeDisabled;
  if (push_context)
    base::AllocationContextTracker::GetInstanceForCurrentThread()->PushCurrentTaskContext(
        handler_tag_);
  // A zero mask means the top-level category is off, and neither slice event is emitted.
  const uint8_t mask = lumetra::CategoryMask(lumetra::kCategoryToplevel);
  if (mask) {
    const char* tag = handler_tag_;
    lumetra::TrackEventDataSource::TraceEventWith(
        mask, lumetra::kCategoryToplevel, "SimpleWatcher::OnHandleReady", lumetra::kSliceBegin,
        [tag](lumetra::EventContext& context) {
          context.event()->BeginNestedMessage(38)->AppendString(1, tag);
        });
  }
  // The callback may destroy the watcher. Checking this weak pointer first keeps the re-arm from
  // reading freed members.
  base::WeakPtr<SimpleWatcher> alive = weak_factory_.GetWeakPtr();
  callback.Run(result, state);
  // There is no re-arm after failed precondition: the signals can never be met, so arming would
  // only report it again. Nor after cancellation, which has already ended the watch.
  if (alive && result != kDoviResultFailedPrecondition &&
      arming_policy_ == ArmingPolicy::kAutomatic && IsWatching()) {
    ArmOrNotify();
  }
  if (mask) {
    lumetra::TrackEventDataSource::TraceEventWith(mask, lumetra::kCategoryToplevel, nullptr,
                                                  lumetra::kSliceEnd,
                                                  [](lumetra::EventContext&) {});
  }
  if (push_context)
    base::AllocationContextTracker::GetInstanceForCurrentThread()->PopCurrentTaskContext();
}

// ---------------------------------------------------------------------------------------------
// Dispatch trackers and the nesting observer

namespace {
// The innermost tracker of this thread. Each tracker stores the one it replaced, so the chain
// unwinds as the trackers' scopes end.
thread_local WatcherDispatchTracker* g_innermost_watcher_dispatch = nullptr;
}  // namespace

WatcherDispatchTracker::WatcherDispatchTracker(base::WeakPtr<SimpleWatcher> watcher)
    : watcher_(std::move(watcher)), outer_(g_innermost_watcher_dispatch) {
  g_innermost_watcher_dispatch = this;
}

WatcherDispatchTracker::~WatcherDispatchTracker() {
  // Restoring outer_ relies on trackers being destroyed in reverse order of construction, as
  // scoped locals are.
  g_innermost_watcher_dispatch = outer_;
}

WatcherDispatchTracker* WatcherDispatchTracker::Innermost() {
  return g_innermost_watcher_dispatch;
}

WatcherNestingObserver::WatcherNestingObserver() {
  base::AddNestingObserverOnCurrentThread(this);
}

WatcherNestingObserver::~WatcherNestingObserver() {
  base::RemoveNestingObserverOnCurrentThread(this);
}

void WatcherNestingObserver::OnBeginNestedRunLoop() {
  for (WatcherDispatchTracker* tracker = WatcherDispatchTracker::Innermost(); tracker != nullptr;
       tracker = tracker->outer()) {
    // A tracker whose watcher is already destroyed yields null and is skipped.
    if (SimpleWatcher* watcher = tracker->watcher())
      watcher->ArmOrNotify();
  }
}

}  // namespace dovi
