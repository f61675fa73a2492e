/*
 * The tick source starts as the selector. On first use it picks the performance-counter reader or
 * the rollover-protected millisecond reader, publishes that choice and returns its first reading.
 * Every later call goes straight to the chosen function. Concurrent first readers may each run the
 * selection.
 */
#include "base/time/allocator_tick_clock.h"

#include <windows.h>

#include <atomic>

#include "base/cpu.h"
#include "base/time/internal/clock_internal.h"
#include "base/time/winmm_interface.h"

namespace base {

namespace {

using AllocatorTicksFunction = TimeTicks (*)();

TimeTicks SelectAllocatorTickClock();

std::atomic<AllocatorTicksFunction> g_allocator_tick_source{&SelectAllocatorTickClock};
// Stored before the source is published with release ordering, so a reader that acquires the
// counter function also sees the frequency.
std::atomic<int64_t> g_allocator_qpc_frequency{0};
std::atomic<uint32_t> g_allocator_rollover_state{0};

TimeTicks AllocatorQpcTicksNow() {
  LARGE_INTEGER count;
  ::QueryPerformanceCounter(&count);
  return TimeTicks::FromInternalValue(internal::QpcToMicroseconds(
      count.QuadPart, g_allocator_qpc_frequency.load(std::memory_order_relaxed)));
}

TimeTicks AllocatorRolloverProtectedTickNow() {
  return internal::RolloverProtectedNow(g_allocator_rollover_state,
                                        [] { return GetWinmmApi().TimeGetTime(); });
}

TimeTicks SelectAllocatorTickClock() {
  LARGE_INTEGER frequency;
  // A failed query counts as frequency 0, which forces the millisecond clock.
  if (!::QueryPerformanceFrequency(&frequency))
    frequency.QuadPart = 0;
  const bool use_qpc =
      frequency.QuadPart > 0 && GetCompactCpuInfo().has_non_stop_time_stamp_counter();
  g_allocator_qpc_frequency.store(frequency.QuadPart, std::memory_order_relaxed);
  const AllocatorTicksFunction chosen =
      use_qpc ? &AllocatorQpcTicksNow : &AllocatorRolloverProtectedTickNow;
  g_allocator_tick_source.store(chosen, std::memory_order_release);
  return chosen();
}

}  // namespace

TimeTicks AllocatorTicksNow() {
  return g_allocator_tick_source.load(std::memory_order_acquire)();
}

bool AllocatorTicksAreHighResolution() {
  AllocatorTicksFunction source = g_allocator_tick_source.load(std::memory_order_acquire);
  // Selection runs here if no reading has happened yet, so the answer names the source actually
  // used.
  if (source == &SelectAllocatorTickClock) {
    SelectAllocatorTickClock();
    source = g_allocator_tick_source.load(std::memory_order_acquire);
  }
  return source == &AllocatorQpcTicksNow;
}

}  // namespace base
