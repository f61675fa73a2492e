// File: base/lazy_instance.h
//
// Process-wide objects created by their first user on any thread; concurrent first users
// wait for that one creation. The state is one pointer-sized atomic word in static storage:
// 0 not created, 1 being created, anything else the instance's address.
//
//   base::LeakyLazyInstance<SymbolContext> g_symbols;       // never destroyed
//   SymbolContext* symbols = g_symbols.Get();
//
//   base::DestroyedAtExitLazyInstance<Registry> g_registry;  // destroyed by the at-exit
//                                                            // manager, then re-creatable
//
// Thread-safety: Get may be called from any thread. A creator that never completes leaves
// the waiters spinning (1 ms sleeps after the first millisecond).

#ifndef BASE_LAZY_INSTANCE_H_
#define BASE_LAZY_INSTANCE_H_

#include <stdint.h>

#include <atomic>

namespace base {

class LazyInstance {
 public:
  // True when the caller must create the instance; false when another caller has created it
  // (|word| then holds the instance; this call waits while another caller creates it).
  static bool BeginCreate(std::atomic<uintptr_t>& word);
  // Publishes |instance| in |word| (release ordering). When both the instance and
  // |destructor| are given, registers |destructor|(|destructor_arg|) with the at-exit
  // manager.
  static void CompleteCreate(std::atomic<uintptr_t>& word, void* instance,
                             void (*destructor)(void*), void* destructor_arg);

  // The accessor protocol: the instance in |word|, created by |create| (returning T*) on
  // first use, with |destructor| (may be null: leaky) registered for exit.
  template <typename T, typename Create>
  static T* GetOrCreate(std::atomic<uintptr_t>& word, Create create, void (*destructor)(void*),
                        void* destructor_arg) {
    uintptr_t value = word.load(std::memory_order_acquire);
    if (value >= kCreatedMinimum)
      return reinterpret_cast<T*>(value);
    if (!BeginCreate(word))
      return reinterpret_cast<T*>(word.load(std::memory_order_acquire));
    T* instance = create();
    CompleteCreate(word, instance, destructor, destructor_arg);
    return instance;
  }

  static constexpr uintptr_t kCreating = 1;
  static constexpr uintptr_t kCreatedMinimum = 2;
};

// A lazily created T that lives until the process ends.
template <typename T>
class LeakyLazyInstance {
 public:
  constexpr LeakyLazyInstance() = default;
  T* Get() {
    return LazyInstance::GetOrCreate<T>(
        word_, [] { return new T(); }, nullptr, nullptr);
  }
  bool IsCreated() const { return word_.load(std::memory_order_acquire) >= 2; }

 private:
  std::atomic<uintptr_t> word_{0};
};

// A lazily created T destroyed by the current at-exit manager; afterwards the next Get
// creates a new one.
template <typename T>
class DestroyedAtExitLazyInstance {
 public:
  constexpr DestroyedAtExitLazyInstance() = default;
  T* Get() {
    return LazyInstance::GetOrCreate<T>(
        word_, [] { return new T(); }, &Destroy, this);
  }
  bool IsCreated() const { return word_.load(std::memory_order_acquire) >= 2; }

 private:
  static void Destroy(void* self) {
    auto* holder = static_cast<DestroyedAtExitLazyInstance*>(self);
    delete reinterpret_cast<T*>(holder->word_.load(std::memory_order_acquire));
    holder->word_.store(0, std::memory_order_release);
  }

  std::atomic<uintptr_t> word_{0};
};

}  // namespace base

#endif  // BASE_LAZY_INSTANCE_H_
