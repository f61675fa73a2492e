/*
 * Releases system-allocated blocks; LocalFree returns null on success, anything else is logged.
 */
#include "crash/util/win/scoped_local_alloc.h"

#include "base/logging.h"

namespace snagwell {

void FreeLocalAlloc(HLOCAL block) {
  if (::LocalFree(block) != nullptr)
    PLOG(ERROR) << "LocalFree";
}

}  // namespace snagwell
