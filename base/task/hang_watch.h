// Hang watching: a thread watched for hangs holds a `HangWatchState` whose state word carries
// its deadline. A wait that is expected to last (for example a blocking wait that is allowed
// outside a blocking scope) excuses itself with `ExcuseWaitFromHangWatch`, so the ongoing wait
// is not reported as a hang.
//
// Thread-safety: the state is installed per thread; its word is atomic so a watcher thread can
// read it.

#ifndef BASE_TASK_HANG_WATCH_H_
#define BASE_TASK_HANG_WATCH_H_

#include <atomic>
#include <cstdint>

namespace base {

class HangWatchState {
 public:
  // Bit of the state word that marks the current deadline as excused.
  static constexpr uint64_t kIgnoreCurrentDeadlineBit = uint64_t{1} << 62;

  // `refresh` (may be null) is called before the deadline is excused, so the owner can bring
  // the state word up to date.
  explicit HangWatchState(void (*refresh)(HangWatchState*) = nullptr) : refresh_(refresh) {}
  HangWatchState(const HangWatchState&) = delete;
  HangWatchState& operator=(const HangWatchState&) = delete;

  std::atomic<uint64_t>& word() { return word_; }
  void Refresh() {
    if (refresh_) refresh_(this);
  }

 private:
  void (*const refresh_)(HangWatchState*);
  std::atomic<uint64_t> word_{0};
};

// Installs `state` as the calling thread's hang-watch state (null: the thread is not watched).
void SetHangWatchStateForCurrentThread(HangWatchState* state);

// When the calling thread is watched, refreshes its state and marks the current deadline as
// excused; otherwise does nothing.
void ExcuseWaitFromHangWatch();

}  // namespace base

#endif  // BASE_TASK_HANG_WATCH_H_
