#include "crash/util/thread/semaphore.h"

#include <math.h>

#include <limits>

#include "base/logging.h"

namespace snagwell {

Semaphore::Semaphore(int initial_count)
    : semaphore_(
          ::CreateSemaphoreW(nullptr, initial_count, std::numeric_limits<LONG>::max(), nullptr)) {
  if (!semaphore_)
    PLOG(FATAL) << "CreateSemaphore";
}

Semaphore::~Semaphore() {
  if (!::CloseHandle(semaphore_))
    PLOG(FATAL) << "CloseHandle";
}

bool Semaphore::TimedWait(double seconds) {
  if (isinf(seconds)) {
    if (::WaitForSingleObject(semaphore_, INFINITE) != WAIT_OBJECT_0)
      PLOG(FATAL) << "WaitForSingleObject";
    return true;
  }
  // A negative time is no wait at all (taken as a 32-bit count it would wait for weeks);
  // a time beyond the 32-bit range waits as long as a finite wait can.
  const double wanted = seconds * 1000.0;
  const DWORD milliseconds = wanted <= 0              ? 0
                             : wanted >= 4294967294.0 ? 4294967294u
                                                      : static_cast<DWORD>(wanted);
  const DWORD result = ::WaitForSingleObject(semaphore_, milliseconds);
  if (result == WAIT_OBJECT_0)
    return true;
  if (result == WAIT_TIMEOUT)
    return false;
  PLOG(FATAL) << "WaitForSingleObject";
  return false;
}

void Semaphore::Signal() {
  if (!::ReleaseSemaphore(semaphore_, 1, nullptr))
    PLOG(FATAL) << "ReleaseSemaphore";
}

}  // namespace snagwell
