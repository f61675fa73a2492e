// CallbackFlagSet: one-bit flags, each with a callback, that any thread can raise and the
// owning thread later runs in one sweep. The sequence manager keeps one for its queues'
// reload requests. Flags live in groups of 64; a group exists while one of its flags does.
//
//   CallbackFlag flag = set.AddFlag(BindRepeating(&Queue::Reload, Unretained(queue)));
//   flag.SetActive(true);       // Any thread.
//   set.RunActiveCallbacks();   // Owner's thread: runs Reload once.
//
// Thread-safety: SetActive from any thread; adding, releasing and sweeping on the owner's
// thread. A flag raised during a sweep is taken by it or left for the next; never lost.

#ifndef BASE_TASK_COMMON_CALLBACK_FLAG_SET_H_
#define BASE_TASK_COMMON_CALLBACK_FLAG_SET_H_

#include <stdint.h>

#include <array>
#include <atomic>
#include <memory>

#include "base/callback.h"

namespace base::internal {

class CallbackFlagSet;

// The handle of one flag; releases the flag when destroyed.
class CallbackFlag {
 public:
  CallbackFlag() = default;
  CallbackFlag(CallbackFlag&& other) noexcept;
  CallbackFlag& operator=(CallbackFlag&& other) noexcept;
  ~CallbackFlag() { Release(); }

  // Raises (or lowers) the flag. Any thread.
  void SetActive(bool active);
  // Gives the flag back to its set; does nothing for a released handle.
  void Release();

 private:
  friend class CallbackFlagSet;
  struct Group;
  CallbackFlag(CallbackFlagSet* set, Group* group, uint64_t bit)
      : set_(set), group_(group), bit_(bit) {}

  CallbackFlagSet* set_ = nullptr;
  Group* group_ = nullptr;
  uint64_t bit_ = 0;
};

class CallbackFlagSet {
 public:
  CallbackFlagSet();
  CallbackFlagSet(const CallbackFlagSet&) = delete;
  CallbackFlagSet& operator=(const CallbackFlagSet&) = delete;
  // Every flag must have been released.
  ~CallbackFlagSet();

  CallbackFlag AddFlag(RepeatingClosure callback);
  // Runs the callback of each raised flag once, lowering the flags.
  void RunActiveCallbacks();

  size_t group_count_for_testing() const;

 private:
  friend class CallbackFlag;
  using Group = CallbackFlag::Group;

  void LinkPartlyFree(Group* group);
  void UnlinkPartlyFree(Group* group);

  std::unique_ptr<Group> groups_;  // Newest first.
  Group* partly_free_ = nullptr;
};

struct CallbackFlag::Group {
  std::atomic<uint64_t> active{0};
  uint64_t allocated = 0;
  std::array<RepeatingClosure, 64> callbacks;
  Group* prev = nullptr;
  std::unique_ptr<Group> next;
  Group* partly_free_prev = nullptr;
  Group* partly_free_next = nullptr;
};

}  // namespace base::internal

#endif  // BASE_TASK_COMMON_CALLBACK_FLAG_SET_H_
