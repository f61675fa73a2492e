/*
 * Opens a trace slice for the scope and raises the thread to the default type unless the caller's
 * flag already reads true. On exit it drops the raise, then sets the flag.
 */
#include "base/threading/scoped_may_load_library_at_background_priority.h"

namespace base {

ScopedMayLoadLibraryAtBackgroundPriority::ScopedMayLoadLibraryAtBackgroundPriority(
    const Location& location, std::atomic<bool>* already_loaded)
    : slice_("ScopedMayLoadLibraryAtBackgroundPriority", location,
             internal::BlockingTraceSlice::Form::kLegacyEnd),
      already_loaded_(already_loaded) {
  if (already_loaded_ && already_loaded_->load(std::memory_order_relaxed))
    return;
  raise_.emplace(ThreadType::kDefault);
}

ScopedMayLoadLibraryAtBackgroundPriority::~ScopedMayLoadLibraryAtBackgroundPriority() {
  // The raise is dropped before the flag is stored, and the slice, as the first member declared,
  // ends after both.
  raise_.reset();
  if (already_loaded_)
    already_loaded_->store(true, std::memory_order_relaxed);
}

}  // namespace base
