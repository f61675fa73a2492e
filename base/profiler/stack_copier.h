// Copying another thread's stack while it is suspended (StackCopierSuspend with the Windows
// thread delegate), and walking a copy into frames with a chain of unwinders.
//
// The copy keeps the stack's alignment modulo 16 and rewrites every 8-byte word that points
// into the original stack (and rbx, rbp, rsp) to the same offset within the copy, so that
// frame pointers and saved stack addresses can be followed in the copy.

#ifndef BASE_PROFILER_STACK_COPIER_H_
#define BASE_PROFILER_STACK_COPIER_H_

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/profiler/module_cache.h"
#include "base/time/time.h"

namespace base {

// A 16-byte aligned buffer for stack copies.
class StackBuffer {
 public:
  // The sampling thread's buffer size.
  static constexpr size_t kDefaultSize = 2 * 1024 * 1024;

  explicit StackBuffer(size_t size);
  StackBuffer(const StackBuffer&) = delete;
  StackBuffer& operator=(const StackBuffer&) = delete;
  ~StackBuffer();

  uintptr_t* buffer() const { return buffer_; }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  uintptr_t* const buffer_;
};

// The thread to copy: its identity, stack top, and the system calls on it.
class SuspendableThreadDelegate {
 public:
  class ScopedSuspendThread {
   public:
    virtual ~ScopedSuspendThread() = default;
    virtual bool WasSuccessful() const = 0;
  };

  virtual ~SuspendableThreadDelegate() = default;
  virtual uint32_t GetThreadId() const = 0;
  virtual uintptr_t GetStackBaseAddress() const = 0;
  // rbx, rbp and rsp of `context`, in that order.
  virtual std::vector<uintptr_t*> GetRegistersToRewrite(CONTEXT* context) = 0;
  virtual std::unique_ptr<ScopedSuspendThread> CreateScopedSuspendThread() = 0;
  virtual bool GetThreadContext(CONTEXT* context) = 0;
  virtual bool CanCopyStack(uintptr_t stack_pointer) = 0;
};

class SuspendableThreadDelegateWin : public SuspendableThreadDelegate {
 public:
  // Opens the thread `thread_id` for suspension and context reads; `IsValid` tells whether
  // that worked.
  explicit SuspendableThreadDelegateWin(uint32_t thread_id);
  ~SuspendableThreadDelegateWin() override;

  bool IsValid() const { return thread_handle_ != nullptr && stack_base_address_ != 0; }

  uint32_t GetThreadId() const override { return thread_id_; }
  uintptr_t GetStackBaseAddress() const override { return stack_base_address_; }
  std::vector<uintptr_t*> GetRegistersToRewrite(CONTEXT* context) override;
  std::unique_ptr<ScopedSuspendThread> CreateScopedSuspendThread() override;
  bool GetThreadContext(CONTEXT* context) override;
  bool CanCopyStack(uintptr_t stack_pointer) override;

 private:
  const uint32_t thread_id_;
  HANDLE thread_handle_ = nullptr;
  uintptr_t stack_base_address_ = 0;
};

class StackCopierSuspend {
 public:
  // Called while the thread is stopped: must neither allocate nor take a lock.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnStackCopy() = 0;
  };

  explicit StackCopierSuspend(std::unique_ptr<SuspendableThreadDelegate> thread_delegate);
  ~StackCopierSuspend();

  // Suspends the thread, copies its stack into `buffer` and resumes it. On success
  // `stack_top` is the top of the copy and `context` the thread's registers with rbx, rbp and
  // rsp rewritten into the copy. `timestamp` is set once the thread is suspended.
  bool CopyStack(StackBuffer* buffer, uintptr_t* stack_top, TimeTicks* timestamp, CONTEXT* context,
                 Delegate* delegate);

  // A buffer of exactly the copied stack's size holding the same copy, with `stack_top` and
  // `context` moved to it.
  std::unique_ptr<StackBuffer> CloneStack(const StackBuffer& buffer, uintptr_t* stack_top,
                                          CONTEXT* context);

  SuspendableThreadDelegate* thread_delegate() const { return thread_delegate_.get(); }

 private:
  const std::unique_ptr<SuspendableThreadDelegate> thread_delegate_;
};

// Copies [bottom, top) to `destination` + (bottom mod 16), rewriting words that point into
// the original range. Returns the start of the copy.
const uint8_t* CopyStackContentsAndRewritePointers(const uint8_t* bottom, const uintptr_t* top,
                                                   uintptr_t* destination);
// `pointer` moved into the copy when it lies in [bottom, top), else unchanged.
uintptr_t RewritePointerIfInOriginalStack(const uint8_t* bottom, const uintptr_t* top,
                                          const uint8_t* copy_start, uintptr_t pointer);

struct Frame {
  Frame(uintptr_t instruction_pointer, const ModuleCache::Module* module)
      : instruction_pointer(instruction_pointer), module(module) {}
  uintptr_t instruction_pointer;
  const ModuleCache::Module* module;
  std::string function_name;
};

enum class UnwindResult : int { kCompleted = 0, kUnrecognizedFrame = 1, kAborted = 2 };

// What an unwinder keeps of one sample: made before the copy, filled while the thread is
// stopped, read while walking.
class UnwinderStateCapture {
 public:
  virtual ~UnwinderStateCapture() = default;
};

// Unwinders are supplied by the creator of a sampler.
class Unwinder {
 public:
  virtual ~Unwinder() = default;

  // A capture for the next sample, or null.
  virtual std::unique_ptr<UnwinderStateCapture> CreateUnwinderStateCapture() { return nullptr; }
  // While the sampled thread is stopped: must neither allocate nor take a lock.
  virtual void OnStackCapture(UnwinderStateCapture* capture) { (void)capture; }
  // After the copy, on the sampling thread.
  virtual void UpdateModules(UnwinderStateCapture* capture) { (void)capture; }
  // Whether this unwinder handles the frame.
  virtual bool CanUnwindFrom(const Frame& current_frame) const = 0;
  // Appends frames unwound from `context` in a copy whose top is `stack_top`; kCompleted and
  // kAborted end the walk.
  virtual UnwindResult TryUnwind(UnwinderStateCapture* capture, CONTEXT* context,
                                 uintptr_t stack_top, std::vector<Frame>* stack) = 0;

  // Stores the module cache and runs InitializeModules; once, before the first sample.
  void Initialize(ModuleCache* module_cache) {
    module_cache_ = module_cache;
    InitializeModules();
  }

 protected:
  virtual void InitializeModules() {}
  ModuleCache* module_cache() const { return module_cache_; }

 private:
  ModuleCache* module_cache_ = nullptr;
};

// An unwinder with its capture of the sample being walked.
struct UnwinderCapture {
  Unwinder* unwinder;
  UnwinderStateCapture* capture;
};

// Walks a copied stack: the first frame is rip; then the first unwinder (in order) that
// accepts the last frame adds frames, while its result is neither completed nor aborted and
// the frame count grows.
std::vector<Frame> WalkStack(ModuleCache* module_cache, CONTEXT* context, uintptr_t stack_top,
                             const std::vector<UnwinderCapture>& unwinders);

}  // namespace base

#endif  // BASE_PROFILER_STACK_COPIER_H_
