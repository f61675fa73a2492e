// File: base/callback_internal.h
//
// The shared state under every callback. A BindState holds, in order, an atomic reference
// count (1 at construction), the invoke function, the destroy function and the cancellation
// query; the bound functor and arguments follow in the derived state made by BindOnce and
// BindRepeating (base/bind.h). Callback code outside base/ does not use this directly.
//
// Thread-safety: the count is atomic, so a state may be shared by callbacks on several
// threads.

#ifndef BASE_CALLBACK_INTERNAL_H_
#define BASE_CALLBACK_INTERNAL_H_

#include <stdint.h>

#include <atomic>
#include <utility>

namespace base::internal {

enum class CancellationQueryMode : int {
  kIsCancelled = 0,
  kIsMaybeValid = 1,
};

class BindStateBase {
 public:
  using InvokeFuncStorage = void (*)();
  using DestroyFunction = void (*)(const BindStateBase*);
  using QueryFunction = bool (*)(const BindStateBase*, CancellationQueryMode);

  // A state with the default query: never cancelled, always maybe valid.
  BindStateBase(InvokeFuncStorage invoke, DestroyFunction destroy)
      : BindStateBase(invoke, destroy, &DefaultQuery) {}
  BindStateBase(InvokeFuncStorage invoke, DestroyFunction destroy, QueryFunction query)
      : invoke_(invoke), destroy_(destroy), query_(query) {}
  BindStateBase(const BindStateBase&) = delete;
  BindStateBase& operator=(const BindStateBase&) = delete;

  // Adds a reference; a count at the int32 maximum ends the process.
  void AddRef() const {
    if (ref_count_.fetch_add(1, std::memory_order_relaxed) == INT32_MAX)
      __builtin_trap();
  }
  // Drops a reference; the last one destroys the state through its destroy function.
  void Release() const {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      Destroy();
  }
  void Destroy() const { destroy_(this); }
  bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }
  int32_t ref_count_for_testing() const { return ref_count_.load(); }

  bool IsCancelled() const { return query_(this, CancellationQueryMode::kIsCancelled); }
  bool MaybeValid() const { return query_(this, CancellationQueryMode::kIsMaybeValid); }

  InvokeFuncStorage invoke() const { return invoke_; }

 private:
  // The mode as the answer: mode 0 (cancelled?) gives false, mode 1 (maybe valid?) true.
  static bool DefaultQuery(const BindStateBase*, CancellationQueryMode mode) {
    return static_cast<int>(mode) != 0;
  }

  mutable std::atomic<int32_t> ref_count_{1};
  InvokeFuncStorage invoke_;
  DestroyFunction destroy_;
  QueryFunction query_;
};

// The pointer every callback holds: one reference to a state, or null.
class CallbackBase {
 public:
  CallbackBase() = default;
  // Takes over the reference the caller holds on |state|.
  explicit CallbackBase(BindStateBase* state) : state_(state) {}
  CallbackBase(CallbackBase&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  CallbackBase& operator=(CallbackBase&& other) noexcept {
    if (this != &other) {
      BindStateBase* old = std::exchange(state_, std::exchange(other.state_, nullptr));
      if (old)
        old->Release();
    }
    return *this;
  }
  ~CallbackBase() { Reset(); }

  bool is_null() const { return state_ == nullptr; }
  explicit operator bool() const { return state_ != nullptr; }
  // Releases the state and becomes null.
  void Reset() {
    if (BindStateBase* old = std::exchange(state_, nullptr))
      old->Release();
  }
  // Whether running would do nothing because its target is gone (a null callback is not
  // "cancelled"; ask is_null for that).
  bool IsCancelled() const { return state_ && state_->IsCancelled(); }
  // False once the callback is known to be cancelled; true while it may still run.
  bool MaybeValid() const { return state_ && state_->MaybeValid(); }

  const BindStateBase* bind_state_for_testing() const { return state_; }

 protected:
  // Adds a reference on behalf of a copy.
  CallbackBase Copy() const {
    if (state_)
      state_->AddRef();
    return CallbackBase(state_);
  }
  BindStateBase* state() const { return state_; }
  // Hands out the held reference; the callback becomes null.
  BindStateBase* TakeState() { return std::exchange(state_, nullptr); }

 private:
  BindStateBase* state_ = nullptr;
};

}  // namespace base::internal

#endif  // BASE_CALLBACK_INTERNAL_H_
