// File: base/bind.h
//
// BindOnce and BindRepeating make callbacks (base/callback.h) from a function, a member
// function or a lambda and the leading arguments to bind to it. The remaining parameters
// become the callback's run-time arguments.
//
//   int Add(int a, int b);
//   base::RepeatingCallback<int(int)> add2 = base::BindRepeating(&Add, 2);
//   add2.Run(3);  // 5
//
//   base::OnceClosure c = base::BindOnce(&Widget::Refresh, weak_factory_.GetWeakPtr());
//   // runs Refresh only while the widget's weak pointers are valid
//
// Bound arguments are stored by value (decayed). A once-callback passes them to the function
// as rvalues (so move-only arguments work); a repeating callback passes them as lvalues.
// A member function's receiver is bound first, as a raw pointer, a ScopedRefPtr (which keeps
// the receiver alive) or a WeakPtr; with a WeakPtr the function must return void, and the
// callback is cancelled once the pointer is invalidated.
//
// Thread-safety: as for callbacks.

#ifndef BASE_BIND_H_
#define BASE_BIND_H_

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/callback.h"
#include "base/weak_ptr.h"

namespace base {

namespace internal {

template <typename... Ts>
struct TypeList {};

// Drops the first N types of a list.
template <size_t N, typename List>
struct DropTypes {
  using Type = List;  // N == 0
};
template <size_t N, typename T, typename... Ts>
requires(N > 0) struct DropTypes<N, TypeList<T, Ts...>> {
  using Type = typename DropTypes<N - 1, TypeList<Ts...>>::Type;
};

template <typename R, typename List>
struct MakeRunType;
template <typename R, typename... Ts>
struct MakeRunType<R, TypeList<Ts...>> {
  using Type = R(Ts...);
};

// What a functor is called with and returns. |Params| include the receiver of a member
// function, as a pointer to its class.
template <typename F, typename = void>
struct FunctorTraits;

template <typename R, typename... Ps>
struct FunctorTraits<R (*)(Ps...)> {
  using ReturnType = R;
  using Params = TypeList<Ps...>;
  static constexpr bool kIsMethod = false;
};

template <typename R, typename C, typename... Ps>
struct FunctorTraits<R (C::*)(Ps...)> {
  using ReturnType = R;
  using Params = TypeList<C*, Ps...>;
  static constexpr bool kIsMethod = true;
};

template <typename R, typename C, typename... Ps>
struct FunctorTraits<R (C::*)(Ps...) const> {
  using ReturnType = R;
  using Params = TypeList<const C*, Ps...>;
  static constexpr bool kIsMethod = true;
};

// noexcept makes no difference to binding.
template <typename R, typename... Ps>
struct FunctorTraits<R (*)(Ps...) noexcept> : FunctorTraits<R (*)(Ps...)> {};
template <typename R, typename C, typename... Ps>
struct FunctorTraits<R (C::*)(Ps...) noexcept> : FunctorTraits<R (C::*)(Ps...)> {};
template <typename R, typename C, typename... Ps>
struct FunctorTraits<R (C::*)(Ps...) const noexcept> : FunctorTraits<R (C::*)(Ps...) const> {};

// Lambdas and other callable objects with one, non-template operator().
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>> {
  using CallTraits = FunctorTraits<decltype(&F::operator())>;
  using ReturnType = typename CallTraits::ReturnType;
  using Params = typename DropTypes<1, typename CallTraits::Params>::Type;
  static constexpr bool kIsMethod = false;
};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

// Calls |functor| with the bound arguments, then the run-time ones. For a method bound to a
// WeakPtr, nothing happens once the pointer is invalid.
template <typename Functor, typename... Bound>
struct Invoker {
  template <typename BoundTuple, size_t... I, typename... Unbound>
  static decltype(auto) Call(Functor& functor, BoundTuple&& bound, std::index_sequence<I...>,
                             Unbound&&... unbound) {
    if constexpr (FunctorTraits<Functor>::kIsMethod) {
      using Receiver = std::tuple_element_t<0, std::tuple<Bound...>>;
      if constexpr (IsWeakPtr<Receiver>::value) {
        auto* target = std::get<0>(bound).get();
        if (!target)
          return;
        (target->*functor)(std::get<I + 1>(std::forward<BoundTuple>(bound))...,
                           std::forward<Unbound>(unbound)...);
      } else {
        // A raw pointer or any pointer-like holder (ScopedRefPtr, unique_ptr) of the receiver.
        return std::invoke(functor, std::get<0>(bound),
                           std::get<I + 1>(std::forward<BoundTuple>(bound))...,
                           std::forward<Unbound>(unbound)...);
      }
    } else {
      return std::invoke(functor, std::get<I>(std::forward<BoundTuple>(bound))...,
                         std::forward<Unbound>(unbound)...);
    }
  }
};

template <typename Functor, typename... Bound>
class BindState final : public BindStateBase {
 public:
  template <typename F, typename... Args>
  BindState(InvokeFuncStorage invoke, QueryFunction query, F&& functor, Args&&... args)
      : BindStateBase(invoke, &DestroyThis, query),
        functor_(std::forward<F>(functor)),
        bound_(std::forward<Args>(args)...) {}

  Functor functor_;
  std::tuple<Bound...> bound_;

 private:
  static void DestroyThis(const BindStateBase* self) { delete static_cast<const BindState*>(self); }
};

template <typename Functor, typename... Bound>
constexpr size_t BoundSkip() {
  // For a method, the receiver is bound arguments' first element and is handled apart.
  return FunctorTraits<Functor>::kIsMethod ? 1 : 0;
}

template <bool kOnce, typename Functor, typename... Bound>
struct BindHelper {
  using State = BindState<Functor, Bound...>;
  using Traits = FunctorTraits<Functor>;
  using R = typename Traits::ReturnType;
  using UnboundList = typename DropTypes<sizeof...(Bound), typename Traits::Params>::Type;
  using RunType = typename MakeRunType<R, UnboundList>::Type;
  static constexpr size_t kSkip = BoundSkip<Functor, Bound...>();

  template <typename List>
  struct InvokeFor;
  template <typename... Unbound>
  struct InvokeFor<TypeList<Unbound...>> {
    static R Run(BindStateBase* base, Unbound&&... unbound) {
      State* state = static_cast<State*>(base);
      using Seq = std::make_index_sequence<sizeof...(Bound) - kSkip>;
      if constexpr (kOnce) {
        return Invoker<Functor, Bound...>::Call(state->functor_, std::move(state->bound_), Seq(),
                                                std::forward<Unbound>(unbound)...);
      } else {
        return Invoker<Functor, Bound...>::Call(state->functor_, state->bound_, Seq(),
                                                std::forward<Unbound>(unbound)...);
      }
    }
  };

  static bool Query(const BindStateBase* base, CancellationQueryMode mode) {
    const State* state = static_cast<const State*>(base);
    const auto& receiver = std::get<0>(state->bound_);
    if (mode == CancellationQueryMode::kIsMaybeValid)
      return receiver.MaybeValid();
    return receiver.get() == nullptr;
  }

  static constexpr BindStateBase::QueryFunction QueryFunction() {
    if constexpr (Traits::kIsMethod && sizeof...(Bound) > 0) {
      if constexpr (IsWeakPtr<std::tuple_element_t<0, std::tuple<Bound...>>>::value) {
        static_assert(std::is_void_v<R>, "a method bound to a WeakPtr must return void");
        return &Query;
      }
    }
    return nullptr;
  }

  template <typename F, typename... Args>
  static BindStateBase* Make(F&& functor, Args&&... args) {
    static_assert(sizeof...(Bound) >= kSkip, "a method needs its receiver bound first");
    auto invoke = reinterpret_cast<BindStateBase::InvokeFuncStorage>(&InvokeFor<UnboundList>::Run);
    constexpr BindStateBase::QueryFunction query = QueryFunction();
    if constexpr (query != nullptr) {
      return new State(invoke, query, std::forward<F>(functor), std::forward<Args>(args)...);
    } else {
      return new State(invoke, &DefaultQueryForBind, std::forward<F>(functor),
                       std::forward<Args>(args)...);
    }
  }

  static bool DefaultQueryForBind(const BindStateBase*, CancellationQueryMode mode) {
    return static_cast<int>(mode) != 0;
  }
};

}  // namespace internal

// A once-callback running |functor| with |args| bound first.
template <typename Functor, typename... Args>
auto BindOnce(Functor&& functor, Args&&... args) {
  using Helper = internal::BindHelper<true, std::decay_t<Functor>, std::decay_t<Args>...>;
  return OnceCallback<typename Helper::RunType>(
      Helper::Make(std::forward<Functor>(functor), std::forward<Args>(args)...));
}

// A repeating callback running |functor| with |args| bound first.
template <typename Functor, typename... Args>
auto BindRepeating(Functor&& functor, Args&&... args) {
  using Helper = internal::BindHelper<false, std::decay_t<Functor>, std::decay_t<Args>...>;
  return RepeatingCallback<typename Helper::RunType>(
      Helper::Make(std::forward<Functor>(functor), std::forward<Args>(args)...));
}

// A callback that does nothing, for callers that must pass one.
inline OnceClosure DoNothing() {
  return BindOnce([] {});
}

}  // namespace base

#endif  // BASE_BIND_H_
