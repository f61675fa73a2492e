// Whether the calling thread holds the process's loader lock. Code that must not run under
// it (it would deadlock on a library load or a thread start) checks this first.

#ifndef CRASH_UTIL_WIN_LOADER_LOCK_H_
#define CRASH_UTIL_WIN_LOADER_LOCK_H_

namespace snagwell {

// True when the loader lock named by the process's PEB is owned by the calling thread.
bool HoldsLoaderLock();

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_LOADER_LOCK_H_
