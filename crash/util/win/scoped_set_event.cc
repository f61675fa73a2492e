/*
 * Sets the borrowed event when the scope ends, logging a failure, then forgets the handle.
 */
#include "crash/util/win/scoped_set_event.h"

#include "base/logging.h"

namespace snagwell {

ScopedSetEvent::~ScopedSetEvent() {
  if (event_ && !::SetEvent(event_))
    PLOG(ERROR) << "SetEvent";
  event_ = nullptr;
}

}  // namespace snagwell
