// Hang watching, the thread side. A thread registered with the process-wide HangWatchRegistry
// keeps a deadline word; HangWatchScope sets a deadline around a unit of work (and restores the
// previous one), so that a watcher can notice a thread that overruns it.
// IgnoreCurrentHangExpectations excuses the current unit (a wait of any length may follow).
// In this program no registry exists: registration yields an empty closure runner and every
// scope is a no-op.
//
//   HangWatchScope scope(TimeDelta::FromSeconds(10));
//   RunBatchOfWork();
//
// Thread-safety: a thread changes only its own word; the watcher sets the block flag
// concurrently. The registry's list is guarded by its lock.

#ifndef BASE_TASK_HANG_WATCH_H_
#define BASE_TASK_HANG_WATCH_H_

#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/closure_runner_scope.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

enum class HangThreadType : int32_t {
  kMainThread = 0,
  kIoThread = 1,
  kThreadPoolThread = 2,
  kOtherThread = 3,
};

// One watched thread's deadline word: bits 0-55 the deadline in TimeTicks microseconds (all
// ones: none), bit 62 the ignore flag (survives deadline changes), bit 63 the block flag (set
// by the watcher while it captures the thread; every deadline change clears it).
class HangDeadlineWord {
 public:
  static constexpr uint64_t kDeadlineMask = (uint64_t{1} << 56) - 1;
  static constexpr uint64_t kIgnoreFlag = uint64_t{1} << 62;
  static constexpr uint64_t kBlockFlag = uint64_t{1} << 63;
  static constexpr uint64_t kNoDeadline = kDeadlineMask;

  uint64_t Load() const { return word_.load(std::memory_order_acquire); }
  void Store(uint64_t word) { word_.store(word, std::memory_order_release); }
  void SetFlags(uint64_t flags) { word_.fetch_or(flags, std::memory_order_acq_rel); }
  void ClearFlags(uint64_t flags) { word_.fetch_and(~flags, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> word_{kNoDeadline};
};

// A registered thread's hang state; the registry owns it, the thread reaches it through a
// thread-local slot.
class ThreadHangState {
 public:
  explicit ThreadHangState(HangThreadType type);
  ThreadHangState(const ThreadHangState&) = delete;
  ThreadHangState& operator=(const ThreadHangState&) = delete;
  // Restores the thread's slot.
  ~ThreadHangState();

  // The calling thread's state, or null.
  static ThreadHangState* Current();

  HangDeadlineWord& deadline() { return deadline_; }
  // Run before each change of the word (tests).
  void set_test_hook(RepeatingClosure hook) { test_hook_ = std::move(hook); }
  void RunTestHook() {
    if (!test_hook_.is_null())
      test_hook_.Run();
  }
  int32_t thread_id() const { return thread_id_; }
  int32_t nesting_level() const { return nesting_level_; }
  HangThreadType thread_type() const { return thread_type_; }

 private:
  friend class HangWatchScope;
  ThreadHangState* const previous_;
  HangDeadlineWord deadline_;
  RepeatingClosure test_hook_;
  const int32_t thread_id_;
  int32_t nesting_level_ = 0;
  const HangThreadType thread_type_;
};

// The process-wide registry of watched threads. None exists in this program.
class HangWatchRegistry {
 public:
  HangWatchRegistry();
  HangWatchRegistry(const HangWatchRegistry&) = delete;
  HangWatchRegistry& operator=(const HangWatchRegistry&) = delete;
  ~HangWatchRegistry();

  // The installed registry, or null.
  static HangWatchRegistry* Get();
  // Installs `registry` (null removes it) for a watcher or a test.
  static void SetInstance(HangWatchRegistry* registry);

  // Registers the calling thread (needs the process's feature list); the returned runner
  // unregisters it. A type that is not watched gets a runner that does nothing.
  ClosureRunnerScope RegisterThread(HangThreadType type);
  // Ends the process when the calling thread is not registered.
  void UnregisterThread();

  Lock& capture_lock() { return capture_lock_; }
  bool capture_in_progress() const { return capture_in_progress_.load(); }
  void set_capture_in_progress(bool in_progress) { capture_in_progress_ = in_progress; }
  size_t registered_count();

 private:
  Lock lock_;
  std::vector<std::unique_ptr<ThreadHangState>> states_;
  Lock capture_lock_;
  std::atomic<bool> capture_in_progress_{false};
};

// Process-wide settings: whether scopes set deadlines, and each thread type's log level (0:
// not watched). Nothing in the program sets them; a watcher (or a test) does.
void SetHangWatchingSettings(bool enabled, const std::array<int32_t, 4>& log_levels);

// Registers the calling thread when a registry exists; otherwise an empty runner.
ClosureRunnerScope RegisterThreadForHangWatching(HangThreadType type);
// Whether the thread pool's workers are watched.
bool ThreadPoolHangWatchingEnabled();
// Sets the ignore flag of the calling thread's state, if it has one; it stays until the
// outermost scope ends.
void IgnoreCurrentHangExpectations();

// Sets the calling thread's deadline to now + timeout for the scope's life.
class HangWatchScope {
 public:
  explicit HangWatchScope(TimeDelta timeout);
  HangWatchScope(const HangWatchScope&) = delete;
  HangWatchScope& operator=(const HangWatchScope&) = delete;
  ~HangWatchScope();

  bool took_effect() const { return took_effect_; }

 private:
  bool took_effect_ = true;
  uint64_t previous_deadline_ = 0;
  bool restore_ignore_on_exit_ = false;
};

}  // namespace base

#endif  // BASE_TASK_HANG_WATCH_H_
