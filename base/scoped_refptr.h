// File: base/scoped_refptr.h
//
// Shared ownership through an intrusive, atomic reference count.
//   RefCountedThreadSafe<T>  a base class holding the count (1 at construction is NOT
//                            assumed: the first ScopedRefPtr takes the first reference).
//   ScopedRefPtr<T>          a holder that adds a reference when it copies a pointer and
//                            releases it when it lets go.
//
//   class Job : public base::RefCountedThreadSafe<Job> { ... };
//   base::ScopedRefPtr<Job> job = base::MakeRefCounted<Job>();
//
// A count that would pass the int32 maximum, or a reference taken on an object whose count
// already reached 0, ends the process. Thread-safety: the count is atomic; the holder itself
// is a plain value.

#ifndef BASE_SCOPED_REFPTR_H_
#define BASE_SCOPED_REFPTR_H_

#include <stdint.h>

#include <atomic>
#include <cstddef>
#include <utility>

namespace base {

namespace subtle {

// An atomic reference count with the process's overflow and use-after-release traps.
class AtomicRefCount {
 public:
  constexpr AtomicRefCount() = default;
  constexpr explicit AtomicRefCount(int32_t initial) : count_(initial) {}

  // Adds a reference; a count at the int32 maximum ends the process.
  void Increment() {
    if (count_.fetch_add(1, std::memory_order_relaxed) == INT32_MAX)
      __builtin_trap();
  }
  // Adds a reference to an object that must still be alive (count above 0).
  void IncrementOnLiveObject() {
    const int32_t before = count_.fetch_add(1, std::memory_order_relaxed);
    if (before == INT32_MAX || before <= 0)
      __builtin_trap();
  }
  // Drops a reference; true when it was the last one.
  bool Decrement() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  bool IsOne() const { return count_.load(std::memory_order_acquire) == 1; }
  bool IsZero() const { return count_.load(std::memory_order_acquire) == 0; }

 private:
  std::atomic<int32_t> count_{0};
};

}  // namespace subtle

template <class T>
class RefCountedThreadSafe {
 public:
  void AddRef() const { ref_count_.Increment(); }
  // A reference copied from a holder: the object must still be alive.
  void AddRefOnLiveObject() const { ref_count_.IncrementOnLiveObject(); }
  // Destroys the object when the last reference goes.
  void Release() const {
    if (ref_count_.Decrement())
      delete static_cast<const T*>(this);
  }
  bool HasOneRef() const { return ref_count_.IsOne(); }

 protected:
  RefCountedThreadSafe() = default;
  ~RefCountedThreadSafe() = default;

 private:
  mutable subtle::AtomicRefCount ref_count_;
};

template <class T>
class ScopedRefPtr {
 public:
  constexpr ScopedRefPtr() = default;
  constexpr ScopedRefPtr(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  // Adds a reference to |p| (if not null).
  ScopedRefPtr(T* p) : ptr_(p) {  // NOLINT: raw pointers convert implicitly, as for T*.
    if (ptr_)
      ptr_->AddRef();
  }
  // Copies add a reference to an object another holder keeps; a count already at 0 (a
  // reference taken on a dead object) ends the process when the type can tell.
  ScopedRefPtr(const ScopedRefPtr& other) : ptr_(other.ptr_) { CopyAddRef(ptr_); }
  template <class U>
  ScopedRefPtr(const ScopedRefPtr<U>& other) : ptr_(other.get()) {
    CopyAddRef(ptr_);
  }
  ScopedRefPtr(ScopedRefPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ~ScopedRefPtr() {
    if (ptr_)
      ptr_->Release();
  }

  ScopedRefPtr& operator=(const ScopedRefPtr& other) {
    ScopedRefPtr copy(other);
    swap(copy);
    return *this;
  }
  // Takes |other|'s reference (|other| becomes null) and releases the one held before.
  ScopedRefPtr& operator=(ScopedRefPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
      if (old)
        old->Release();
    }
    return *this;
  }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Releases the held reference and becomes null.
  void reset() { ScopedRefPtr().swap(*this); }
  void swap(ScopedRefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }
  // Hands the reference out without releasing it; the caller owns it.
  [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }

  friend bool operator==(const ScopedRefPtr& a, const ScopedRefPtr& b) { return a.ptr_ == b.ptr_; }
  friend bool operator==(const ScopedRefPtr& a, std::nullptr_t) { return a.ptr_ == nullptr; }

 private:
  static void CopyAddRef(T* p) {
    if (!p)
      return;
    if constexpr (requires { p->AddRefOnLiveObject(); }) {
      p->AddRefOnLiveObject();
    } else {
      p->AddRef();
    }
  }

  T* ptr_ = nullptr;
};

// Constructs a T and takes the first reference to it.
template <class T, class... Args>
ScopedRefPtr<T> MakeRefCounted(Args&&... args) {
  return ScopedRefPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace base

#endif  // BASE_SCOPED_REFPTR_H_
