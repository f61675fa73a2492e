#include "base/scoped_clear_last_error.h"

#include <errno.h>
#include <windows.h>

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
