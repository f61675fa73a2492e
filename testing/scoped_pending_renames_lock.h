// ScopedPendingRenamesLock: holds, across every test process sharing the Wine prefix, the
// right to change the system's pending-rename list (HKLM "Session Manager"
// "PendingFileRenameOperations"). That value is machine-wide and every writer rewrites it
// whole, so a test that schedules, restores or takes back entries while a test of another
// process does the same loses the other's entries. Each such test holds this lock from
// before its first change until after its last check and clean-up.
// Test-only. Acquire and release on the same thread (it is a mutex).

#ifndef TESTING_SCOPED_PENDING_RENAMES_LOCK_H_
#define TESTING_SCOPED_PENDING_RENAMES_LOCK_H_

#include "testing/scoped_cross_process_lock.h"

namespace testing_support {

class ScopedPendingRenamesLock : public ScopedCrossProcessLock {
 public:
  ScopedPendingRenamesLock() : ScopedCrossProcessLock(L"BreltoTestPendingFileRenameOperations") {}
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_PENDING_RENAMES_LOCK_H_
