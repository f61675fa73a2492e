#include "ipc/driver/idle_give_back.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ratio>

#include "ipc/node/large_buffer_cache.h"

namespace pexa {
namespace {

using Clock = LargeBufferCache::Clock;

std::atomic<size_t> g_waits_with_deadline{0};

// Arms `timer` to run kIdleRelease after `due` (the cache's next due time): later than the
// readers, which free at `due` itself, so that while one lives the timer finds little to do.
// Nothing for a `due` of Clock::time_point::max() (nothing kept, or a pause holds).
void ArmTimer(PTP_TIMER timer, Clock::time_point due) {
  if (timer == nullptr || due == Clock::time_point::max())
    return;
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // FILETIME units.
  const int64_t left =
      std::chrono::ceil<Ticks>(due + LargeBufferCache::kIdleRelease - Clock::now()).count();
  // Negative: relative to now.
  ULARGE_INTEGER relative;
  relative.QuadPart = static_cast<ULONGLONG>(-std::max<int64_t>(left, 1));
  FILETIME when = {relative.LowPart, relative.HighPart};
  ::SetThreadpoolTimer(timer, &when, 0, 0);
}

void CALLBACK OnGiveBackTimer(PTP_CALLBACK_INSTANCE, void*, PTP_TIMER timer) {
  // Re-armed while something stays kept; once nothing is, the cache's waker arms it again.
  ArmTimer(timer, LargeBufferCache::DriveIdleRelease());
}

struct GiveBack {
  // Auto-reset; wakes one reader waiting without a deadline. Null when it could not be made.
  HANDLE event;
  // Null when it could not be made: then only readers give back.
  PTP_TIMER timer;
};

const GiveBack& GiveBackState();

// The cache's waker: called when it goes from keeping nothing due to keeping something, which
// comes due kIdleRelease from now.
void WakeGiveBack() {
  const GiveBack& state = GiveBackState();
  if (state.event != nullptr)
    ::SetEvent(state.event);
  ArmTimer(state.timer, Clock::now() + LargeBufferCache::kIdleRelease);
}

const GiveBack& GiveBackState() {
  static const GiveBack state = [] {
    const GiveBack made = {::CreateEventW(nullptr, FALSE, FALSE, nullptr),
                           ::CreateThreadpoolTimer(&OnGiveBackTimer, nullptr, nullptr)};
    LargeBufferCache::SetIdleReleaseWaker(&WakeGiveBack);
    return made;
  }();
  return state;
}

// Frees what the cache has due; how long a reader may wait: INFINITE while nothing is kept and
// the caller set no deadline.
DWORD GiveBackTimeout(Clock::time_point deadline) {
  Clock::time_point due = LargeBufferCache::DriveIdleRelease();
  if (due != Clock::time_point::max())
    g_waits_with_deadline.fetch_add(1, std::memory_order_relaxed);
  due = std::min(due, deadline);
  if (due == Clock::time_point::max())
    return INFINITE;
  const Clock::duration left = due - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<decltype(ms)>(ms, INFINITE - 1));
}

}  // namespace

void StartIdleGiveBack() {
  static const bool started = [] {
    // What was kept before the waker was set never woke anything: the timer takes it on.
    ArmTimer(GiveBackState().timer, LargeBufferCache::DriveIdleRelease());
    return true;
  }();
  (void)started;
}

DWORD WaitGivingBackIdle(DWORD count, const HANDLE* handles, Clock::time_point deadline) {
  if (count == 0 || count >= MAXIMUM_WAIT_OBJECTS)
    return WAIT_FAILED;
  StartIdleGiveBack();
  HANDLE waits[MAXIMUM_WAIT_OBJECTS];
  std::copy(handles, handles + count, waits);
  // Last, so the caller's handles come first when several are signalled.
  const HANDLE give_back = GiveBackState().event;
  const DWORD total = give_back != nullptr ? count + 1 : count;
  waits[count] = give_back;
  while (true) {
    const DWORD w = ::WaitForMultipleObjects(total, waits, FALSE, GiveBackTimeout(deadline));
    if (w == WAIT_TIMEOUT && Clock::now() >= deadline)
      return WAIT_TIMEOUT;
    if (w == WAIT_TIMEOUT || (give_back != nullptr && w == WAIT_OBJECT_0 + count))
      continue;
    return w;
  }
}

void HandIdleGiveBackOn() {
  const HANDLE give_back = GiveBackState().event;
  if (give_back != nullptr && LargeBufferCache::DriveIdleRelease() != Clock::time_point::max())
    ::SetEvent(give_back);
}

size_t IdleGiveBackWaitsWithDeadline() {
  return g_waits_with_deadline.load(std::memory_order_relaxed);
}

}  // namespace pexa
