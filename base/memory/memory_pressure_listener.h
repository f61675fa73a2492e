// Memory-pressure notification: a component that reacts to memory pressure implements
// `MemoryPressureListener` and keeps an `AsyncMemoryPressureListenerRegistration` on its own
// sequence. The registration's entry lives on the main thread, in the process-wide
// `MemoryPressureListenerRegistry` (none unless an embedder made one), and every
// notification is posted back to the listener's sequence.
//
//   class Cache : public MemoryPressureListener {
//     void OnMemoryPressure(MemoryPressureLevel level) override { Prune(); }
//     AsyncMemoryPressureListenerRegistration registration_{FROM_HERE, kTag, this, false};
//   };
//
// Thread-safety: a registration is made and destroyed on the listener's sequence; the registry
// and the entries are used on the main thread only.

#ifndef BASE_MEMORY_MEMORY_PRESSURE_LISTENER_H_
#define BASE_MEMORY_MEMORY_PRESSURE_LISTENER_H_

#include <stdint.h>

#include <memory>

#include "base/location.h"
#include "base/observer_list.h"
#include "base/scoped_refptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/weak_ptr.h"

namespace base {

// 0 is no pressure; the other levels are passed through unchanged.
enum class MemoryPressureLevel : int32_t { kNone = 0, kModerate = 1, kCritical = 2 };

class MemoryPressureListener {
 public:
  MemoryPressureListener();
  MemoryPressureListener(const MemoryPressureListener&) = delete;
  MemoryPressureListener& operator=(const MemoryPressureListener&) = delete;
  virtual ~MemoryPressureListener();

  virtual void OnMemoryPressure(MemoryPressureLevel level) = 0;

  // The level last delivered to this listener; kNone at first.
  MemoryPressureLevel memory_pressure_level() const { return level_; }
  void set_memory_pressure_level(MemoryPressureLevel level) { level_ = level; }

  WeakPtr<MemoryPressureListener> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  MemoryPressureLevel level_ = MemoryPressureLevel::kNone;
  WeakPtrFactory<MemoryPressureListener> weak_factory_{this};
};

class MemoryPressureListenerRegistry;

// One listener's place in the registry (main thread).
class MemoryPressureListenerRegistration {
 public:
  MemoryPressureListenerRegistration() = default;
  MemoryPressureListenerRegistration(const MemoryPressureListenerRegistration&) = delete;
  MemoryPressureListenerRegistration& operator=(const MemoryPressureListenerRegistration&) = delete;
  // Leaves the registry when registered; the registry must still be the process-wide one
  // (the process ends otherwise).
  ~MemoryPressureListenerRegistration();

  // Stores the entry's fields and joins the process-wide registry, if there is one, taking
  // its current level into the listener. A registered entry first leaves.
  void Register(int32_t tag, MemoryPressureListener* listener, bool synchronous);
  void Unregister();

  int32_t tag() const { return tag_; }
  MemoryPressureListener* listener() const { return listener_; }
  bool synchronous() const { return synchronous_; }
  bool registered() const { return registered_; }

 private:
  int32_t tag_ = 0;
  MemoryPressureListener* listener_ = nullptr;
  bool synchronous_ = false;
  MemoryPressureListenerRegistry* registry_ = nullptr;
  bool registered_ = false;
};

// The process-wide registry: constructing one installs it, destroying it removes it (one at a
// time). This program makes none, so no notification is ever delivered.
class MemoryPressureListenerRegistry {
 public:
  MemoryPressureListenerRegistry();
  MemoryPressureListenerRegistry(const MemoryPressureListenerRegistry&) = delete;
  MemoryPressureListenerRegistry& operator=(const MemoryPressureListenerRegistry&) = delete;
  ~MemoryPressureListenerRegistry();

  // The installed registry, or null.
  static MemoryPressureListenerRegistry* Get();

  // Must be called on the main thread's sequence when a main-thread runner exists.
  void AddObserver(MemoryPressureListenerRegistration* entry);
  void RemoveObserver(MemoryPressureListenerRegistration* entry);
  bool HasObserver(const MemoryPressureListenerRegistration* entry) const {
    return observers_.HasObserver(entry);
  }

  // Sets the current level and tells every registered listener.
  void NotifyMemoryPressure(MemoryPressureLevel level);
  MemoryPressureLevel level() const { return level_; }

 private:
  MemoryPressureLevel level_ = MemoryPressureLevel::kNone;
  ObserverList<MemoryPressureListenerRegistration> observers_;
};

// A listener's registration, held on the listener's sequence. Without a main-thread default
// runner, or without a current default sequence on the creating thread, it is inert.
class AsyncMemoryPressureListenerRegistration {
 public:
  AsyncMemoryPressureListenerRegistration(const Location& creation_location, int32_t tag,
                                          MemoryPressureListener* listener, bool synchronous);
  AsyncMemoryPressureListenerRegistration(const AsyncMemoryPressureListenerRegistration&) = delete;
  AsyncMemoryPressureListenerRegistration& operator=(
      const AsyncMemoryPressureListenerRegistration&) = delete;
  // Posts the main-thread side's deletion to the main thread; notifications still in flight
  // are dropped.
  ~AsyncMemoryPressureListenerRegistration();

 private:
  class MainThread;

  // On the listener's sequence, while the registration lives.
  void Notify(MemoryPressureLevel level);

  MemoryPressureListener* const listener_;
  ScopedRefPtr<SingleThreadTaskRunner> main_thread_task_runner_;
  std::unique_ptr<MainThread> main_thread_;
  const Location creation_location_;
  WeakPtrFactory<AsyncMemoryPressureListenerRegistration> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_MEMORY_MEMORY_PRESSURE_LISTENER_H_
