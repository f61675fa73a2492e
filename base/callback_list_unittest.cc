/*
 * Tests OnceClosureList through its public surface: run order and once-only running, and how
 * closures added during a walk are reached depending on whether the adding entry is last. Also
 * covers unregistering by destroying or resetting a subscription, and the removal callback,
 * including one that destroys the list.
 */
#include "base/callback_list.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

#include "base/bind.h"

namespace base {
namespace {

// Returns a closure that appends value to log, so a test can check which closures ran and in what
// order.
OnceClosure Record(std::vector<int>* log, int value) {
  return BindOnce([](std::vector<int>* l, int v) { l->push_back(v); }, log, value);
}

TEST(OnceClosureListTest, RunsEachClosureOnceInOrder) {
  OnceClosureList list;
  std::vector<int> log;
  CallbackListSubscription a = list.Add(Record(&log, 1));
  CallbackListSubscription b = list.Add(Record(&log, 2));
  EXPECT_FALSE(list.empty());
  list.Notify();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  // After one walk both entries are spent, so empty() is true and a second Notify appends nothing.
  EXPECT_TRUE(list.empty());
  list.Notify();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST(OnceClosureListTest, ClosureAddedByANonLastEntryRunsInTheSameWalk) {
  OnceClosureList list;
  std::vector<int> log;
  std::vector<CallbackListSubscription> subs;
  // The first closure adds entry 3 while the walk's saved next still points at entry 2, so the
  // walk goes on through 2 and then 3.
  subs.push_back(list.Add(BindOnce(
      [](OnceClosureList* l, std::vector<int>* lg, std::vector<CallbackListSubscription>* s) {
        lg->push_back(1);
        s->push_back(l->Add(Record(lg, 3)));
      },
      &list, &log, &subs)));
  subs.push_back(list.Add(Record(&log, 2)));
  list.Notify();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(OnceClosureListTest, ClosureAddedByTheLastEntryWaitsForTheNextWalk) {
  OnceClosureList list;
  std::vector<int> log;
  std::vector<CallbackListSubscription> subs;
  subs.push_back(list.Add(Record(&log, 1)));
  // This entry is last, so the walk saves end() as its next before running it, and the entry 3 it
  // adds waits for the second Notify.
  subs.push_back(list.Add(BindOnce(
      [](OnceClosureList* l, std::vector<int>* lg, std::vector<CallbackListSubscription>* s) {
        lg->push_back(2);
        s->push_back(l->Add(Record(lg, 3)));
      },
      &list, &log, &subs)));
  list.Notify();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  list.Notify();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
}

TEST(OnceClosureListTest, DestroyedSubscriptionUnregisters) {
  OnceClosureList list;
  std::vector<int> log;
  CallbackListSubscription a = list.Add(Record(&log, 1));
  { CallbackListSubscription b = list.Add(Record(&log, 2)); }
  list.Notify();
  EXPECT_EQ(log, std::vector<int>{1});
}

TEST(OnceClosureListTest, SubscriptionCancelledDuringAWalkIsSkipped) {
  OnceClosureList list;
  std::vector<int> log;
  CallbackListSubscription second;
  // Resetting second from inside the walk nulls its closure and defers freeing the node, so the
  // walk skips it and still reaches third.
  CallbackListSubscription first = list.Add(BindOnce(
      [](CallbackListSubscription* s, std::vector<int>* lg) {
        lg->push_back(1);
        s->Reset();
      },
      &second, &log));
  second = list.Add(Record(&log, 2));
  CallbackListSubscription third = list.Add(Record(&log, 3));
  list.Notify();
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
}

TEST(OnceClosureListTest, RemovalCallbackRunsAfterAChangingWalkAndMayDestroyTheList) {
  auto list = std::make_unique<OnceClosureList>();
  int removals = 0;
  std::vector<int> log;
  CallbackListSubscription sub = list->Add(Record(&log, 1));
  // The callback resets the unique_ptr that owns the list. RunPendingClosureList runs a copy of
  // it, so the callback's state outlives the destroyed list member.
  list->set_removal_callback(BindRepeating(
      [](int* n, std::unique_ptr<OnceClosureList>* owner) {
        ++*n;
        owner->reset();
      },
      &removals, &list));
  list->Notify();
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(list, nullptr);
  sub.Reset();  // the list is gone: unsubscribing is harmless
}

TEST(OnceClosureListTest, WalkOfAnEmptyListChangesNothing) {
  OnceClosureList list;
  int removals = 0;
  // The list is empty from the start, so Notify returns before walking and the removal callback
  // never runs.
  list.set_removal_callback(BindRepeating([](int* n) { ++*n; }, &removals));
  list.Notify();
  EXPECT_EQ(removals, 0);
}

}  // namespace
}  // namespace base
