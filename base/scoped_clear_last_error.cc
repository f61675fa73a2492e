/*
 * Saves errno and the Windows last error on construction, clears both, and writes the saved values
 * back on destruction.
 */
#include "base/scoped_clear_last_error.h"

#include <windows.h>
#include <errno.h>

namespace base {

ScopedClearLastError::ScopedClearLastError()
    : last_errno_(errno), last_system_error_(GetLastError()) {
  errno = 0;
  SetLastError(ERROR_SUCCESS);
}

ScopedClearLastError::~ScopedClearLastError() {
  SetLastError(last_system_error_);
  errno = last_errno_;
}

}  // namespace base
