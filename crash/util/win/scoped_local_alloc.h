// Release of blocks the system allocated with LocalAlloc on the caller's behalf (message
// texts, security descriptors).

#ifndef CRASH_UTIL_WIN_SCOPED_LOCAL_ALLOC_H_
#define CRASH_UTIL_WIN_SCOPED_LOCAL_ALLOC_H_

#include <windows.h>

#include <memory>

namespace snagwell {

// LocalFree of `block`; a failure is logged ("LocalFree"), never fatal.
void FreeLocalAlloc(HLOCAL block);

struct LocalAllocDeleter {
  void operator()(HLOCAL block) const { FreeLocalAlloc(block); }
};
using ScopedLocalAlloc = std::unique_ptr<void, LocalAllocDeleter>;

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_SCOPED_LOCAL_ALLOC_H_
