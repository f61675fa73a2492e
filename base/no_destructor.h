// NoDestructor<T>: a T constructed in place and never destroyed, for objects that code may
// reach during static destruction or from threads still running at exit. Constructed from
// constant arguments it is constant-initialized (no guard, no order of initialization).
//
//   constinit NoDestructor<DefaultServices> g_defaults;
//   g_defaults->Run();
//
// Thread-safety: as T's own; construction is the initialization of its variable.

#ifndef BASE_NO_DESTRUCTOR_H_
#define BASE_NO_DESTRUCTOR_H_

#include <utility>

namespace base {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  constexpr explicit NoDestructor(Args&&... args) : value_(std::forward<Args>(args)...) {}
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  // Leaves the value alive: a union member is destroyed only when asked to.
  ~NoDestructor() {}

  T* get() { return &value_; }
  const T* get() const { return &value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace base

#endif  // BASE_NO_DESTRUCTOR_H_
