/*
 * Implements OnceClosureList with two std::list containers, pending entries_ and run spent_, so
 * the iterators held by subscriptions stay valid across erases and splices. Add hands out a
 * subscription whose unsubscribe closure reaches Cancel through a weak pointer. Notify walks
 * entries_, and only the outermost walk tidies up through Compact.
 */
#include "base/callback_list.h"

#include <iterator>
#include <utility>

#include "base/bind.h"

namespace base {

OnceClosureList::OnceClosureList() = default;

OnceClosureList::~OnceClosureList() = default;

CallbackListSubscription OnceClosureList::Add(OnceClosure closure) {
  entries_.push_back(Entry{std::move(closure), false});
  auto it = std::prev(entries_.end());
  // The weak pointer makes a subscription that outlives the list do nothing. The captured iterator
  // stays valid because std::list never moves nodes, even when Compact splices one into spent_.
  return CallbackListSubscription(BindOnce(
      [](WeakPtr<OnceClosureList> list, Entries::iterator entry) {
        if (OnceClosureList* self = list.get())
          self->Cancel(entry);
      },
      weak_factory_.GetWeakPtr(), it));
}

void OnceClosureList::Notify() {
  RunPendingClosureList(*this);
}

bool OnceClosureList::empty() const {
  for (const Entry& e : entries_) {
    if (!e.closure.is_null())
      return false;
  }
  return true;
}

// The spent flag picks the list that holds the node, so a subscription's iterator erases correctly
// both before and after its entry ran.
void OnceClosureList::Cancel(Entries::iterator entry) {
  if (iterating_) {
    // The walk may hold this entry as its next one: free it when the walk ends.
    entry->closure.Reset();
    to_free_.push_back(entry);
    return;
  }
  if (entry->spent) {
    spent_.erase(entry);
  } else {
    entries_.erase(entry);
  }
}

bool OnceClosureList::Compact() {
  bool changed = false;
  // An entry cancelled after it ran already sits in spent_, so its flag picks the list to erase
  // from.
  for (Entries::iterator it : to_free_) {
    (it->spent ? spent_ : entries_).erase(it);
    changed = true;
  }
  to_free_.clear();
  // Null closures still here are ones the walk moved out and ran. Splicing keeps their nodes, and
  // so their subscriptions' iterators, valid.
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->closure.is_null()) {
      it->spent = true;
      spent_.splice(spent_.end(), entries_, it);
      changed = true;
    }
    it = next;
  }
  return changed;
}

void RunPendingClosureList(OnceClosureList& list) {
  if (list.empty())
    return;
  // A running closure may call Notify again. Only the outermost walk restores false and compacts,
  // so no node is erased while an outer walk holds its iterator.
  const bool was_iterating = std::exchange(list.iterating_, true);
  for (auto it = list.entries_.begin(); it != list.entries_.end();) {
    if (it->closure.is_null()) {
      ++it;
      continue;
    }
    // next is read before the run. If this entry is last, next is end(), so an entry appended by
    // this closure is not reached until the next walk.
    auto next = std::next(it);
    // Moving the closure out leaves the entry null, which marks it as run for Compact and makes a
    // nested walk skip it.
    OnceClosure closure = std::move(it->closure);
    std::move(closure).Run();
    it = next;
  }
  list.iterating_ = was_iterating;
  if (was_iterating)
    return;

  // An empty list returned early above, so a walk that changed nothing never calls the removal
  // callback.
  if (list.Compact() && list.removal_callback_) {
    // A copy keeps the callback alive even if it destroys the list.
    RepeatingClosure removal = list.removal_callback_;
    removal.Run();
  }
}

}  // namespace base
