// ScopedMayLoadLibraryAtBackgroundPriority: wraps a call that may load a library. A library
// loads under the loader lock, so a background or below-normal thread loading one could hold
// up every other thread; the scope runs such a thread at normal priority for its duration.
// With the caller's already-loaded flag set, it changes nothing; at the end it sets the flag.
//
//   static std::atomic<bool> loaded = false;
//   base::ScopedMayLoadLibraryAtBackgroundPriority scope(FROM_HERE, &loaded);
//   ::LoadLibraryW(L"MDMRegistration.dll");
//
// Thread-safety: per thread; scopes nest strictly.

#ifndef BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_
#define BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_

#include <atomic>
#include <optional>

#include "base/location.h"
#include "base/threading/internal/blocking_trace_slice.h"
#include "base/threading/thread_type_raise_scope.h"

namespace base {

class ScopedMayLoadLibraryAtBackgroundPriority {
 public:
  // `already_loaded` may be null: the thread is then raised every time.
  ScopedMayLoadLibraryAtBackgroundPriority(const Location& location,
                                           std::atomic<bool>* already_loaded);
  ScopedMayLoadLibraryAtBackgroundPriority(const ScopedMayLoadLibraryAtBackgroundPriority&) =
      delete;
  ScopedMayLoadLibraryAtBackgroundPriority& operator=(
      const ScopedMayLoadLibraryAtBackgroundPriority&) = delete;
  ~ScopedMayLoadLibraryAtBackgroundPriority();

 private:
  internal::BlockingTraceSlice slice_;
  std::optional<ThreadTypeRaiseScope> raise_;
  std::atomic<bool>* const already_loaded_;
};

}  // namespace base

#endif  // BASE_THREADING_SCOPED_MAY_LOAD_LIBRARY_AT_BACKGROUND_PRIORITY_H_
