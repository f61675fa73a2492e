/*
 * Win32 back end of SnagwellThread. Start hands `this` to CreateThread, whose entry calls the
 * subclass's ThreadMain. Join waits for the thread, closes the handle and clears it, so the same
 * object can be started again.
 */
#include "crash/util/thread/thread.h"

#include "base/logging.h"

namespace snagwell {

SnagwellThread::~SnagwellThread() = default;

void SnagwellThread::Start() {
  if (thread_)
    LOG(FATAL) << "thread already started";
  thread_ = ::CreateThread(nullptr, 0, &ThreadEntry, this, 0, nullptr);
  if (!thread_)
    PLOG(FATAL) << "CreateThread";
}

void SnagwellThread::Join() {
  if (!thread_)
    LOG(FATAL) << "thread not started";
  if (::WaitForSingleObject(thread_, INFINITE) != WAIT_OBJECT_0)
    PLOG(FATAL) << "WaitForSingleObject";
  ::CloseHandle(thread_);
  thread_ = nullptr;
}

// static
DWORD WINAPI SnagwellThread::ThreadEntry(void* self) {
  static_cast<SnagwellThread*>(self)->ThreadMain();
  return 0;
}

}  // namespace snagwell
