// File: base/weak_ptr.h
//
// Weak references. A WeakPtrFactory, usually the last member of the object it serves, hands
// out WeakPtrs that yield the object while the factory lives and has not invalidated them,
// and null afterwards. All weak pointers of one generation share one reference-counted
// invalidation flag.
//
//   class Downloader {
//    public:
//     void Start() { StartAsync(base::BindOnce(&Downloader::OnDone,
//                                              weak_factory_.GetWeakPtr())); }
//    private:
//     void OnDone();
//     base::WeakPtrFactory<Downloader> weak_factory_{this};
//   };
//
// Thread-safety: weak pointers and factories have no thread affinity; the flag's count is
// atomic, its invalidated byte is a plain byte, so invalidation must be ordered with the use
// of the weak pointers by their owner.

#ifndef BASE_WEAK_PTR_H_
#define BASE_WEAK_PTR_H_

#include <stdint.h>

#include <cstddef>
#include <utility>

#include "base/scoped_refptr.h"

namespace base {

namespace internal {

// The shared invalidation flag: a reference count, then the invalidated byte.
class WeakReferenceFlag {
 public:
  // A new valid flag with count 0.
  WeakReferenceFlag() = default;
  WeakReferenceFlag(const WeakReferenceFlag&) = delete;
  WeakReferenceFlag& operator=(const WeakReferenceFlag&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void AddRefOnLiveObject() const { ref_count_.IncrementOnLiveObject(); }
  // Frees the flag when the last reference goes.
  void Release() const {
    if (ref_count_.Decrement())
      delete this;
  }
  bool HasOneRef() const { return ref_count_.IsOne(); }

  void Invalidate() { invalidated_ = 1; }
  bool IsValid() const { return invalidated_ == 0; }

 private:
  mutable subtle::AtomicRefCount ref_count_;
  uint8_t invalidated_ = 0;
};

// A reference to a flag, held by each weak pointer.
class WeakReference {
 public:
  WeakReference() = default;
  explicit WeakReference(const WeakReferenceFlag* flag)
      : flag_(const_cast<WeakReferenceFlag*>(flag)) {}
  WeakReference(const WeakReference&) = default;
  WeakReference(WeakReference&&) noexcept = default;
  WeakReference& operator=(const WeakReference&) = default;
  WeakReference& operator=(WeakReference&&) noexcept = default;

  // A flag is held and it has not been invalidated.
  bool IsValid() const { return flag_ && flag_->IsValid(); }
  void Reset() { flag_.reset(); }

 private:
  ScopedRefPtr<WeakReferenceFlag> flag_;
};

// The factory's side: holds the current flag.
class WeakReferenceOwner {
 public:
  WeakReferenceOwner() : flag_(MakeRefCounted<WeakReferenceFlag>()) {}
  WeakReferenceOwner(const WeakReferenceOwner&) = delete;
  WeakReferenceOwner& operator=(const WeakReferenceOwner&) = delete;
  // Invalidates the flag and drops the owner's reference.
  ~WeakReferenceOwner() { flag_->Invalidate(); }

  WeakReference GetRef() const { return WeakReference(flag_.get()); }
  // Kills every reference handed out so far; later references use a fresh flag.
  void Invalidate() {
    flag_->Invalidate();
    flag_ = MakeRefCounted<WeakReferenceFlag>();
  }
  // Whether any reference other than the owner's is out.
  bool HasRefs() const { return !flag_->HasOneRef(); }

 private:
  ScopedRefPtr<WeakReferenceFlag> flag_;
};

}  // namespace internal

template <class T>
class WeakPtrFactory;

template <class T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}  // NOLINT: null converts implicitly.
  // A weak pointer to a derived class converts to one to its base.
  template <class U>
  WeakPtr(const WeakPtr<U>& other) : ref_(other.ref_), ptr_(other.ptr_) {}  // NOLINT

  // The object, or null once invalidated.
  T* get() const { return ref_.IsValid() ? ptr_ : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }

  // Whether the object may still be alive (false once invalidation is known).
  bool MaybeValid() const { return ref_.IsValid(); }
  // True for a pointer that was set and has been invalidated since.
  bool WasInvalidated() const { return ptr_ && !ref_.IsValid(); }
  void reset() {
    ref_.Reset();
    ptr_ = nullptr;
  }

 private:
  template <class U>
  friend class WeakPtr;
  friend class WeakPtrFactory<T>;

  WeakPtr(internal::WeakReference ref, T* ptr) : ref_(std::move(ref)), ptr_(ptr) {}

  internal::WeakReference ref_;
  T* ptr_ = nullptr;
};

template <class T>
bool operator==(const WeakPtr<T>& weak, std::nullptr_t) {
  return weak.get() == nullptr;
}

template <class T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* owner) : ptr_(owner) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;
  // Invalidates every weak pointer handed out.
  ~WeakPtrFactory() { ptr_ = nullptr; }

  WeakPtr<T> GetWeakPtr() const { return WeakPtr<T>(owner_.GetRef(), ptr_); }
  // Weak pointers handed out so far yield null; new ones are valid.
  void InvalidateWeakPtrs() { owner_.Invalidate(); }
  // Whether weak pointers of the current generation are out.
  bool HasWeakPtrs() const { return ptr_ != nullptr && owner_.HasRefs(); }

 private:
  internal::WeakReferenceOwner owner_;
  T* ptr_;
};

}  // namespace base

#endif  // BASE_WEAK_PTR_H_
