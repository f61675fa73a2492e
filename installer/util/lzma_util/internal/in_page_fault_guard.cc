#include "installer/util/lzma_util/internal/in_page_fault_guard.h"

#include <mutex>

namespace installer::internal {

namespace {

// One active guard on a thread; frames nest through `outer`.
struct GuardFrame {
  // The resume point, filled by __builtin_setjmp: frame pointer, resume address, stack
  // pointer and two words of the builtin's own.
  void* resume[5];
  std::span<const GuardedRange> ranges;
  volatile int32_t status = 0;
  GuardFrame* outer = nullptr;
};

thread_local GuardFrame* g_innermost_frame = nullptr;

LONG CALLBACK InPageFaultHandler(EXCEPTION_POINTERS* pointers) {
  GuardFrame* frame = g_innermost_frame;
  if (frame == nullptr || pointers == nullptr || pointers->ExceptionRecord == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const std::optional<int32_t> status = MatchInPageFault(*pointers->ExceptionRecord, frame->ranges);
  if (!status)
    return EXCEPTION_CONTINUE_SEARCH;
  frame->status = *status;
  g_innermost_frame = frame->outer;
  // Resumes in RunWithInPageFaultGuard, abandoning the exception dispatch below it. The
  // dispatcher's bookkeeping for this handler (a use count) is then never released, which
  // only matters for removing the handler, and it is never removed.
  __builtin_longjmp(frame->resume, 1);
}

void EnsureHandlerInstalled() {
  static std::once_flag once;
  std::call_once(once, [] { AddVectoredExceptionHandler(1, &InPageFaultHandler); });
}

}  // namespace

std::optional<int32_t> MatchInPageFault(const EXCEPTION_RECORD& record,
                                        std::span<const GuardedRange> ranges) {
  if (record.ExceptionCode != static_cast<DWORD>(EXCEPTION_IN_PAGE_ERROR) ||
      record.NumberParameters < 3) {
    return std::nullopt;
  }
  const uintptr_t address = record.ExceptionInformation[1];
  for (const GuardedRange& range : ranges) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(range.begin);
    if (range.size != 0 && address >= begin && address - begin < range.size) {
      return static_cast<int32_t>(static_cast<uint32_t>(record.ExceptionInformation[2]));
    }
  }
  return std::nullopt;
}

// Kept out of line so that __builtin_setjmp's frame is this function's own.
__attribute__((noinline)) bool RunWithInPageFaultGuard(std::span<const GuardedRange> ranges,
                                                       void (*body)(void*), void* context,
                                                       int32_t* ntstatus) {
  EnsureHandlerInstalled();
  GuardFrame frame;
  frame.ranges = ranges;
  frame.outer = g_innermost_frame;
  GuardFrame* volatile frame_ptr = &frame;
  if (__builtin_setjmp(frame.resume) != 0) {
    // The handler has already unlinked the frame.
    *ntstatus = frame_ptr->status;
    return false;
  }
  g_innermost_frame = frame_ptr;
  body(context);
  g_innermost_frame = frame_ptr->outer;
  return true;
}

}  // namespace installer::internal
