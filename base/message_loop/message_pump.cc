/*
 * Holds the process-wide pump settings and the base MessagePump behaviour. Create picks the pump
 * class from the type, with a test override for the UI pump. The leeway word packs wake-up
 * alignment into bit 0 and the leeway in milliseconds above it; GetTaskLeeway and
 * AdjustDelayedRunTime read it, and the test setters swap it. ScopedWorkItem pairs a delegate's
 * begin and end of one native work item.
 */
#include "base/message_loop/message_pump.h"

#include <atomic>

#include "base/check.h"
#include "base/message_loop/current_thread.h"
#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_win.h"

namespace base {

namespace {

// Bit 0: wake-up alignment enabled. Bits 1..63: the leeway in milliseconds. Alignment off and
// 16 ms unless a test changes it.
std::atomic<uint64_t> g_task_leeway_word{uint64_t{16} << 1};

// Null selects the regular MessagePumpForUI; it is set only through
// OverrideUiPumpFactoryForTesting.
std::atomic<MessagePump::UiPumpFactory> g_ui_pump_factory{nullptr};

bool AlignWakeUps() {
  return (g_task_leeway_word.load(std::memory_order_relaxed) & 1) != 0;
}

}  // namespace

MessagePump::MessagePump() = default;
MessagePump::~MessagePump() = default;

// static
std::unique_ptr<MessagePump> MessagePump::Create(MessagePumpType type) {
  switch (type) {
    case MessagePumpType::kUi:
      if (UiPumpFactory factory = g_ui_pump_factory.load(std::memory_order_relaxed))
        return factory();
      return std::make_unique<MessagePumpForUI>();
    case MessagePumpType::kIo:
      return std::make_unique<MessagePumpForIO>();
    case MessagePumpType::kCustom:
      // NOTREACHED ends the process, so there is no fall-through into the default pump.
      NOTREACHED();  // Custom pumps come from the thread creator's factory.
    case MessagePumpType::kDefault:
      return std::make_unique<MessagePumpDefault>();
  }
  NOTREACHED();
}

// static
void MessagePump::OverrideUiPumpFactoryForTesting(UiPumpFactory factory) {
  g_ui_pump_factory.store(factory, std::memory_order_relaxed);
}

TimeTicks MessagePump::AdjustDelayedRunTime(TimeTicks earliest_time, TimeTicks /*run_time*/,
                                            TimeTicks latest_time) {
  const TimeDelta leeway = GetTaskLeewayForCurrentThread();
  // Leeways of 16 ms or less are never aligned, even with alignment on.
  if (!AlignWakeUps() || leeway <= TimeDelta::FromMilliseconds(16))
    return earliest_time;
  // The next multiple of the leeway at or after earliest_time, counting from time 0.
  const int64_t earliest = earliest_time.ToInternalValue();
  const int64_t negated = time_internal::Negate(earliest);
  TimeDelta offset;
  // When the negation lands on an int64 limit, the offset is Max, and latest_time then bounds the
  // result.
  if (negated == time_internal::kInt64Max || negated == time_internal::kInt64Min) {
    offset = TimeDelta::Max();
  } else {
    // Example with a 50 ms leeway: earliest 1,234,567 us gives -1,234,567 % 50,000 = -34,567 in
    // C++, and because earliest is positive the leeway is added, so offset 15,433 and result
    // 1,250,000; earliest -1,234,567 gives remainder 34,567 as the offset and result -1,200,000.
    offset = TimeDelta::FromMicroseconds(negated % leeway.InMicroseconds());
    if (!offset.is_zero() && earliest > 0)
      offset += leeway;
  }
  const TimeTicks aligned = earliest_time + offset;
  return aligned < latest_time ? aligned : latest_time;
}

bool MessagePump::HandleNestedNativeLoop(bool /*application_tasks_desired*/) {
  return false;
}

IoWatcher* MessagePump::CreateIoWatcher() {
  // Made once per pump, and only when the calling thread's record says IO; later calls return the
  // same watcher.
  if (!io_watcher_ && CurrentThreadIsIo())
    io_watcher_ = std::make_unique<IoWatcher>();
  return io_watcher_.get();
}

ScopedWorkItem::ScopedWorkItem(MessagePumpDelegate* delegate) : delegate_(delegate) {
  delegate_->OnBeginWorkItem();
  // The depth is read after OnBeginWorkItem, and that same value is handed back at the end.
  run_depth_ = delegate_->RunDepth();
}

ScopedWorkItem::~ScopedWorkItem() {
  delegate_->OnEndWorkItem(run_depth_);
}

TimeDelta GetTaskLeeway() {
  const uint64_t ms = g_task_leeway_word.load(std::memory_order_relaxed) >> 1;
  // Above this, ms * 1000 would overflow int64, so the leeway saturates to Max.
  if (ms > static_cast<uint64_t>(time_internal::kInt64Max / 1000))
    return TimeDelta::Max();
  return TimeDelta::FromMicroseconds(static_cast<int64_t>(ms) * 1000);
}

TimeDelta GetTaskLeewayForCurrentThread() {
  return GetTaskLeeway();
}

namespace internal {

uint64_t SetTaskLeewayWordForTesting(bool align_wake_ups, uint64_t leeway_ms) {
  // For example, alignment on with 50 ms stores (50 << 1) | 1 = 101; the default word is 16 << 1 =
  // 32.
  return g_task_leeway_word.exchange((leeway_ms << 1) | (align_wake_ups ? 1 : 0));
}

void RestoreTaskLeewayWordForTesting(uint64_t word) {
  g_task_leeway_word.store(word);
}

}  // namespace internal

}  // namespace base
