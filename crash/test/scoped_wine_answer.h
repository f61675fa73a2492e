// ScopedWineAnswer: while it lives, snagwell::GetWineApi() answers `under_wine`, so that a
// test (every test runs under Wine) can take the crash handler's Windows path, such as
// ProcessInfo's read of the system's handle list.
//
//   testing_support::ScopedWineAnswer windows(false);
//   info.Handles();  // Asks the system, as on Windows.
//
// Test-only; scopes nest.

#ifndef CRASH_TEST_SCOPED_WINE_ANSWER_H_
#define CRASH_TEST_SCOPED_WINE_ANSWER_H_

#include "crash/util/win/wine.h"

namespace testing_support {

class ScopedWineAnswer : public snagwell::WineApi {
 public:
  explicit ScopedWineAnswer(bool under_wine) : under_wine_(under_wine), seam_(this) {}
  ScopedWineAnswer(const ScopedWineAnswer&) = delete;
  ScopedWineAnswer& operator=(const ScopedWineAnswer&) = delete;

  bool RunningUnderWine() override { return under_wine_; }

 private:
  const bool under_wine_;
  snagwell::ScopedWineApiForTesting seam_;
};

}  // namespace testing_support

#endif  // CRASH_TEST_SCOPED_WINE_ANSWER_H_
