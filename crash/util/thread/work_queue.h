// File: crash/util/thread/work_queue.h
//
// WorkQueue: runs posted work, in the order posted, on at most `max_threads` threads of its
// own, started as work arrives and kept until the queue is destroyed. Work beyond those
// threads waits in the queue and holds no thread, so the threads stay bounded whatever the
// amount of work posted (a crowd of crashing clients, commits waiting for a lock).
//
//   WorkQueue queue(/*max_threads=*/8);
//   queue.Post([] { ... });  // Never waits for the work.
//
// Thread-safety: Post may be called from any thread, also from within work. Destruction
// runs every queued item first, then ends the threads; once it began, only running work may
// post.

#ifndef CRASH_UTIL_THREAD_WORK_QUEUE_H_
#define CRASH_UTIL_THREAD_WORK_QUEUE_H_

#include <windows.h>

#include <deque>
#include <functional>
#include <vector>

#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace snagwell {

class WorkQueue {
 public:
  // `max_threads` is at least 1.
  explicit WorkQueue(int max_threads);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  ~WorkQueue();

  // Queues `work`; a thread takes it once those before it were taken. When no thread of
  // the queue can be started, `work` runs on the calling thread (logged).
  void Post(std::function<void()> work);

  // Waits until nothing is queued or running.
  void WaitUntilIdle();

  // For tests: the threads started, the items waiting for a thread, and those running.
  int threads() const;
  int queued() const;
  int running() const;

 private:
  static DWORD WINAPI ThreadMain(void* self);
  void RunWork();

  const int max_threads_;
  mutable base::Lock lock_;
  base::ConditionVariable work_or_stop_{&lock_};
  base::ConditionVariable idle_{&lock_};
  std::deque<std::function<void()>> queue_;
  std::vector<HANDLE> threads_;
  int waiting_threads_ = 0;  // Threads waiting for work.
  int running_ = 0;
  bool stopping_ = false;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_THREAD_WORK_QUEUE_H_
