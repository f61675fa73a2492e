// SequenceBoundObserverList: an observer list for observers that live on different sequences.
// Each observer is notified on the sequence that added it, through a task posted to that
// sequence's runner; a notification posted to an observer that has since been removed (or
// removed and added again) is dropped. Reference counted: posted notifications keep the list
// alive. Thread-safe: any thread may add, remove and notify.
//
//   auto list = MakeRefCounted<SequenceBoundObserverList<Observer>>();
//   list->AddObserver(this);                        // On a sequence with a default runner.
//   list->Notify(FROM_HERE, &Observer::OnChange, 42);

#ifndef BASE_OBSERVER_LIST_THREADSAFE_H_
#define BASE_OBSERVER_LIST_THREADSAFE_H_

#include <stdint.h>

#include <map>
#include <type_traits>
#include <utility>

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/observer_list.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"

namespace base {

namespace observer_list_internal {

// What every notification records, whatever the observer type.
struct NotificationDataBase {
  const void* list = nullptr;
  Location from_here;
};

}  // namespace observer_list_internal

// The calling thread's notification in progress (null when none): its address.
const observer_list_internal::NotificationDataBase** ObserverListThreadSafeCurrentNotification();

template <class ObserverType>
class SequenceBoundObserverList
    : public RefCountedThreadSafe<SequenceBoundObserverList<ObserverType>> {
 public:
  explicit SequenceBoundObserverList(ObserverListPolicy policy = ObserverListPolicy::kAllObservers)
      : policy_(static_cast<int32_t>(policy)) {}
  SequenceBoundObserverList(const SequenceBoundObserverList&) = delete;
  SequenceBoundObserverList& operator=(const SequenceBoundObserverList&) = delete;

  // Adds `observer`, to be notified on the calling sequence (which must have a default
  // runner); adding it again moves it to this sequence and drops notifications posted for its
  // earlier addition. Returns whether the list had observers before. With kAllObservers, an
  // observer added while this thread delivers a notification of this list receives that
  // notification too.
  bool AddObserver(ObserverType* observer) {
    AutoLock hold(lock_);
    const bool had_observers = !observers_.empty();
    const uint64_t counter = ++add_counter_;
    ScopedRefPtr<SequencedTaskRunner> runner = SequencedTaskRunner::GetCurrentDefault();
    observers_[observer] = Registration{runner, counter};

    const observer_list_internal::NotificationDataBase* current =
        *ObserverListThreadSafeCurrentNotification();
    if (policy_ == 0 && current && current->list == this) {
      const auto& notification = static_cast<const NotificationData&>(*current);
      runner->PostTask(
          notification.from_here,
          BindOnce(&SequenceBoundObserverList::Deliver,
                   ScopedRefPtr<SequenceBoundObserverList>(this), observer, notification, counter));
    }
    return had_observers;
  }

  // Removes `observer` (absent: nothing happens); notifications already posted to it are
  // dropped. Returns whether observers remain.
  bool RemoveObserver(ObserverType* observer) {
    AutoLock hold(lock_);
    observers_.erase(observer);
    return !observers_.empty();
  }

  // Posts `method`(`args`...) to every observer's sequence. The arguments are copied.
  template <typename Method, typename... Args>
  void Notify(const Location& from_here, Method method, const Args&... args) {
    NotificationData notification;
    notification.list = this;
    notification.from_here = from_here;
    notification.method =
        BindRepeating([](Method method, const std::decay_t<Args>&... args,
                         ObserverType* observer) { (observer->*method)(args...); },
                      method, args...);
    AutoLock hold(lock_);
    for (const auto& [observer, registration] : observers_) {
      registration.task_runner->PostTask(
          from_here, BindOnce(&SequenceBoundObserverList::Deliver,
                              ScopedRefPtr<SequenceBoundObserverList>(this), observer, notification,
                              registration.add_counter));
    }
  }

 private:
  friend class RefCountedThreadSafe<SequenceBoundObserverList<ObserverType>>;

  struct NotificationData : observer_list_internal::NotificationDataBase {
    RepeatingCallback<void(ObserverType*)> method;
  };
  struct Registration {
    ScopedRefPtr<SequencedTaskRunner> task_runner;
    uint64_t add_counter = 0;
  };

  virtual ~SequenceBoundObserverList() = default;

  // Runs on the observer's sequence; the bound reference keeps the list alive until then.
  static void Deliver(ScopedRefPtr<SequenceBoundObserverList> list, ObserverType* observer,
                      NotificationData notification, uint64_t add_counter) {
    list->NotifyWrapper(observer, std::move(notification), add_counter);
  }

  void NotifyWrapper(ObserverType* observer, NotificationData notification, uint64_t add_counter) {
    {
      AutoLock hold(lock_);
      auto it = observers_.find(observer);
      if (it == observers_.end() || it->second.add_counter != add_counter)
        return;  // Removed, or added again since this was posted.
    }
    const observer_list_internal::NotificationDataBase** current =
        ObserverListThreadSafeCurrentNotification();
    const observer_list_internal::NotificationDataBase* previous = *current;
    *current = &notification;
    notification.method.Run(observer);
    *current = previous;
  }

  const int32_t policy_;
  Lock lock_;
  uint64_t add_counter_ = 0;
  std::map<ObserverType*, Registration> observers_;
};

}  // namespace base

#endif  // BASE_OBSERVER_LIST_THREADSAFE_H_
