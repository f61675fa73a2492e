// ThreadLocalStorage: the library's own table of 256 thread-local slots on top of one Windows
// TLS index. Each slot may carry a destructor that runs when a thread ends, for the value the
// thread stored in it: slots created later are destroyed first, and destructors that store new
// values cause further passes (at most 256 more before the process ends).
//
//   static base::ThreadLocalStorage::Slot slot(&DeleteRecord);
//   slot.Set(new Record);  // deleted by DeleteRecord when the thread exits
//
// Slots are never freed. Running out of slots, or storing a non-null value on a thread whose
// storage was already torn down, ends the process.
//
// Thread-safety: a slot may be used from any thread; each thread sees its own value.

#ifndef BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define BASE_THREADING_THREAD_LOCAL_STORAGE_H_

#include <stddef.h>
#include <stdint.h>

namespace base {

class ThreadLocalStorage {
 public:
  // Called with a thread's value (never null) when the thread exits.
  using TLSDestructorFunc = void (*)(void* value);

  static constexpr size_t kThreadLocalStorageSize = 256;

  class Slot {
   public:
    // Creates the slot; more than 256 slots in the process is fatal.
    explicit Slot(TLSDestructorFunc destructor = nullptr);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The calling thread's value, or null. Never allocates.
    void* Get() const;
    // Stores `value` for the calling thread.
    void Set(void* value);

    size_t index() const { return slot_; }

   private:
    size_t slot_;
    uint32_t version_ = 0;
  };

  ThreadLocalStorage() = delete;

  // Runs the destructors of the calling thread's values and tears its storage down. Called by
  // the executable's TLS callback on thread and process detach.
  static void OnThreadExit();
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_STORAGE_H_
