#include "base/task/hang_watch.h"

namespace base {

namespace {
thread_local HangWatchState* g_hang_watch_state = nullptr;
}  // namespace

void SetHangWatchStateForCurrentThread(HangWatchState* state) {
  g_hang_watch_state = state;
}

void ExcuseWaitFromHangWatch() {
  HangWatchState* state = g_hang_watch_state;
  if (!state) return;
  state->Refresh();
  state->word().fetch_or(HangWatchState::kIgnoreCurrentDeadlineBit, std::memory_order_relaxed);
}

}  // namespace base
