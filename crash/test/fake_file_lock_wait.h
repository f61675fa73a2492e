// FakeFileLockWait: a FileLockWaitApi that never sleeps. Its clock moves only at the lock
// wait's pauses, each by exactly the pause asked for, so a wait on a holder that never lets go
// ends at its deadline in no real time, and a test can let go of a lock at a chosen moment of
// the wait (`at_pause` runs after each pause with the time waited since the last Reset).
//
//   testing_support::FakeFileLockWait wait;
//   snagwell::ScopedFileLockWaitApiForTesting seam(&wait);
//   wait.set_at_pause([&](base::TimeDelta waited) { if (waited >= limit) holder.reset(); });
//   ...an operation that waits for the lock...
//   EXPECT_EQ(limit, wait.waited());
//
// Test-only; one thread at a time.

#ifndef CRASH_TEST_FAKE_FILE_LOCK_WAIT_H_
#define CRASH_TEST_FAKE_FILE_LOCK_WAIT_H_

#include <functional>
#include <utility>

#include "base/time/time.h"
#include "crash/util/file/file_io.h"

namespace testing_support {

class FakeFileLockWait : public snagwell::FileLockWaitApi {
 public:
  base::TimeTicks Now() override { return now_; }

  void Pause(base::TimeDelta pause) override {
    now_ += pause;
    waited_ += pause;
    if (at_pause_)
      at_pause_(waited_);
  }

  void set_at_pause(std::function<void(base::TimeDelta waited)> at_pause) {
    at_pause_ = std::move(at_pause);
  }

  // The time paused since construction or the last Reset.
  base::TimeDelta waited() const { return waited_; }
  void Reset() { waited_ = base::TimeDelta(); }

 private:
  base::TimeTicks now_ = base::TimeTicks() + base::TimeDelta::FromDays(1);
  base::TimeDelta waited_;
  std::function<void(base::TimeDelta)> at_pause_;
};

}  // namespace testing_support

#endif  // CRASH_TEST_FAKE_FILE_LOCK_WAIT_H_
