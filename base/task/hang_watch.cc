/*
 * Keeps a deadline word for each watched thread, for a watcher to check. A ThreadHangState
 * installs itself in a thread-local slot and chains to the state it replaced, and the process-wide
 * registry owns the states of registered threads. HangWatchScope writes now + timeout into the
 * calling thread's word and restores the previous deadline on exit. It also carries the ignore
 * flag through nested scopes. The process-wide settings decide whether scopes take effect and
 * which thread types get registered.
 */
#include "base/task/hang_watch.h"

#include <windows.h>

#include <algorithm>

#include "base/bind.h"
#include "base/check.h"
#include "base/feature_list.h"

namespace base {

namespace {

// Holds only the innermost state; each state's previous_ links to the one it hid, so the states
// form a stack per thread.
thread_local ThreadHangState* g_thread_state = nullptr;
// The release store pairs with the acquire load in Get, so a thread that sees the pointer also
// sees the constructed registry.
std::atomic<HangWatchRegistry*> g_registry{nullptr};

struct HangWatchSettings {
  std::atomic<bool> enabled{false};
  std::array<std::atomic<int32_t>, 4> log_levels{};
};

HangWatchSettings& Settings() {
  static HangWatchSettings settings;
  return settings;
}

}  // namespace

ThreadHangState::ThreadHangState(HangThreadType type)
    : previous_(g_thread_state),
      thread_id_(static_cast<int32_t>(::GetCurrentThreadId())),
      thread_type_(type) {
  g_thread_state = this;
}

ThreadHangState::~ThreadHangState() {
  // Only the state now in the slot restores it; a state destroyed out of order leaves the slot
  // alone.
  if (g_thread_state == this)
    g_thread_state = previous_;
}

// static
ThreadHangState* ThreadHangState::Current() {
  return g_thread_state;
}

HangWatchRegistry::HangWatchRegistry() = default;
HangWatchRegistry::~HangWatchRegistry() = default;

// static
HangWatchRegistry* HangWatchRegistry::Get() {
  return g_registry.load(std::memory_order_acquire);
}

// static
void HangWatchRegistry::SetInstance(HangWatchRegistry* registry) {
  g_registry.store(registry, std::memory_order_release);
}

ClosureRunnerScope HangWatchRegistry::RegisterThread(HangThreadType type) {
  AutoLock hold(lock_);
  CHECK(FeatureList::GetInstance());
  const int32_t level = Settings().log_levels[static_cast<size_t>(type)].load();
  // A level of zero or below means the type is not watched: no state is created, and the runner
  // does nothing.
  if (level <= 0)
    return ClosureRunnerScope(DoNothing());
  // The state's constructor runs on the calling thread, so it fills that thread's slot.
  states_.push_back(std::make_unique<ThreadHangState>(type));
  return ClosureRunnerScope(BindOnce(&HangWatchRegistry::UnregisterThread, this));
}

void HangWatchRegistry::UnregisterThread() {
  AutoLock hold(lock_);
  // Finds the state through the thread-local slot, so this must run on the thread that registered;
  // with no match the CHECK ends the process.
  ThreadHangState* const current = g_thread_state;
  auto it = std::find_if(states_.begin(), states_.end(),
                         [&](const auto& state) { return state.get() == current; });
  CHECK(current && it != states_.end());
  states_.erase(it);  // The state's destructor restores the thread's slot.
}

size_t HangWatchRegistry::registered_count() {
  AutoLock hold(lock_);
  return states_.size();
}

void SetHangWatchingSettings(bool enabled, const std::array<int32_t, 4>& log_levels) {
  HangWatchSettings& settings = Settings();
  settings.enabled = enabled;
  for (size_t i = 0; i < log_levels.size(); ++i)
    settings.log_levels[i] = log_levels[i];
}

ClosureRunnerScope RegisterThreadForHangWatching(HangThreadType type) {
  HangWatchRegistry* const registry = HangWatchRegistry::Get();
  if (!registry)
    return ClosureRunnerScope();
  return registry->RegisterThread(type);
}

bool ThreadPoolHangWatchingEnabled() {
  return Settings().log_levels[static_cast<size_t>(HangThreadType::kThreadPoolThread)].load() != 0;
}

void IgnoreCurrentHangExpectations() {
  ThreadHangState* const state = g_thread_state;
  if (!state)
    return;
  state->RunTestHook();
  state->deadline().SetFlags(HangDeadlineWord::kIgnoreFlag);
}

HangWatchScope::HangWatchScope(TimeDelta timeout) {
  ThreadHangState* const state = g_thread_state;
  if (!Settings().enabled.load() || !state) {
    took_effect_ = false;
    return;
  }
  const uint64_t old = state->deadline().Load();
  // Only the deadline bits are kept for restoring; the flags are taken from the live word on exit.
  previous_deadline_ = old & HangDeadlineWord::kDeadlineMask;
  const TimeTicks deadline = TimeTicks::Now() + timeout;
  state->RunTestHook();
  // Example: now 5 s and timeout 10 s give a deadline of 15,000,000 microseconds. Store replaces
  // the whole word, so a block flag is dropped and the ignore flag is carried over.
  state->deadline().Store(
      (static_cast<uint64_t>(deadline.ToInternalValue()) & HangDeadlineWord::kDeadlineMask) |
      (old & HangDeadlineWord::kIgnoreFlag));
  ++state->nesting_level_;
  // An inherited ignore flag is lifted for this scope and put back when it exits.
  if (old & HangDeadlineWord::kIgnoreFlag) {
    // Hangs inside this new scope are watched again.
    state->RunTestHook();
    state->deadline().ClearFlags(HangDeadlineWord::kIgnoreFlag);
    restore_ignore_on_exit_ = true;
  }
}

HangWatchScope::~HangWatchScope() {
  ThreadHangState* const state = g_thread_state;
  if (!took_effect_ || !state)
    return;
  HangWatchRegistry* const registry = HangWatchRegistry::Get();
  // Taking the capture lock blocks while the watcher holds it; the lock is released at once, so
  // this only waits for the capture to end.
  if ((state->deadline().Load() & HangDeadlineWord::kBlockFlag) && registry &&
      registry->capture_in_progress()) {
    // Wait for the capture to end: the thread must not run on while it is captured.
    AutoLock wait_for_capture(registry->capture_lock());
  }
  // The outermost scope drops any ignore flag, so an ignore lasts at most until the outermost
  // scope ends.
  if (state->nesting_level_ == 1) {
    state->RunTestHook();
    state->deadline().ClearFlags(HangDeadlineWord::kIgnoreFlag);
  } else if (restore_ignore_on_exit_) {
    state->RunTestHook();
    state->deadline().SetFlags(HangDeadlineWord::kIgnoreFlag);
  }
  state->RunTestHook();
  // The previous deadline comes back with the current ignore flag, which the branch above has just
  // set.
  state->deadline().Store(previous_deadline_ |
                          (state->deadline().Load() & HangDeadlineWord::kIgnoreFlag));
  --state->nesting_level_;
}

}  // namespace base
