// File: base/callback_list.h
//
// OnceClosureList: closures that wait for one event. Each Add returns a subscription; the
// closure stays registered while its subscription lives. Notify (RunPendingClosureList)
// runs every pending closure once, in order of addition; a closure added while an earlier
// one runs is reached in the same walk (one added by the last closure waits for the next
// walk). A removal callback, when set, runs after a walk that left or removed entries, and
// may destroy the list.
//
//   base::OnceClosureList on_ready;
//   base::CallbackListSubscription sub = on_ready.Add(base::BindOnce(&Start));
//   on_ready.Notify();  // runs Start once
//
// Thread-safety: none; the list and its subscriptions are used on one sequence.

#ifndef BASE_CALLBACK_LIST_H_
#define BASE_CALLBACK_LIST_H_

#include <list>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/weak_ptr.h"

namespace base {

class OnceClosureList;

// Keeps a closure registered in a list; destroying it (or Reset) unregisters the closure.
// Outliving the list is allowed.
class CallbackListSubscription {
 public:
  CallbackListSubscription() = default;
  CallbackListSubscription(CallbackListSubscription&&) noexcept = default;
  CallbackListSubscription& operator=(CallbackListSubscription&& other) noexcept {
    if (this != &other) {
      Reset();
      unsubscribe_ = std::move(other.unsubscribe_);
    }
    return *this;
  }
  ~CallbackListSubscription() { Reset(); }

  void Reset() {
    if (unsubscribe_)
      std::move(unsubscribe_).Run();
  }

 private:
  friend class OnceClosureList;
  explicit CallbackListSubscription(OnceClosure unsubscribe)
      : unsubscribe_(std::move(unsubscribe)) {}

  OnceClosure unsubscribe_;
};

class OnceClosureList {
 public:
  OnceClosureList();
  OnceClosureList(const OnceClosureList&) = delete;
  OnceClosureList& operator=(const OnceClosureList&) = delete;
  ~OnceClosureList();

  // Registers |closure| to run at the next Notify.
  [[nodiscard]] CallbackListSubscription Add(OnceClosure closure);
  // Runs the pending closures (see RunPendingClosureList).
  void Notify();
  // Called after a walk that changed the list; it may destroy the list.
  void set_removal_callback(RepeatingClosure callback) { removal_callback_ = std::move(callback); }
  // Whether no closure is pending.
  bool empty() const;

 private:
  friend void RunPendingClosureList(OnceClosureList& list);

  struct Entry {
    OnceClosure closure;
    bool spent = false;  // ran; kept until its subscription goes
  };
  using Entries = std::list<Entry>;

  void Cancel(Entries::iterator entry);
  // Moves run entries to the spent list and frees cancelled ones; true when anything moved.
  bool Compact();

  Entries entries_;
  Entries spent_;
  // Entries whose subscriptions went away during a walk, freed when it ends.
  std::vector<Entries::iterator> to_free_;
  bool iterating_ = false;
  RepeatingClosure removal_callback_;
  WeakPtrFactory<OnceClosureList> weak_factory_{this};
};

// Runs |list|'s pending closures: each entry's closure is moved out and run, walking from
// the front and noting the next entry before each run. After the outermost walk, run
// entries move to the spent list, entries whose subscriptions went away are freed, and the
// removal callback runs when anything changed.
void RunPendingClosureList(OnceClosureList& list);

}  // namespace base

#endif  // BASE_CALLBACK_LIST_H_
