#include "base/win/handle_verifier.h"

#include <atomic>
#include <utility>

#include "base/hash/hash.h"
#include "base/win/internal/handle_verifier_impl.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base {

namespace {

// True on a thread while the verifier's own CloseHandle runs there, so that a hook
// reporting that close does not take it for somebody else's.
thread_local bool t_closing_handle = false;

// Keeps |p|'s object in memory and visible to a crash dump of the current frame.
void Alias(const void* p) {
  asm volatile("" : : "r"(p) : "memory");
}

// Places the crash records in this frame's locals, then traps.
[[noreturn]] __attribute__((noinline)) void HandleVerifierCrash(HandleOperation operation,
                                                                const StackTrace& verifier_stack,
                                                                const StackTrace* entry_stack) {
  volatile HandleOperation recorded_operation = operation;
  StackTrace recorded_verifier_stack = verifier_stack;
  StackTrace recorded_entry_stack(nullptr, 0);
  if (entry_stack)
    recorded_entry_stack = *entry_stack;
  Alias(const_cast<HandleOperation*>(&recorded_operation));
  Alias(&recorded_verifier_stack);
  Alias(&recorded_entry_stack);
  __builtin_trap();
}

// This module's verifier lock, created on first use and never destroyed.
Lock* VerifierLock() {
  static Lock* const lock = new Lock();
  return lock;
}

// The verifier this module uses; null until the first GetHandleVerifier.
std::atomic<HandleVerifier*> g_active_verifier{nullptr};

using GetHandleVerifierFunction = void* (*)();

}  // namespace

namespace internal {

size_t HandleHash::operator()(HANDLE handle) const {
  const uint64_t value = reinterpret_cast<uintptr_t>(handle);
  return static_cast<size_t>(CityHash64(&value, sizeof(value)));
}

HandleVerifierImpl::HandleVerifierImpl(bool enabled, Lock* lock) : enabled_(enabled), lock_(lock) {
  if (!lock_)
    __builtin_trap();
  tracked_handles_.max_load_factor(1.0f);
}

HandleVerifierImpl::~HandleVerifierImpl() = default;

bool HandleVerifierImpl::CloseHandle(HANDLE handle) {
  if (!enabled_) {
    if (!::CloseHandle(handle))
      __builtin_trap();
    return true;
  }
  const bool was_closing = std::exchange(t_closing_handle, true);
  if (!::CloseHandle(handle))
    __builtin_trap();
  t_closing_handle = was_closing;
  return true;
}

void HandleVerifierImpl::BeginTracking(HANDLE handle, const void* owner, const void* first_pc,
                                       const void* second_pc) {
  if (!enabled_)
    return;
  const uint32_t thread_id = ::GetCurrentThreadId();
  auto stack = std::make_unique<StackTrace>();
  AutoLock hold(*lock_);
  auto [it, inserted] = tracked_handles_.try_emplace(
      handle, HandleTrackingInfo{owner, first_pc, second_pc, std::move(stack), thread_id});
  if (!inserted) {
    HandleVerifierCrash(HandleOperation::kAlreadyTracked, creation_stack_,
                        it->second.creation_stack.get());
  }
}

void HandleVerifierImpl::EndTracking(HANDLE handle, const void* owner, const void*, const void*) {
  if (!enabled_)
    return;
  std::unique_ptr<StackTrace> freed_outside_lock;
  AutoLock hold(*lock_);
  auto it = tracked_handles_.find(handle);
  if (it == tracked_handles_.end()) {
    HandleVerifierCrash(HandleOperation::kNotTracked, creation_stack_, nullptr);
  }
  if (it->second.owner != owner) {
    HandleVerifierCrash(HandleOperation::kWrongOwner, creation_stack_,
                        it->second.creation_stack.get());
  }
  freed_outside_lock = std::move(it->second.creation_stack);
  tracked_handles_.erase(it);
}

void HandleVerifierImpl::Disable() {
  enabled_ = false;
}

void HandleVerifierImpl::ReportHandleClosing(HANDLE handle, HandleOperation operation) {
  if (!enabled_ || t_closing_handle)
    return;
  AutoLock hold(*lock_);
  auto it = tracked_handles_.find(handle);
  if (it != tracked_handles_.end()) {
    HandleVerifierCrash(operation, creation_stack_, it->second.creation_stack.get());
  }
}

HMODULE HandleVerifierImpl::GetModule() const {
  return reinterpret_cast<HMODULE>(&__ImageBase);
}

size_t HandleVerifierImpl::tracked_count_for_testing() {
  AutoLock hold(*lock_);
  return tracked_handles_.size();
}

}  // namespace internal

HandleVerifier* GetActiveHandleVerifier() {
  return static_cast<HandleVerifier*>(GetHandleVerifier());
}

bool CloseHandleViaVerifier(HANDLE handle) {
  return GetActiveHandleVerifier()->CloseHandle(handle);
}

void DisableHandleVerifier() {
  GetActiveHandleVerifier()->Disable();
}

}  // namespace base

extern "C" void* GetHandleVerifier() {
  using base::HandleVerifier;
  if (HandleVerifier* active = base::g_active_verifier.load(std::memory_order_acquire)) {
    return active;
  }

  // Find the executable's export: absent means the executable does not carry this library;
  // this very function means this module is the executable.
  HMODULE executable = ::GetModuleHandleW(nullptr);
  auto exported = reinterpret_cast<base::GetHandleVerifierFunction>(
      reinterpret_cast<void*>(::GetProcAddress(executable, "GetHandleVerifier")));

  base::Lock* lock = base::VerifierLock();
  if (!lock)
    __builtin_trap();
  base::AutoLock hold(*lock);
  if (HandleVerifier* active = base::g_active_verifier.load(std::memory_order_acquire)) {
    return active;
  }
  HandleVerifier* verifier = nullptr;
  if (exported && exported != &GetHandleVerifier) {
    verifier = static_cast<HandleVerifier*>(exported());
  }
  if (!verifier) {
    // Enabled only in the executable; a module of a process that does not export a verifier
    // closes with the crash-on-failure check alone.
    const bool enabled = exported == &GetHandleVerifier;
    verifier = new base::internal::HandleVerifierImpl(enabled, lock);
  }
  base::g_active_verifier.store(verifier, std::memory_order_release);
  return verifier;
}
