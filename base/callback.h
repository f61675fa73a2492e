// File: base/callback.h
//
// Callbacks: a function with some of its arguments bound, stored in a reference-counted
// state (base/callback_internal.h) so it can be kept, moved between threads and run later.
//   OnceCallback<R(Args...)>       move-only; Run consumes it (std::move(cb).Run(...)).
//   RepeatingCallback<R(Args...)>  copyable; Run may be called any number of times.
// Callbacks are made by BindOnce and BindRepeating (base/bind.h).
//
//   base::OnceClosure done = base::BindOnce(&Log, "finished");
//   std::move(done).Run();   // |done| is now null
//
// A callback bound to a WeakPtr receiver reports IsCancelled once the weak pointer is
// invalidated, and running it then does nothing.
//
// Thread-safety: copying and destroying callbacks that share a state is safe from any
// thread; a single callback object is not synchronised.

#ifndef BASE_CALLBACK_H_
#define BASE_CALLBACK_H_

#include <utility>

#include "base/callback_internal.h"

namespace base {

template <typename Signature>
class OnceCallback;
template <typename Signature>
class RepeatingCallback;

using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;

template <typename R, typename... Args>
class OnceCallback<R(Args...)> : public internal::CallbackBase {
 public:
  using RunType = R(Args...);
  using PolymorphicInvoke = R (*)(internal::BindStateBase*, Args&&...);

  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  explicit OnceCallback(internal::BindStateBase* state) : CallbackBase(state) {}
  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;
  // A repeating callback can be used where a once-callback is wanted.
  OnceCallback(RepeatingCallback<RunType> other)  // NOLINT: implicit by design.
      : CallbackBase(std::move(other)) {}

  // Runs the callback and leaves it null. The state is taken out first, so the callback is
  // already null while the function runs, and the state is released when it returns.
  R Run(Args... args) && {
    internal::BindStateBase* state = TakeState();
    if (!state)
      __builtin_trap();  // running a null callback
    struct Releaser {
      internal::BindStateBase* s;
      ~Releaser() { s->Release(); }
    } releaser{state};
    auto invoke = reinterpret_cast<PolymorphicInvoke>(state->invoke());
    return invoke(state, std::forward<Args>(args)...);
  }
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> : public internal::CallbackBase {
 public:
  using RunType = R(Args...);
  using PolymorphicInvoke = R (*)(internal::BindStateBase*, Args&&...);

  RepeatingCallback() = default;
  RepeatingCallback(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  explicit RepeatingCallback(internal::BindStateBase* state) : CallbackBase(state) {}
  RepeatingCallback(RepeatingCallback&&) noexcept = default;
  RepeatingCallback& operator=(RepeatingCallback&&) noexcept = default;
  // Copies share the state and add a reference to it.
  RepeatingCallback(const RepeatingCallback& other) : CallbackBase(other.Copy()) {}
  RepeatingCallback& operator=(const RepeatingCallback& other) {
    if (this != &other)
      CallbackBase::operator=(other.Copy());
    return *this;
  }

  // Runs the callback; it keeps its state. The state is held for the duration of the call,
  // so the callback may be reset from inside.
  R Run(Args... args) const& {
    internal::BindStateBase* state = this->state();
    if (!state)
      __builtin_trap();  // running a null callback
    state->AddRef();
    struct Releaser {
      internal::BindStateBase* s;
      ~Releaser() { s->Release(); }
    } releaser{state};
    auto invoke = reinterpret_cast<PolymorphicInvoke>(state->invoke());
    return invoke(state, std::forward<Args>(args)...);
  }
  // Runs and releases this callback (the once form of running).
  R Run(Args... args) && {
    RepeatingCallback self = std::move(*this);
    return self.Run(std::forward<Args>(args)...);
  }

  friend bool operator==(const RepeatingCallback& a, const RepeatingCallback& b) {
    return a.state() == b.state();
  }
};

}  // namespace base

#endif  // BASE_CALLBACK_H_
