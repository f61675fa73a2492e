// File: base/function_ref.h
//
// FunctionRef<R(Args...)> is a non-owning reference to something callable, for parameters
// that are called during the call and never kept. It is two pointers, copied by value.
//
//   void ForEachSample(base::FunctionRef<void(int64_t)> receiver);
//   ForEachSample([&](int64_t s) { total += s; });
//
// The referenced callable must outlive every call through the FunctionRef.

#ifndef BASE_FUNCTION_REF_H_
#define BASE_FUNCTION_REF_H_

#include <memory>
#include <type_traits>
#include <utility>

namespace base {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef> &&
                                                    std::is_invocable_r_v<R, F&, Args...>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design, like a function parameter.
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        thunk_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return thunk_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*thunk_)(void*, Args...);
};

}  // namespace base

#endif  // BASE_FUNCTION_REF_H_
