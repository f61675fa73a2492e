/*
 * Implements the test that decides whether two memory ranges can be joined, with a silent entry
 * point and a logging one that share one body. Both ranges are first checked for emptiness, then
 * for wrapping past 2^64, then for overlap or adjacency. The union is written to `merged` only
 * after all checks pass, and `merged` may be null when only the answer is wanted.
 */
#include "crash/snapshot/memory_snapshot.h"

#include <algorithm>
#include <string>

#include "base/logging.h"
#include "base/strings/string_printf.h"

namespace snagwell {

namespace {

// Every failing case returns through `fail`, which logs only when `log` is set, so the two public
// wrappers differ only in output.
bool DetermineMergedRangeImpl(bool log, const MemorySnapshot* a, const MemorySnapshot* b,
                              CheckedAddressRange* merged) {
  const auto fail = [log](const std::string& message) {
    if (log)
      LOG(ERROR) << message;
    return false;
  };
  const MemorySnapshot* both[] = {a, b};
  for (const MemorySnapshot* snapshot : both) {
    if (snapshot->Size() == 0) {
      return fail(base::StringPrintf("invalid empty range at 0x%llx",
                                     static_cast<unsigned long long>(snapshot->Address())));
    }
  }
  for (const MemorySnapshot* snapshot : both) {
    // The end wraps below the start when it passes 2^64: address 0xFFFFFFFFFFFFF000 with size
    // 0x2000 sums to 0x1000, which is smaller, so the range is refused.
    if (snapshot->Address() + snapshot->Size() < snapshot->Address()) {
      return fail(base::StringPrintf("invalid range at 0x%llx, size %zu",
                                     static_cast<unsigned long long>(snapshot->Address()),
                                     snapshot->Size()));
    }
  }
  const uint64_t a_start = a->Address();
  const uint64_t a_end = a_start + a->Size();
  const uint64_t b_start = b->Address();
  const uint64_t b_end = b_start + b->Size();
  // Ranges are half-open: [0x1000,0x1100) and [0x1100,0x1200) abut because a_end equals b_start,
  // and `overlap` alone would reject them because it uses strict comparisons.
  const bool abut = b_end == a_start || a_end == b_start;
  const bool overlap = a_start < b_end && b_start < a_end;
  if (!abut && !overlap) {
    return fail(base::StringPrintf(
        "ranges not overlapping or abutting: (0x%llx, size %zu) and (0x%llx, size %zu)",
        static_cast<unsigned long long>(a_start), a->Size(),
        static_cast<unsigned long long>(b_start), b->Size()));
  }
  if (merged) {
    // The union runs from the lower start to the higher end; for the example above, base 0x1000
    // and size 0x200.
    const uint64_t base = std::min(a_start, b_start);
    *merged = CheckedAddressRange(true, base, std::max(a_end, b_end) - base);
  }
  return true;
}

}  // namespace

bool DetermineMergedRange(const MemorySnapshot* a, const MemorySnapshot* b,
                          CheckedAddressRange* merged) {
  return DetermineMergedRangeImpl(false, a, b, merged);
}

bool LoggingDetermineMergedRange(const MemorySnapshot* a, const MemorySnapshot* b,
                                 CheckedAddressRange* merged) {
  return DetermineMergedRangeImpl(true, a, b, merged);
}

}  // namespace snagwell
