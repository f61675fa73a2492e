// File: allocator/testing/crash_records.h
//
// For death tests of the allocator's crash sites: a vectored exception handler that, in the
// dying child, finds the allocator's stack debug records between the faulting stack pointer
// and the stack base, prints them to stderr on one line, nearest first, as
// "records: <key>=0x<value> ... crash=<code>", and exits with code 3. The parent matches
// the line (gtest's simple regular expressions match within one line).

#ifndef ALLOCATOR_TESTING_CRASH_RECORDS_H_
#define ALLOCATOR_TESTING_CRASH_RECORDS_H_

#include <windows.h>
#include <stdio.h>
#include <string.h>

namespace slabwick {
namespace testing_support {

inline bool IsRecordKey(const char* key) {
  static const char* const kKeys[] = {"first",    "second",   "slotsize", "spansize",
                                      "entrypos", "refcount", "va_size",  "alloc",
                                      "commit",   "size",     "error",    "pools"};
  for (const char* known : kKeys) {
    char padded[8];
    const size_t n = strlen(known);
    for (size_t i = 0; i < 8; ++i)
      padded[i] = i < n + 1 ? known[i] : ' ';
    if (memcmp(padded, key, 8) == 0)
      return true;
  }
  return false;
}

inline LONG CALLBACK PrintCrashRecords(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_BREAKPOINT && code != EXCEPTION_ILLEGAL_INSTRUCTION && code != 0xE0000008 &&
      code != EXCEPTION_ACCESS_VIOLATION) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  uintptr_t p = static_cast<uintptr_t>(info->ContextRecord->Rsp) & ~uintptr_t{15};
  // RaiseException runs the handler on a deeper frame: start from the handler's own stack.
  if (code == 0xE0000008)
    p = reinterpret_cast<uintptr_t>(&info) & ~uintptr_t{15};
  // The committed part of the stack from here up to its base.
  MEMORY_BASIC_INFORMATION stack = {};
  ::VirtualQuery(reinterpret_cast<void*>(p), &stack, sizeof(stack));
  const uintptr_t top = reinterpret_cast<uintptr_t>(stack.BaseAddress) + stack.RegionSize;
  const uintptr_t end = p + 64 * 1024 < top ? p + 64 * 1024 : top;
  fprintf(stderr, "records:");
  for (; p + 16 <= end; p += 16) {
    const char* key = reinterpret_cast<const char*>(p);
    if (IsRecordKey(key)) {
      char name[9] = {};
      for (int i = 0; i < 8 && key[i] && key[i] != ' '; ++i)
        name[i] = key[i];
      fprintf(stderr, " %s=0x%llx", name, *reinterpret_cast<const unsigned long long*>(p + 8));
    }
  }
  fprintf(stderr, " crash=%08lx\n", code);
  fflush(stderr);
  ::ExitProcess(3);
}

// Installs the printer in the current (death-test child) process.
inline void InstallCrashRecordPrinter() {
  ::AddVectoredExceptionHandler(1, PrintCrashRecords);
}

}  // namespace testing_support
}  // namespace slabwick

#endif  // ALLOCATOR_TESTING_CRASH_RECORDS_H_
