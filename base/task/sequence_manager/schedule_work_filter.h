// ScheduleWorkFilter: decides, for each request to wake a thread controller's message pump,
// whether the pump must really be asked (ScheduleNow) or whether a running or pending work
// callback will see the work anyway (NotNeeded). Requests made before the controller is bound
// to its thread are remembered and answered at binding.
//
// WorkUnitCounter: a per-thread counter the controller advances at every unit of work.
//
// Thread-safety: OnWorkRequested may be called from any thread; everything else on the bound
// thread. The state is one atomic word changed only by single read-modify-write operations.

#ifndef BASE_TASK_SEQUENCE_MANAGER_SCHEDULE_WORK_FILTER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SCHEDULE_WORK_FILTER_H_

#include <stdint.h>

#include <atomic>

#include "base/scoped_refptr.h"
#include "base/task/sequence_manager/thread_binding.h"

namespace base::sequence_manager::internal {

enum class ScheduleDecision : int32_t { kScheduleNow = 0, kNotNeeded = 1 };

class ScheduleWorkFilter {
 public:
  // State flags and the named states made of them.
  static constexpr uint32_t kInWork = 1;
  static constexpr uint32_t kPending = 2;
  static constexpr uint32_t kBound = 4;
  static constexpr uint32_t kIdle = kBound;
  static constexpr uint32_t kWorkPending = kPending | kBound;
  static constexpr uint32_t kInWorkState = kInWork | kBound;

  explicit ScheduleWorkFilter(ScopedRefPtr<ThreadBinding> thread_binding);
  ScheduleWorkFilter(const ScheduleWorkFilter&) = delete;
  ScheduleWorkFilter& operator=(const ScheduleWorkFilter&) = delete;
  ~ScheduleWorkFilter();

  // Marks the filter bound; ScheduleNow when work was requested before.
  ScheduleDecision BindToCurrentThread();
  // A new work request (any thread); ScheduleNow only when bound and idle.
  ScheduleDecision OnWorkRequested();
  // A changed delayed wake-up; ScheduleNow only when bound and idle.
  ScheduleDecision OnDelayedWorkRequested();
  // The work callback began (or is about to check for more work); clears pending requests.
  void OnWorkStarted();
  // The work callback looked for more work: `next_work` 0 means immediate work is ready (the
  // state becomes work-pending and the answer is ScheduleNow); otherwise the callback ends and
  // the answer is ScheduleNow only when a request arrived meanwhile.
  ScheduleDecision DidCheckForMoreWork(int64_t next_work);

  uint32_t state_for_testing() const { return state_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<uint32_t> state_{0};
  ScopedRefPtr<ThreadBinding> thread_binding_;
};

class WorkUnitCounter {
 public:
  // The calling thread's counter, created on first use and freed when the thread exits.
  static WorkUnitCounter* GetForCurrentThread();

  // Advances the id; 0 is never handed out (0xFFFFFFFF is followed by 1). Bound thread only.
  void IncrementWorkId();
  // The current id; 0 until the first unit of work. Any thread.
  uint32_t work_id() const { return work_id_.load(std::memory_order_acquire); }

  void set_work_id_for_testing(uint32_t id) { work_id_.store(id, std::memory_order_release); }

 private:
  std::atomic<uint32_t> work_id_{0};
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_SCHEDULE_WORK_FILTER_H_
