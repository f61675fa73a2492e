/*
 * Holds the bodies of the two non-fatal reports that the observer list raises: one for adding the
 * same observer twice, one for an iteration started while another is running.
 */
#include "base/observer_list.h"

#include "base/check.h"
#include "base/location.h"

namespace base {
namespace observer_list_internal {

void ReportObserverAddedTwice() {
  DUMP_WILL_BE_NOTREACHED() << "Observers can only be added once!";
}

void ReportReentrantIteration() {
  CheckError::DumpWillBeCheck(
      "!check_reentrancy || reentrancy != ObserverListReentrancyPolicy::kDisallowReentrancy || "
      "list_.IsOnlyRemainingNode()",
      Location::Current());
}

}  // namespace observer_list_internal
}  // namespace base
