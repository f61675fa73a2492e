// Turns an in-page fault (EXCEPTION_IN_PAGE_ERROR) on memory that the archive reader has
// mapped into a returned status instead of a crash.
//
// mingw has no structured exception scopes (__try/__except), so the guard is built from a
// process-wide vectored exception handler and a per-thread chain of guard frames: when the
// fault's address lies inside one of the innermost frame's ranges, the handler records the
// fault's underlying NTSTATUS and resumes execution at the guard's entry, which then returns
// false. Any other exception continues its search unchanged. Whatever the guarded code had
// allocated when the fault cut it short is not freed.
//
// Thread-safety: guards are per thread; any thread may run one.

#ifndef INSTALLER_UTIL_LZMA_UTIL_INTERNAL_IN_PAGE_FAULT_GUARD_H_
#define INSTALLER_UTIL_LZMA_UTIL_INTERNAL_IN_PAGE_FAULT_GUARD_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace installer::internal {

// A range of addresses whose in-page faults a guard handles; an empty range matches nothing.
struct GuardedRange {
  const void* begin = nullptr;
  size_t size = 0;
};

// The fault's underlying NTSTATUS when `record` is an in-page error whose faulting address
// (its second information word) lies in one of `ranges`; none otherwise.
std::optional<int32_t> MatchInPageFault(const EXCEPTION_RECORD& record,
                                        std::span<const GuardedRange> ranges);

// Runs `body(context)`. Returns true when it ran to its end. Returns false with
// `*ntstatus` set when an in-page fault inside `ranges` cut it short.
bool RunWithInPageFaultGuard(std::span<const GuardedRange> ranges, void (*body)(void*),
                             void* context, int32_t* ntstatus);

}  // namespace installer::internal

#endif  // INSTALLER_UTIL_LZMA_UTIL_INTERNAL_IN_PAGE_FAULT_GUARD_H_
