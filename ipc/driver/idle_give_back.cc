#include "ipc/driver/idle_give_back.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "ipc/node/large_buffer_cache.h"

namespace pexa {
namespace {

using Clock = LargeBufferCache::Clock;

std::atomic<size_t> g_waits_with_deadline{0};

// Null when it could not be made: readers then only see what they wait for with a deadline.
HANDLE GiveBackEvent() {
  static const HANDLE event = [] {
    const HANDLE created = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (created != nullptr)
      LargeBufferCache::SetIdleReleaseWaker([] { ::SetEvent(GiveBackEvent()); });
    return created;
  }();
  return event;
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

DWORD WaitGivingBackIdle(DWORD count, const HANDLE* handles, Clock::time_point deadline) {
  if (count == 0 || count >= MAXIMUM_WAIT_OBJECTS)
    return WAIT_FAILED;
  HANDLE waits[MAXIMUM_WAIT_OBJECTS];
  std::copy(handles, handles + count, waits);
  // Last, so the caller's handles come first when several are signalled.
  const HANDLE give_back = GiveBackEvent();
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
  const HANDLE give_back = GiveBackEvent();
  if (give_back != nullptr && LargeBufferCache::DriveIdleRelease() != Clock::time_point::max())
    ::SetEvent(give_back);
}

size_t IdleGiveBackWaitsWithDeadline() {
  return g_waits_with_deadline.load(std::memory_order_relaxed);
}

}  // namespace pexa
