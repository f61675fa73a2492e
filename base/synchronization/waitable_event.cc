#include "base/synchronization/waitable_event.h"

#include <string>

#include "base/check.h"
#include "base/crash_key.h"
#include "base/immediate_crash.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "tracing/client/track_event.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {

namespace {

// Windows waits on at most this many objects at once.
constexpr size_t kMaximumWaitObjects = MAXIMUM_WAIT_OBJECTS;
// The longest finite time-out of one Windows wait; INFINITE is one more.
constexpr DWORD kLongestFiniteWait = INFINITE - 1;
constexpr char kFlowCategoryGroup[] = "wakeup.flow,toplevel.flow";
constexpr int64_t kOneDayInMicroseconds = int64_t{86400} * 1000 * 1000;

CrashKey LastErrorCrashKey() {
  static CrashKey key = AllocateCrashKey("WaitableEvent-last_error", 32);
  return key;
}

CrashKey ResultCrashKey() {
  static CrashKey key = AllocateCrashKey("WaitableEvent-result", 32);
  return key;
}

[[noreturn]] void CrashOnFailedWait(DWORD last_error) {
  SetCrashKeyValue(LastErrorCrashKey(), std::to_string(last_error));
  ImmediateCrash();
}

// Set while this thread writes a flow event, so that an event written from inside the tracing
// code is not traced again.
thread_local bool g_in_trace = false;

// The row of the category group that every event of this file is written in.
size_t FlowCategory() {
  static const size_t index = static_cast<size_t>(
      lumetra::TrackEventCategoryRegistry::Get().GetCategoryIndex(kFlowCategoryGroup, false));
  return index;
}

uint8_t FlowCategoryState() {
  return lumetra::TrackEventCategoryRegistry::Get()
      .GetCategoryState(FlowCategory())
      .load(std::memory_order_relaxed);
}

void EmitFlowEvent(const char* name, uint64_t flow_id, bool terminating) {
  const uint8_t state = FlowCategoryState();
  if (!state || g_in_trace)
    return;
  g_in_trace = true;
  lumetra::internal::WriteInstantWithFlow(
      state, FlowCategory(), name, flow_id,
      terminating ? lumetra::FlowDirection::kEnd : lumetra::FlowDirection::kStep,
      lumetra::kInstant);
  g_in_trace = false;
}

}  // namespace

namespace internal {

DWORD WaitMillisecondsFor(TimeDelta remaining) {
  if (remaining.is_max())
    return INFINITE;
  const int64_t milliseconds = remaining.InMillisecondsRoundedUp();
  if (milliseconds <= 0)
    return 0;
  if (milliseconds > kLongestFiniteWait)
    return kLongestFiniteWait;
  return static_cast<DWORD>(milliseconds);
}

}  // namespace internal

WaitableEvent::WaitableEvent(ResetPolicy reset_policy, InitialState initial_state) {
  HANDLE event = ::CreateEventW(nullptr, reset_policy == ResetPolicy::kManual,
                                initial_state == InitialState::kSignaled, nullptr);
  if (!event)
    ImmediateCrash();
  const DWORD last_error = ::GetLastError();
  handle_.Reset(event);
  ::SetLastError(last_error);
}

WaitableEvent::WaitableEvent(OwnedHandle event_handle) : handle_(std::move(event_handle)) {
  if (!handle_.IsValid())
    ImmediateCrash();
}

WaitableEvent::~WaitableEvent() {
  if (!only_used_while_idle_ && FlowCategoryState() && IsSignaled()) {
    EmitFlowEvent("~WaitableEvent while Signaled", FlowId(), /*terminating=*/true);
  }
}

uint64_t WaitableEvent::FlowId() const {
  return lumetra::ObjectFlowId(this);
}

void WaitableEvent::Reset() {
  ::ResetEvent(handle_.Get());
}

void WaitableEvent::Signal() {
  if (!only_used_while_idle_)
    EmitFlowEvent("WaitableEvent::Signal", FlowId(), false);
  ::SetEvent(handle_.Get());
}

bool WaitableEvent::IsSignaled() {
  const DWORD result = ::WaitForSingleObject(handle_.Get(), 0);
  if (result == WAIT_OBJECT_0)
    return true;
  if (result != WAIT_TIMEOUT)
    ReportInvalidWaitableEventResult(result, ::GetLastError());
  return false;
}

void WaitableEvent::Wait(const Location& from_here) {
  TimedWait(TimeDelta::Max(), from_here);
}

bool WaitableEvent::TimedWait(TimeDelta wait_delta, const Location& from_here) {
  if (wait_delta <= TimeDelta())
    return IsSignaled();
  if (only_used_while_idle_)
    return TimedWaitImpl(wait_delta);

  // An event that is already signaled never enters the blocking machinery.
  if (IsSignaled())
    return true;
  ScopedBlockingCallWithBaseSyncPrimitives scoped_blocking_call(from_here,
                                                                BlockingType::kWillBlock);
  const bool signaled = TimedWaitImpl(wait_delta);
  if (signaled)
    EmitFlowEvent("WaitableEvent::Wait Complete", FlowId(), /*terminating=*/true);
  return signaled;
}

bool WaitableEvent::TimedWaitImpl(TimeDelta wait_delta) {
  if (wait_delta.is_min()) {
    // Adding minus infinity to a tick value of plus infinity ends the process.
    (void)(TimeTicksNow() + wait_delta);
    return false;
  }
  const TimeTicks deadline = wait_delta.is_max() ? TimeTicks::Max() : TimeTicksNow() + wait_delta;
  TimeDelta remaining = wait_delta;
  for (;;) {
    const DWORD result =
        ::WaitForSingleObject(handle_.Get(), internal::WaitMillisecondsFor(remaining));
    if (result == WAIT_OBJECT_0)
      return true;
    if (result == WAIT_FAILED)
      CrashOnFailedWait(::GetLastError());
    if (result != WAIT_TIMEOUT)
      ReportInvalidWaitableEventResult(result, ::GetLastError());

    const TimeTicks now = TimeTicksNow();
    if (wait_delta.is_max()) {
      if (now.is_max())
        return false;
      remaining = TimeTicks::Max() - now;
      continue;
    }
    remaining = deadline - now;
    if (remaining <= TimeDelta())
      return false;
  }
}

// static
size_t WaitableEvent::WaitMany(WaitableEvent** events, size_t count) {
  ScopedBlockingCallWithBaseSyncPrimitives scoped_blocking_call(
      Location("WaitMany", "..\\..\\base\\synchronization\\waitable_event.cc", 85),
      BlockingType::kMayBlock);
  if (count == 0 || count > kMaximumWaitObjects)
    ImmediateCrash();

  HANDLE handles[kMaximumWaitObjects];
  for (size_t i = 0; i < count; ++i)
    handles[i] = events[i]->handle();
  const DWORD result =
      ::WaitForMultipleObjects(static_cast<DWORD>(count), handles, FALSE, INFINITE);

  size_t index;
  if (result < WAIT_OBJECT_0 + count) {
    index = result - WAIT_OBJECT_0;
  } else if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) {
    // Only an adopted handle of another kind can be abandoned; the wait still ended on it, so
    // its own index is the answer, never that of an event that was not signaled.
    ReportInvalidWaitableEventResult(result, ::GetLastError());
    index = result - WAIT_ABANDONED_0;
  } else {
    // A failed infinite wait cannot be answered with any index.
    CrashOnFailedWait(::GetLastError());
  }

  if (!events[index]->only_used_while_idle_) {
    EmitFlowEvent("WaitableEvent::WaitMany Complete", events[index]->FlowId(), true);
  }
  return index;
}

void ReportInvalidWaitableEventResult(DWORD result, DWORD last_error) {
  ScopedCrashKey result_key(ResultCrashKey(), std::to_string(result));
  ScopedCrashKey last_error_key(LastErrorCrashKey(), std::to_string(last_error));
  DumpWithoutCrashing(Location("ReportInvalidWaitableEventResult",
                               "..\\..\\base\\synchronization\\waitable_event_win.cc", 42),
                      kOneDayInMicroseconds);
}

}  // namespace base
