// ScopedClearLastError: keeps the thread's error state unchanged across a scope.
//
// On entry it saves errno and the Windows last error and clears both; on exit it restores
// them, so code inside (logging, blocking-call bookkeeping) cannot disturb what the caller is
// about to read. Per thread; not copyable.

#ifndef BASE_SCOPED_CLEAR_LAST_ERROR_H_
#define BASE_SCOPED_CLEAR_LAST_ERROR_H_

#include <stdint.h>

namespace base {

class ScopedClearLastError {
 public:
  // Saves errno and GetLastError(), then sets errno to 0 and the last error to
  // ERROR_SUCCESS.
  ScopedClearLastError();
  // Restores the last error, then errno.
  ~ScopedClearLastError();
  ScopedClearLastError(const ScopedClearLastError&) = delete;
  ScopedClearLastError& operator=(const ScopedClearLastError&) = delete;

 private:
  int32_t last_errno_;
  uint32_t last_system_error_;
};

}  // namespace base

#endif  // BASE_SCOPED_CLEAR_LAST_ERROR_H_
