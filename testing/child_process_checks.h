// ExpectChecksInChildProcess: runs a block of test checks in a child process of its own (a
// death-test child) and expects the child to finish them without a failure. For code whose
// state is process-wide and cannot be put back (a store a test replaces, a cell that is never
// cleared, a monitor that once enabled stays so): the parent process, and every test after
// this one, never sees that state change.
//
//   testing_support::ExpectChecksInChildProcess([] {
//     SetCrashKeyImplementation(nullptr);
//     EXPECT_EQ(nullptr, AllocateCrashKey("k", 32));
//   });
//
// The checks may use EXPECT_* and ASSERT_* (an ASSERT ends the block); a failure in the child
// prints there and makes the child exit with 1, which fails the check in the parent.
// Header-only.

#ifndef TESTING_CHILD_PROCESS_CHECKS_H_
#define TESTING_CHILD_PROCESS_CHECKS_H_

#include <stdio.h>
#include <unistd.h>

#include "gtest/gtest.h"

namespace testing_support {

// Runs `checks` in a death-test child and expects it to return with no check failed.
template <typename Checks>
void ExpectChecksInChildProcess(Checks checks) {
  EXPECT_EXIT(
      {
        checks();
        const bool failed = testing::Test::HasFailure();
        fprintf(stderr, "child checks %s\n", failed ? "failed" : "passed");
        fflush(stderr);
        fflush(stdout);
        _exit(failed ? 1 : 0);
      },
      testing::ExitedWithCode(0), "child checks passed");
}

}  // namespace testing_support

#endif  // TESTING_CHILD_PROCESS_CHECKS_H_
