#include "installer/util/lzma_util/internal/in_page_fault_guard.h"

#include <windows.h>

#include <vector>

#include "gtest/gtest.h"

namespace installer::internal {
namespace {

constexpr DWORD kStatusDiskFull = 0xC000007F;

EXCEPTION_RECORD InPageRecord(const void* address, DWORD status) {
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
  record.NumberParameters = 3;
  record.ExceptionInformation[0] = 0;
  record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(address);
  record.ExceptionInformation[2] = status;
  return record;
}

TEST(MatchInPageFaultTest, OnlyInPageErrorsInsideARange) {
  // Two ranges of one buffer, with room after each, so that one past a range lies in none.
  char buffer[128];
  char* const a = buffer;
  char* const b = buffer + 96;
  const GuardedRange ranges[] = {{a, 64}, {nullptr, 0}, {b, 16}};

  EXPECT_EQ(static_cast<int32_t>(kStatusDiskFull),
            MatchInPageFault(InPageRecord(a, kStatusDiskFull), ranges));
  EXPECT_EQ(static_cast<int32_t>(kStatusDiskFull),
            MatchInPageFault(InPageRecord(a + 63, kStatusDiskFull), ranges));
  EXPECT_EQ(static_cast<int32_t>(0xC0000185),
            MatchInPageFault(InPageRecord(b + 15, 0xC0000185), ranges));
  // One past a range, and no range at all.
  EXPECT_FALSE(MatchInPageFault(InPageRecord(a + 64, kStatusDiskFull), ranges).has_value());
  EXPECT_FALSE(MatchInPageFault(InPageRecord(b + 16, kStatusDiskFull), ranges).has_value());
  EXPECT_FALSE(MatchInPageFault(InPageRecord(a, kStatusDiskFull), {}).has_value());
  // The empty range matches nothing, not even its own address.
  EXPECT_FALSE(MatchInPageFault(InPageRecord(nullptr, kStatusDiskFull), ranges).has_value());

  EXCEPTION_RECORD access_violation = InPageRecord(a, kStatusDiskFull);
  access_violation.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  EXPECT_FALSE(MatchInPageFault(access_violation, ranges).has_value());

  EXCEPTION_RECORD short_record = InPageRecord(a, kStatusDiskFull);
  short_record.NumberParameters = 2;
  EXPECT_FALSE(MatchInPageFault(short_record, ranges).has_value());
}

struct RaiseContext {
  const void* address;
  DWORD status;
  bool reached_end = false;
};

void RaiseInPageError(void* context) {
  RaiseContext* c = static_cast<RaiseContext*>(context);
  const ULONG_PTR info[3] = {1, reinterpret_cast<ULONG_PTR>(c->address), c->status};
  ::RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, info);
  c->reached_end = true;
}

void Increment(void* context) {
  ++*static_cast<int*>(context);
}

TEST(RunWithInPageFaultGuardTest, SyntheticFaultInRangeIsReturned) {
  std::vector<char> mapped(4096);
  const GuardedRange ranges[] = {{mapped.data(), mapped.size()}};
  RaiseContext context{mapped.data() + 100, kStatusDiskFull};
  int32_t status = 0;
  EXPECT_FALSE(RunWithInPageFaultGuard(ranges, &RaiseInPageError, &context, &status));
  EXPECT_EQ(static_cast<int32_t>(kStatusDiskFull), status);
  EXPECT_FALSE(context.reached_end);

  // The guard is reusable after a fault, and a body without one runs to its end.
  int calls = 0;
  status = 0;
  EXPECT_TRUE(RunWithInPageFaultGuard(ranges, &Increment, &calls, &status));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(0, status);

  RaiseContext again{mapped.data(), 0xC000009D};
  EXPECT_FALSE(RunWithInPageFaultGuard(ranges, &RaiseInPageError, &again, &status));
  EXPECT_EQ(static_cast<int32_t>(0xC000009D), status);
}

// A fault outside the guarded ranges is not the guard's: it goes on to the next handler,
// here one of the test's own that resumes after the raise.
LONG CALLBACK SwallowInPageErrors(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(RunWithInPageFaultGuardTest, FaultOutsideRangesContinuesItsSearch) {
  std::vector<char> mapped(64);
  char elsewhere = 0;
  const GuardedRange ranges[] = {{mapped.data(), mapped.size()}};
  int32_t status = 0;
  // Installed last: called after the guard's handler.
  PVOID handler = ::AddVectoredExceptionHandler(0, &SwallowInPageErrors);
  ASSERT_NE(nullptr, handler);
  RaiseContext context{&elsewhere, kStatusDiskFull};
  EXPECT_TRUE(RunWithInPageFaultGuard(ranges, &RaiseInPageError, &context, &status));
  ::RemoveVectoredExceptionHandler(handler);
  EXPECT_TRUE(context.reached_end);
  EXPECT_EQ(0, status);
}

}  // namespace
}  // namespace installer::internal
