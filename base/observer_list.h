// ObserverList: the list of observers that one sequence notifies, e.g.
//
//   ObserverList<Listener> listeners;
//   listeners.AddObserver(&a);
//   for (Listener& l : listeners)
//     l.OnChange();
//
// Observers may be removed (also the one being notified) and added while an iteration runs:
// a removal leaves a null slot that iterations skip and that is compacted away when the last
// iteration ends. With kAllObservers an iteration also reaches observers added during it; with
// kExistingOnly it stops at the size the list had when it began. Not thread-safe: a list
// belongs to one sequence.

#ifndef BASE_OBSERVER_LIST_H_
#define BASE_OBSERVER_LIST_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/immediate_crash.h"
#include "base/linked_list.h"

namespace base {

namespace observer_list_internal {

// Non-fatal reports (logged, then execution goes on).
void ReportObserverAddedTwice();
void ReportReentrantIteration();

}  // namespace observer_list_internal

// What an iteration reaches when observers are added during it.
enum class ObserverListPolicy : int32_t {
  kAllObservers = 0,  // Also observers added during the iteration.
  kExistingOnly = 1,  // Only the slots that existed when the iteration began.
};

template <class ObserverType>
class ObserverList {
 public:
  class Iterator;
  struct EndSentinel {};

  explicit ObserverList(ObserverListPolicy policy = ObserverListPolicy::kAllObservers)
      : policy_(static_cast<int32_t>(policy)) {
    iterators_.MakeEmptyRoot();
  }
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;
  // Destroying a list while an iteration over it runs is a broken invariant.
  ~ObserverList() {
    if (!NoIteration())
      ImmediateCrash();
  }

  // Appends `observer` (never null). An observer already present is reported (non-fatal) and
  // the list is left unchanged.
  void AddObserver(ObserverType* observer) {
    if (!observer)
      ImmediateCrash();
    if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
      observer_list_internal::ReportObserverAddedTwice();
      return;
    }
    ++live_count_;
    observers_.push_back(observer);
  }

  // Removes `observer` if present. During an iteration its slot becomes null (skipped, then
  // compacted); otherwise later observers move down one place.
  void RemoveObserver(const ObserverType* observer) {
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (observer == nullptr || it == observers_.end())
      return;
    --live_count_;
    if (NoIteration())
      observers_.erase(it);
    else
      *it = nullptr;
  }

  // Whether `observer` is registered (a removed one is not, even while its slot remains).
  bool HasObserver(const ObserverType* observer) const {
    return observer != nullptr &&
           std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
  }

  // Removes every observer; during an iteration their slots become null.
  void Clear() {
    if (NoIteration()) {
      observers_.clear();
    } else {
      std::fill(observers_.begin(), observers_.end(), nullptr);
    }
    live_count_ = 0;
  }

  // The number of registered observers (added minus removed).
  uint64_t live_count() const { return live_count_; }
  bool empty() const { return live_count_ == 0; }

  Iterator begin() { return Iterator(this); }
  EndSentinel end() { return EndSentinel(); }

  // Removes the null slots left by removals during iterations, keeping the order of the
  // others; returns how many were removed. Runs when the last iteration ends.
  size_t Compact() {
    const size_t before = observers_.size();
    observers_.erase(std::remove(observers_.begin(), observers_.end(), nullptr), observers_.end());
    return before - observers_.size();
  }

  // An iteration over the list. It is linked into the list's chain for its whole life, so the
  // list knows an iteration is running; it is neither copyable nor movable.
  class Iterator {
   public:
    explicit Iterator(ObserverList* list)
        : list_(list),
          max_index_(list->policy_ != 0 ? list->observers_.size()
                                        : std::numeric_limits<size_t>::max()) {
      if (!list_->NoIteration())
        observer_list_internal::ReportReentrantIteration();
      link_.InsertBefore(&list_->iterators_);  // Appended to the chain.
      SkipNulls();
    }
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator() {
      link_.RemoveFromList();
      if (list_->NoIteration())
        list_->Compact();
    }

    ObserverType& operator*() const { return *list_->observers_[index_]; }
    ObserverType* operator->() const { return list_->observers_[index_]; }
    Iterator& operator++() {
      ++index_;
      SkipNulls();
      return *this;
    }
    bool operator==(EndSentinel) const { return index_ >= Bound(); }
    bool operator!=(EndSentinel) const { return index_ < Bound(); }

   private:
    size_t Bound() const { return std::min(list_->observers_.size(), max_index_); }
    void SkipNulls() {
      const size_t bound = Bound();
      while (index_ < bound && list_->observers_[index_] == nullptr)
        ++index_;
    }

    LinkNode link_;
    ObserverList* const list_;
    size_t index_ = 0;
    const size_t max_index_;
  };

 private:
  bool NoIteration() const { return iterators_.next() == &iterators_; }

  std::vector<ObserverType*> observers_;
  LinkNode iterators_;  // Root of the chain of live iterators.
  uint64_t live_count_ = 0;
  const int32_t policy_;
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_H_
