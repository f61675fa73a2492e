// ScopedProductServicesLock: held by every test that creates or deletes the product's own
// Windows services (their names are fixed by the product, and the service manager is one
// for the whole Wine prefix), so that two test processes never change them at once.
// Test-only; header-only.

#ifndef TESTING_SCOPED_PRODUCT_SERVICES_LOCK_H_
#define TESTING_SCOPED_PRODUCT_SERVICES_LOCK_H_

#include "testing/scoped_cross_process_lock.h"

namespace testing_support {

class ScopedProductServicesLock : public ScopedCrossProcessLock {
 public:
  ScopedProductServicesLock() : ScopedCrossProcessLock(L"BreltoTestProductServices") {}
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_PRODUCT_SERVICES_LOCK_H_
