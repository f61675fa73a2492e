/*
 * Copies an x64 Windows thread's stack while it is suspended, and walks such a copy.
 * SuspendableThreadDelegateWin opens the thread and reads its stack top from the thread
 * environment block. CopyStackSuspend::CopyStack suspends the thread through a scoped object,
 * reads its context, checks the bounds and copies [rsp, top) into a StackBuffer while rewriting
 * in-stack pointers. It then resumes the thread and relocates rbx, rbp and rsp into the copy.
 * CloneStack repeats the copy into a buffer of exact size, and WalkStack turns a copy into frames.
 */
#include "base/profiler/stack_copier.h"

#include <malloc.h>
#include <string.h>
#include <winternl.h>

#include "base/logging.h"

namespace base {
namespace {

// NtQueryInformationThread's ThreadBasicInformation record.
struct ThreadBasicInformation {
  // The query writes into this struct by size, so its layout has to match the system's record.
  NTSTATUS exit_status;
  NT_TIB* teb;
  CLIENT_ID client_id;
  KAFFINITY affinity_mask;
  LONG priority;
  LONG base_priority;
};

using NtQueryInformationThreadFunction = NTSTATUS(WINAPI*)(HANDLE, THREADINFOCLASS, PVOID, ULONG,
                                                           PULONG);

// The top of `thread`'s stack, from its thread environment block; 0 when unknown.
uintptr_t GetThreadStackBaseAddress(HANDLE thread) {
  // Looked up by name in ntdll on the first call and cached for later ones.
  static const auto query =
      reinterpret_cast<NtQueryInformationThreadFunction>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  if (!query)
    return 0;
  ThreadBasicInformation info = {};
  // Information class 0 asks for the basic-information record. A negative NTSTATUS means the query
  // failed.
  if (query(thread, static_cast<THREADINFOCLASS>(0), &info, sizeof(info), nullptr) < 0 ||
      !info.teb) {
    return 0;
  }
  // The sampled thread's TEB is in this process and lives as long as the thread.
  return reinterpret_cast<uintptr_t>(info.teb->StackBase);
}

class ScopedSuspendThreadWin : public SuspendableThreadDelegate::ScopedSuspendThread {
 public:
  // SuspendThread returns -1 on failure; any other value is the thread's previous suspend count.
  explicit ScopedSuspendThreadWin(HANDLE thread)
      : thread_(thread), was_successful_(::SuspendThread(thread) != static_cast<DWORD>(-1)) {}

  ~ScopedSuspendThreadWin() override {
    if (!was_successful_)
      return;
    // Resuming with a priority boost would let the sampled thread run ahead of others; the
    // boost setting is put back afterwards.
    BOOL boost_disabled = FALSE;
    const bool got_boost = ::GetThreadPriorityBoost(thread_, &boost_disabled) != 0;
    if (got_boost)
      ::SetThreadPriorityBoost(thread_, TRUE);
    // A thread that fails to resume would stay stopped for good, so the process is ended instead.
    if (::ResumeThread(thread_) == static_cast<DWORD>(-1))
      PLOG(FATAL) << "ResumeThread failed";
    if (got_boost)
      ::SetThreadPriorityBoost(thread_, boost_disabled);
  }

  bool WasSuccessful() const override { return was_successful_; }

 private:
  const HANDLE thread_;
  const bool was_successful_;
};

}  // namespace

StackBuffer::StackBuffer(size_t size)
    : size_(size), buffer_(static_cast<uintptr_t*>(_aligned_malloc(size ? size : 16, 16))) {}

StackBuffer::~StackBuffer() {
  _aligned_free(buffer_);
}

SuspendableThreadDelegateWin::SuspendableThreadDelegateWin(uint32_t thread_id)
    : thread_id_(thread_id) {
  // These rights cover suspending and resuming the thread, GetThreadContext, the basic-information
  // query and SetThreadPriorityBoost.
  thread_handle_ = ::OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME |
                                    THREAD_QUERY_INFORMATION | THREAD_SET_INFORMATION,
                                FALSE, thread_id);
  if (thread_handle_)
    stack_base_address_ = GetThreadStackBaseAddress(thread_handle_);
}

SuspendableThreadDelegateWin::~SuspendableThreadDelegateWin() {
  if (thread_handle_)
    ::CloseHandle(thread_handle_);
}

std::vector<uintptr_t*> SuspendableThreadDelegateWin::GetRegistersToRewrite(CONTEXT* context) {
  return {reinterpret_cast<uintptr_t*>(&context->Rbx), reinterpret_cast<uintptr_t*>(&context->Rbp),
          reinterpret_cast<uintptr_t*>(&context->Rsp)};
}

std::unique_ptr<SuspendableThreadDelegate::ScopedSuspendThread>
SuspendableThreadDelegateWin::CreateScopedSuspendThread() {
  return std::make_unique<ScopedSuspendThreadWin>(thread_handle_);
}

bool SuspendableThreadDelegateWin::GetThreadContext(CONTEXT* context) {
  memset(context, 0, sizeof(*context));
  // CONTEXT_FULL includes the control registers (rip, rsp) and the integer registers (rbx, rbp)
  // that the copy and the walk rely on.
  context->ContextFlags = CONTEXT_FULL;
  return ::GetThreadContext(thread_handle_, context) != 0;
}

bool SuspendableThreadDelegateWin::CanCopyStack(uintptr_t stack_pointer) {
  MEMORY_BASIC_INFORMATION info = {};
  // When the query fails the copy goes ahead. Only a guard page at rsp stops it, because reading
  // that page would trip its one-shot guard.
  if (::VirtualQuery(reinterpret_cast<void*>(stack_pointer), &info, sizeof(info)) == 0)
    return true;
  return (info.Protect & PAGE_GUARD) == 0;
}

uintptr_t RewritePointerIfInOriginalStack(const uint8_t* bottom, const uintptr_t* top,
                                          const uint8_t* copy_start, uintptr_t pointer) {
  const uintptr_t low = reinterpret_cast<uintptr_t>(bottom);
  const uintptr_t high = reinterpret_cast<uintptr_t>(top);
  // The range is half-open. With bottom 0x1000, top 0x2000 and copy_start 0x9008, the pointer
  // 0x1800 becomes 0x9808, while 0x2000 stays unchanged.
  if (pointer < low || pointer >= high)
    return pointer;
  return reinterpret_cast<uintptr_t>(copy_start) + (pointer - low);
}

const uint8_t* CopyStackContentsAndRewritePointers(const uint8_t* bottom, const uintptr_t* top,
                                                   uintptr_t* destination) {
  const uint8_t* byte_src = bottom;
  // The destination is 16-byte aligned, so offsetting by bottom mod 16 gives the copy the stack's
  // alignment. For bottom ...1008 the copy starts at destination + 8.
  uint8_t* byte_dst =
      reinterpret_cast<uint8_t*>(destination) + (reinterpret_cast<uintptr_t>(bottom) % 16);
  const uint8_t* const copy_start = byte_dst;
  // Bytes before the first 8-byte boundary are copied one by one and never rewritten. For bottom
  // ...1004, four bytes go singly and words start at ...1008.
  const uint8_t* const first_aligned =
      reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(bottom) + 7) & ~uintptr_t{7});
  while (byte_src < first_aligned && byte_src < reinterpret_cast<const uint8_t*>(top))
    *byte_dst++ = *byte_src++;
  const uintptr_t* src = reinterpret_cast<const uintptr_t*>(byte_src);
  uintptr_t* dst = reinterpret_cast<uintptr_t*>(byte_dst);
  // Every word is treated as a possible pointer, so any value that happens to fall in [bottom,
  // top) is also moved into the copy.
  for (; src < top; ++src, ++dst)
    *dst = RewritePointerIfInOriginalStack(bottom, top, copy_start, *src);
  return copy_start;
}

StackCopierSuspend::StackCopierSuspend(std::unique_ptr<SuspendableThreadDelegate> thread_delegate)
    : thread_delegate_(std::move(thread_delegate)) {}

StackCopierSuspend::~StackCopierSuspend() = default;

bool StackCopierSuspend::CopyStack(StackBuffer* buffer, uintptr_t* stack_top, TimeTicks* timestamp,
                                   CONTEXT* context, Delegate* delegate) {
  // The stack top is read once, when the delegate is built, so here it is taken before the
  // suspension.
  const uintptr_t top = thread_delegate_->GetStackBaseAddress();
  uintptr_t bottom = 0;
  const uint8_t* copy_start = nullptr;
  {
    // Nothing below allocates or locks until the suspension ends: the sampled thread may hold
    // the heap's lock.
    std::unique_ptr<SuspendableThreadDelegate::ScopedSuspendThread> suspend =
        thread_delegate_->CreateScopedSuspendThread();
    *timestamp = TimeTicks::Now();
    // The timestamp is set as soon as the suspension is attempted, so it is written even when the
    // copy then fails.
    if (!suspend->WasSuccessful() || !thread_delegate_->GetThreadContext(context))
      return false;
    bottom = static_cast<uintptr_t>(context->Rsp);
    // The copy starts (bottom mod 16) bytes into the buffer, so that many more bytes must fit.
    if (bottom == 0 || top <= bottom || top - bottom > buffer->size() ||
        buffer->size() - (top - bottom) < bottom % 16) {
      return false;
    }
    // The guard-page check runs while the thread is stopped, so the stack cannot change between
    // the check and the copy.
    if (!thread_delegate_->CanCopyStack(bottom))
      return false;
    // This call still runs while the thread is suspended, just before the copy.
    if (delegate)
      delegate->OnStackCopy();
    copy_start = CopyStackContentsAndRewritePointers(reinterpret_cast<const uint8_t*>(bottom),
                                                     reinterpret_cast<const uintptr_t*>(top),
                                                     buffer->buffer());
  }
  *stack_top = top + (reinterpret_cast<uintptr_t>(copy_start) - bottom);
  // The thread has already resumed here; only the local context is changed. stack_top above gets
  // the same shift of copy_start minus bottom.
  for (uintptr_t* reg : thread_delegate_->GetRegistersToRewrite(context)) {
    *reg =
        RewritePointerIfInOriginalStack(reinterpret_cast<const uint8_t*>(bottom),
                                        reinterpret_cast<const uintptr_t*>(top), copy_start, *reg);
  }
  return true;
}

std::unique_ptr<StackBuffer> StackCopierSuspend::CloneStack(const StackBuffer& buffer,
                                                            uintptr_t* stack_top,
                                                            CONTEXT* context) {
  const auto* old_start = reinterpret_cast<const uint8_t*>(buffer.buffer());
  // The size runs from the buffer's start rather than from the copy's start, so it includes the
  // alignment padding. A copy that began at buffer + 8 with 0x100 stack bytes gives a size of
  // 0x108. The clone then starts at offset 0, because the old start is 16-byte aligned.
  const size_t size = *stack_top - reinterpret_cast<uintptr_t>(old_start);
  auto clone = std::make_unique<StackBuffer>(size);
  const auto* old_top = reinterpret_cast<const uintptr_t*>(*stack_top);
  const uint8_t* copy_start =
      CopyStackContentsAndRewritePointers(old_start, old_top, clone->buffer());
  *stack_top = reinterpret_cast<uintptr_t>(copy_start) + size;
  for (uintptr_t* reg : thread_delegate_->GetRegistersToRewrite(context))
    *reg = RewritePointerIfInOriginalStack(old_start, old_top, copy_start, *reg);
  return clone;
}

std::vector<Frame> WalkStack(ModuleCache* module_cache, CONTEXT* context, uintptr_t stack_top,
                             const std::vector<UnwinderCapture>& unwinders) {
  std::vector<Frame> stack;
  // Makes room for 128 frames up front; a deeper stack still grows the vector.
  stack.reserve(128);
  const uintptr_t rip = static_cast<uintptr_t>(context->Rip);
  stack.emplace_back(rip, module_cache->GetModuleForAddress(rip));
  while (true) {
    const UnwinderCapture* chosen = nullptr;
    // Unwinders are tried in the order given, and the first one that accepts the last frame is
    // used.
    for (const UnwinderCapture& entry : unwinders) {
      if (entry.unwinder->CanUnwindFrom(stack.back())) {
        chosen = &entry;
        break;
      }
    }
    if (!chosen)
      break;
    const size_t prior = stack.size();
    const UnwindResult result =
        chosen->unwinder->TryUnwind(chosen->capture, context, stack_top, &stack);
    // Stopping when no frames were added keeps a kUnrecognizedFrame result from handing the same
    // frame back to the same unwinder forever.
    if (result == UnwindResult::kCompleted || result == UnwindResult::kAborted ||
        stack.size() <= prior) {
      break;
    }
  }
  return stack;
}

}  // namespace base
